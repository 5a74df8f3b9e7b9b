/*
 * Turns the assistant messages of a record into hashed units of prose, leaves out those that
 * coverage rows already hold, and groups units into batches. prose_of decides what counts as
 * prose, and for_each_unit hashes it in message order for both the full list and the token count.
 * plan_batches closes each group through seal, and rows_for_batch turns a batch into rows. Those
 * rows carry the unit fingerprints that covered_by looks up on a later call, so the hashed bytes
 * must stay the same between runs.
 */
#include "store/graph/coverage.h"

#include <openssl/evp.h>

#include <memory>
#include <unordered_set>

#include "core/utf8.h"

namespace veltrani::store::coverage {
namespace {

// One object hashes one message: update may be called repeatedly, but hex finishes the digest, so
// it comes last and only once.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void update(std::string_view bytes) { EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()); }
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx_.get(), digest, &size);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out(size * 2, '0');
    for (unsigned int i = 0; i < size; ++i) {
      // The high four bits come first, so the byte 0xe3 becomes "e3"; 32 digest bytes give 64
      // digits.
      out[2 * i] = kHex[digest[i] >> 4];
      out[2 * i + 1] = kHex[digest[i] & 0xf];
    }
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

// Lines at line feeds; a carriage return right before a feed goes with it;
// a final feed opens no empty line, and an empty text has none.
void split_lines(std::string_view text, std::vector<std::string>& out) {
  while (!text.empty()) {
    std::size_t feed = text.find('\n');
    // Without a feed, npos as the length takes the whole rest, which is then the last line.
    std::string_view line = text.substr(0, feed);
    if (feed != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out.emplace_back(line);
    if (feed == std::string_view::npos) break;
    text.remove_prefix(feed + 1);
  }
}

// True for an empty list as well, so a reply with no usable block is dropped like one of blank
// lines.
bool all_blank(const std::vector<std::string>& lines) {
  for (const auto& line : lines)
    if (!core::utf8::trim(line).empty()) return false;
  return true;
}

// Ids of the record's tool calls whose results were errors.
std::unordered_set<std::string_view> failed_calls(const SessionRecord& record) {
  // The set holds views into the record, which must outlive it and keep its messages unchanged.
  std::unordered_set<std::string_view> out;
  for (const auto& message : record.messages)
    if (const auto* result = message.tool_result(); result != nullptr && result->is_error) out.insert(result->tool_call_id);
  return out;
}

// Lines from all blocks run together in block order, so two text blocks "a" and "b" give the same
// lines, and the same fingerprint, as one block "a\nb".
std::optional<std::vector<std::string>> prose_of(const StoredMessage& message,
                                                 const std::unordered_set<std::string_view>& failed) {
  const auto* reply = message.assistant();
  if (reply == nullptr || reply->generation_failed()) return std::nullopt;
  std::vector<std::string> lines;
  for (const auto& block : reply->content) {
    if (const auto* text = block.as_text()) {
      split_lines(text->text, lines);
      continue;
    }
    const auto* call = block.as_tool_call();
    // Only a result marked as an error excludes a call; one with no result in the record still
    // counts.
    if (call == nullptr || call->name != "send_to_user" || failed.contains(call->id)) continue;
    if (!call->arguments.is_object()) continue;
    // The first key that holds a string wins, even an empty one. With message 5 and text "one
    // line", the number is passed over and text is used.
    for (const char* key : {"message", "text", "content"}) {
      auto it = call->arguments.find(key);
      if (it != call->arguments.end() && it->is_string()) {
        split_lines(it->get_ref<const std::string&>(), lines);
        break;
      }
    }
  }
  if (all_blank(lines)) return std::nullopt;
  return lines;
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  Sha256 sha;
  sha.update(bytes);
  return sha.hex();
}

// Lines made by split_lines contain no feed, so the joining feeds mark the line breaks
// unambiguously. Any change to these bytes would make existing rows stop matching and their prose
// count as uncovered.
std::string fingerprint(std::string_view head, std::span<const std::string> lines) {
  Sha256 sha;
  sha.update(head);
  for (const auto& line : lines) {
    sha.update("\n");
    sha.update(line);
  }
  return sha.hex();
}

// Scans the whole record for failed calls each time, so the message must belong to that record.
// for_each_unit builds the set once for all messages instead.
std::optional<std::vector<std::string>> prose_lines(const SessionRecord& record, const StoredMessage& message) {
  if (message.assistant() == nullptr) return std::nullopt;
  return prose_of(message, failed_calls(record));
}

namespace {

// Calls `take` with each extractable unit of the record in order, until it
// returns false.
template <typename Take>
void for_each_unit(const SessionRecord& record, Take&& take) {
  const auto failed = failed_calls(record);
  for (const auto& message : record.messages) {
    auto lines = prose_of(message, failed);
    if (!lines) continue;
    ExtractableUnit unit;
    unit.message_id = std::string(message.id().value_or(""));
    std::size_t bytes = 0;
    for (const auto& line : *lines) bytes += line.size();
    // Feeds are not counted: "ab", "cd", "e" are 5 bytes, and (5 + 3) / 4 gives 2.
    unit.tokens = (bytes + 3) / 4;
    // Must come before the lines are moved into the unit, which leaves nothing to hash.
    unit.fp = fingerprint(unit.message_id, *lines);
    unit.lines = std::move(*lines);
    if (!take(std::move(unit))) return;
  }
}

// The fingerprints the rows of the record's own chat cover.
std::unordered_set<std::string_view> covered_by(const SessionRecord& record, std::span<const CoverageRow> rows) {
  // Views into the rows, which must outlive the set.
  std::unordered_set<std::string_view> covered;
  for (const auto& row : rows)
    if (row.chat_id == record.id) covered.insert(row.fp);
  return covered;
}

}  // namespace

std::vector<ExtractableUnit> extractable_units(const SessionRecord& record) {
  std::vector<ExtractableUnit> units;
  for_each_unit(record, [&](ExtractableUnit&& unit) {
    units.push_back(std::move(unit));
    return true;
  });
  return units;
}

std::vector<ExtractableUnit> uncovered_units(const SessionRecord& record, std::span<const CoverageRow> rows) {
  const auto covered = covered_by(record, rows);
  auto units = extractable_units(record);
  std::erase_if(units, [&](const ExtractableUnit& u) { return covered.contains(u.fp); });
  return units;
}

std::uint64_t uncovered_tokens(const SessionRecord& record, std::span<const CoverageRow> rows, std::uint64_t enough) {
  // The walk adds a unit before it compares, so without this line a limit of 0 would still return
  // the first uncovered unit's tokens.
  if (enough == 0) return 0;
  const auto covered = covered_by(record, rows);
  std::uint64_t tokens = 0;
  for_each_unit(record, [&](ExtractableUnit&& unit) {
    // A covered unit adds nothing and the walk goes on. With 2, 3 and 1 uncovered tokens and a
    // limit of 3, it stops at 2 + 3 and returns 5.
    if (!covered.contains(unit.fp)) tokens += unit.tokens;
    return tokens < enough;
  });
  return tokens;
}

std::vector<Batch> plan_batches(std::vector<ExtractableUnit> units, std::size_t budget) {
  std::vector<Batch> batches;
  std::vector<ExtractableUnit> open;
  std::size_t sum = 0;
  for (auto& unit : units) {
    // The check for an open batch keeps a first unit larger than the budget from sealing an empty
    // one. With budget 10, units of 3 and 12 close {3} here and {12} below.
    if (!open.empty() && sum + unit.tokens > budget) {
      batches.push_back(seal(std::move(open)));
      open.clear();
      sum = 0;
    }
    sum += unit.tokens;
    open.push_back(std::move(unit));
    if (sum >= budget) {
      batches.push_back(seal(std::move(open)));
      open.clear();
      sum = 0;
    }
  }
  if (!open.empty()) batches.push_back(seal(std::move(open)));
  return batches;
}

// The order of the units is part of the fingerprint. A single unit's fingerprint is hashed again,
// so the batch's differs from it.
Batch seal(std::vector<ExtractableUnit> units) {
  Sha256 sha;
  for (std::size_t i = 0; i < units.size(); ++i) {
    if (i > 0) sha.update("\n");
    sha.update(units[i].fp);
  }
  return Batch{std::move(units), sha.hex()};
}

std::vector<CoverageRow> rows_for_batch(std::string_view chat_id, const Batch& batch, std::string_view folded_at) {
  std::vector<CoverageRow> rows;
  rows.reserve(batch.units.size());
  // Each row takes the unit's fingerprint, not the batch's, because coverage is looked up unit by
  // unit.
  for (const auto& unit : batch.units)
    rows.push_back(CoverageRow{.chat_id = std::string(chat_id),
                               .fp = unit.fp,
                               .tokens = static_cast<std::uint64_t>(unit.tokens),
                               .folded_at = std::string(folded_at)});
  return rows;
}

}  // namespace veltrani::store::coverage
