/*
 * Compacts a session by appending a marker that holds a summary and the id of the first message
 * still kept, and estimates how many tokens the context takes. No message is removed from the
 * record: the last "compaction" marker is the one in force. apply_compaction compares a new
 * request against it, and projected_context_estimate uses its position to tell which replies are
 * out of date. The marker's details are stored as JSON, with unknown keys kept.
 */
#include "store/session/compaction.h"

#include <fmt/format.h>

#include <limits>

#include "core/utf8.h"
#include "store/session/json_util.h"
#include "store/session/projection.h"

namespace veltrani::store {
namespace {

using core::Json;
using detail::put;

// Compares before adding, because an unsigned sum would wrap around to a small number.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

// A known key that appears twice or has the wrong type rejects the whole object, while null reads
// as absent and unknown keys go to `extra`.
std::optional<CompactionDetails> CompactionDetails::from_json(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  CompactionDetails d;
  bool seen[4] = {};
  for (const auto& [k, val] : detail::members(v)) {
    int i = k == "firstKeptMessageId" ? 0 : k == "tokensBefore" ? 1 : k == "model" ? 2 : k == "at" ? 3 : -1;
    if (i < 0) {
      detail::put_unique(d.extra, k, val);
      continue;
    }
    if (seen[i]) return std::nullopt;
    seen[i] = true;
    if (val.is_null()) continue;
    if (i == 1) {
      if (!detail::is_count(val)) return std::nullopt;
      d.tokens_before = detail::count_of(val);
      continue;
    }
    if (!val.is_string()) return std::nullopt;
    std::string s = val.get<std::string>();
    (i == 0 ? d.first_kept_message_id : i == 2 ? d.model : d.at) = std::move(s);
  }
  return d;
}

Json CompactionDetails::to_json() const {
  // Absent fields are left out, so a null that was read is not written back.
  Json o = Json::object();
  if (first_kept_message_id) put(o, "firstKeptMessageId", *first_kept_message_id);
  if (tokens_before) put(o, "tokensBefore", *tokens_before);
  if (model) put(o, "model", *model);
  if (at) put(o, "at", *at);
  detail::put_extra(o, extra);
  return o;
}

std::string CompactionOutcome::debug_text() const {
  switch (kind) {
    case Applied: return fmt::format("Applied {{ marker_id: {:?} }}", marker_id);
    case SkippedNoAdvance: return "SkippedNoAdvance";
    case DiscardedEmptySummary: return "DiscardedEmptySummary";
    case UnknownKeptId: return "UnknownKeptId";
  }
  return "";
}

namespace compaction {

std::optional<ActiveCompaction> active_compaction(const SessionRecord& record) {
  // Walks from the end, so the latest marker wins. One with missing or unreadable details is still
  // active, only with empty details. The returned pointer refers into record.messages and must not
  // be used after that vector grows.
  for (std::size_t i = record.messages.size(); i-- > 0;) {
    const MarkerMessage* m = record.messages[i].marker();
    if (m == nullptr || m->custom_type != "compaction") continue;
    CompactionDetails details;
    if (m->details) details = CompactionDetails::from_json(*m->details).value_or(CompactionDetails{});
    return ActiveCompaction{i, m, std::move(details)};
  }
  return std::nullopt;
}

std::optional<std::size_t> index_of(const SessionRecord& record, std::string_view id) {
  for (std::size_t i = 0; i < record.messages.size(); ++i) {
    if (record.messages[i].id() == id) return i;
  }
  return std::nullopt;
}

CompactionOutcome apply_compaction(SessionRecord& record, CompactionRequest req) {
  // All refusals come before the first change, so any outcome but Applied leaves the record as it
  // was.
  if (core::utf8::trim(req.summary).empty()) return {CompactionOutcome::DiscardedEmptySummary, {}};
  auto kept = index_of(record, req.first_kept_message_id);
  if (!kept) return {CompactionOutcome::UnknownKeptId, {}};
  if (auto active = active_compaction(record); active && active->details.first_kept_message_id) {
    // The kept message has to move strictly forward: with the current one at index 5, a request
    // for 5 or lower is skipped and 6 is applied. If the current id is no longer in the record,
    // there is nothing to compare with and the request goes through.
    if (auto current = index_of(record, *active->details.first_kept_message_id); current && *kept <= *current) {
      return {CompactionOutcome::SkippedNoAdvance, {}};
    }
  }
  CompactionDetails details;
  details.first_kept_message_id = req.first_kept_message_id;
  details.tokens_before = req.tokens_before;
  details.model = req.model;
  details.at = req.at;
  MarkerMessage marker;
  marker.id = req.id;
  marker.custom_type = "compaction";
  marker.content = fmt::format("{}\n\n{}", kPreamble, req.summary);
  marker.display = true;
  marker.details = details.to_json();
  marker.timestamp = req.at;
  record.messages.emplace_back(std::move(marker));
  // The marker took a copy of the id above, so it can be moved out here.
  return {CompactionOutcome::Applied, std::move(req.id)};
}

std::uint64_t projected_context_estimate(const SessionRecord& record, std::uint64_t overhead) {
  auto active = active_compaction(record);
  for (std::size_t i = record.messages.size(); i-- > 0;) {
    const auto* reply = record.messages[i].assistant();
    if (reply == nullptr) continue;
    // Only the latest reply counts, and only when it was made on the
    // compacted context: a reply from before the marker reports the size of
    // what was just cut away.
    if (active && i < active->index) break;
    // Without usable usage the search doesn't go on to an older reply but falls through to the
    // byte estimate.
    if (!reply->usage || !reply->usage->is_object()) break;
    auto count = [&](std::string_view key) -> std::optional<std::uint64_t> {
      const Json* v = detail::find(*reply->usage, key);
      if (v == nullptr || !detail::is_count(*v)) return std::nullopt;
      return detail::count_of(*v);
    };
    auto input = count("inputTokens");
    auto cache_read = count("cacheReadTokens");
    // One of the two counts is enough; the other then counts as 0, as do missing cache write and
    // output counts.
    if (!input && !cache_read) break;
    std::uint64_t total = input.value_or(0);
    total = saturating_add(total, cache_read.value_or(0));
    total = saturating_add(total, count("cacheWriteTokens").value_or(0));
    total = saturating_add(total, count("outputTokens").value_or(0));
    return total;
  }
  std::uint64_t bytes = 0;
  std::string buf;
  for (const Json& m : projection::project_for_model(record)) {
    // The buffer is reused to save allocations. A message that fails to serialize adds nothing.
    buf.clear();
    if (core::append_compact(buf, m)) bytes += buf.size();
  }
  // Counts four bytes as one token: 4000 bytes with an overhead of 500 give 1500. The overhead is
  // added only on this path, not to the counts a reply reports.
  return saturating_add(bytes / 4, overhead);
}

}  // namespace compaction
}  // namespace veltrani::store
