#include "store/session/session_file.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/json_dom.h"
#include "core/parallel.h"
#include "store/session/json_util.h"
#include "store/session/message_dom.h"
#include "store/session/record_read.h"
#include "store/session/transcript_cut.h"

namespace veltrani::store::session_file {
namespace {

using core::Json;
using simdjson::dom::element;

// The members lie one level below the root, the items two.
constexpr std::size_t kMemberDepth = 1;
constexpr std::size_t kItemDepth = kMemberDepth + 1;

// The record from the parse's root; none wherever the document reading
// must decide (its errors among them). With `read_items`, the transcript's
// items were read apart (read_in_runs): the root's "messages" is then an
// empty array that stands for them.
std::optional<Read> read_root(element root, std::uint32_t supported, std::vector<StoredMessage>* read_items) {
  if (!root.is_object()) return std::nullopt;
  SessionRecord r;
  bool seen[store::detail::kKeyCount] = {};
  for (auto [key, value] : simdjson::dom::object(root)) {
    const int i = store::detail::record_key_index(key);
    if (i == store::detail::kMessages && !seen[i] && value.is_array()) {
      seen[i] = true;
      simdjson::dom::array items(value);
      if (read_items != nullptr) {
        if (items.size() != 0) return std::nullopt;
        r.messages = std::move(*read_items);
        continue;
      }
      r.messages.reserve(items.size());
      for (element item : items) {
        if (!store::detail::message_from_dom(item, kItemDepth, r.messages)) return std::nullopt;
      }
      continue;
    }
    Json v;
    if (!core::json_from_dom(value, v, kMemberDepth)) return std::nullopt;
    if (key == "version") {
      if (auto newer = newer_version(v, supported)) return Read(std::move(*newer));
    }
    if (i < 0) {
      store::detail::put_unique(r.extra, key, std::move(v));
      continue;
    }
    if (seen[i]) return std::nullopt;
    seen[i] = true;
    if (!store::detail::read_record_member(r, i, std::move(v))) return std::nullopt;
  }
  if (!seen[store::detail::kId]) return std::nullopt;
  // Items read apart that found no place: the cut was not the transcript.
  if (read_items != nullptr && !seen[store::detail::kMessages]) return std::nullopt;
  return Read(std::move(r));
}

// Each thread's room for a run between brackets, kept from load to load
// up to a size that common sessions stay under.
std::string& run_buffer() {
  thread_local std::string buffer;
  return buffer;
}
constexpr std::size_t kRunBufferKept = std::size_t{2} << 20;

// `out` made `parts` joined, with room for the parser's padding after them.
void join(std::string& out, std::initializer_list<std::string_view> parts) {
  std::size_t size = core::kJsonPadding;
  for (const auto part : parts) size += part.size();
  out.clear();
  out.reserve(size);
  for (const auto part : parts) out += part;
}

// The items of one run of a cut transcript, read as the items of an array.
bool read_run(std::string_view run, std::vector<StoredMessage>& out) {
  std::string& text = run_buffer();
  join(text, {"[", run, "]"});
  bool ok = false;
  core::with_json_dom(text, text.capacity() - text.size(), [&](element root) {
    if (!root.is_array()) return;
    for (element item : simdjson::dom::array(root)) {
      if (!store::detail::message_from_dom(item, kItemDepth, out)) return;
    }
    ok = true;
  });
  if (text.capacity() > kRunBufferKept) std::string().swap(text);
  return ok;
}

}  // namespace

std::optional<TooNew> newer_version(const Json& value, std::uint32_t supported) {
  if (!value.is_number() || !(value.get<double>() > supported)) return std::nullopt;
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  // A fraction counts as the next whole version; beyond 32 bits, as the largest.
  const std::uint32_t found =
      value.is_number_unsigned()
          ? static_cast<std::uint32_t>(std::min<std::uint64_t>(value.get<std::uint64_t>(), kMax))
          : static_cast<std::uint32_t>(std::min<double>(std::ceil(value.get<double>()), kMax));
  return TooNew{found, core::dump_compact(value).value_or(std::string())};
}

std::expected<Read, std::string> read(std::string_view text, std::size_t readable_after, std::uint32_t supported) {
  if (auto direct = detail::read_direct(text, readable_after, supported)) return std::move(*direct);
  return detail::read_via_document(text, readable_after, supported);
}

namespace detail {

std::expected<Read, std::string> read_via_document(std::string_view text, std::size_t readable_after,
                                                   std::uint32_t supported) {
  auto doc = core::parse_json(text, readable_after);
  if (!doc) return std::unexpected(doc.error().message());
  if (doc->is_object()) {
    for (const auto& [key, value] : store::detail::members(*doc)) {
      if (key != "version") continue;
      if (auto newer = newer_version(value, supported)) return Read(std::move(*newer));
    }
  }
  auto record = SessionRecord::from_json(std::move(*doc));
  if (!record) return std::unexpected(std::move(record.error()));
  return Read(std::move(*record));
}

std::optional<Read> read_direct(std::string_view text, std::size_t readable_after, std::uint32_t supported) {
  // A long transcript is most of a load's work: parsed and read in runs on
  // a few threads. The runs are small enough for each thread's own parser
  // (core/json.cpp keeps one for texts up to a megabyte; a larger one is
  // allocated afresh), and as many for each thread.
  constexpr std::size_t kLeastBytes = std::size_t{512} << 10;
  constexpr std::size_t kRunBytes = std::size_t{768} << 10;
  constexpr std::size_t kMostRounds = 64;
  const std::size_t threads = core::useful_parts();
  if (threads >= 2 && text.size() >= kLeastBytes) {
    const std::size_t rounds = std::min((text.size() + threads * kRunBytes - 1) / (threads * kRunBytes), kMostRounds);
    if (auto read = read_in_runs(text, supported, rounds * threads)) return read;
  }
  std::optional<Read> out;
  core::with_json_dom(text, readable_after, [&](element root) { out = read_root(root, supported, nullptr); });
  return out;
}

std::optional<Read> read_in_runs(std::string_view text, std::uint32_t supported, std::size_t runs) {
  auto cut = store::detail::cut_transcript(text, runs);
  if (!cut) return std::nullopt;
  // The head closed by "]}" proves the cut array is a member of the root
  // (its "messages", the key on the line), and the runs that parse as
  // arrays and the text around them that parses prove the rest: the text
  // is then that document with the runs' items as its transcript.
  std::string head;
  join(head, {cut->head, "]}"});
  if (!core::with_json_dom(head, head.capacity() - head.size(), [](element) {})) return std::nullopt;
  std::vector<std::vector<StoredMessage>> items(cut->runs.size());
  std::atomic<bool> all_read = true;
  core::run_parts(cut->runs.size(), [&](std::size_t i) {
    if (!read_run(cut->runs[i], items[i])) all_read = false;
  });
  if (!all_read) return std::nullopt;

  std::vector<StoredMessage> all;
  std::size_t count = 0;
  for (const auto& run : items) count += run.size();
  all.reserve(count);
  for (auto& run : items) std::move(run.begin(), run.end(), std::back_inserter(all));
  // The text without the items: the transcript's brackets stand empty.
  std::string outer;
  join(outer, {cut->head, cut->tail});
  std::optional<Read> out;
  core::with_json_dom(outer, outer.capacity() - outer.size(),
                      [&](element root) { out = read_root(root, supported, &all); });
  return out;
}

}  // namespace detail
}  // namespace veltrani::store::session_file
