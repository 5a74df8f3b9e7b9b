/*
 * Finds a quoted passage again in a stored message and gives its byte range. locate_in_record()
 * takes the text from message_source(), which joins the parts picked by visible_parts() with a
 * blank line between them. relocate() then places the quote in UTF-16 units, first at the anchor's
 * own range and otherwise at the match whose surroundings agree best, and byte_offset() turns both
 * ends into UTF-8 offsets. A step that finds nothing ends the search with none.
 */
#include "store/session/locate.h"

#include <array>

#include "core/utf8.h"
#include "store/session/json_util.h"

namespace veltrani::store::annotations {
namespace {

using core::Json;

std::u16string to_utf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) {
    // A malformed sequence becomes one unit here and counts as one in byte_offset(), so positions
    // from one hold in the other.
    char32_t c = core::utf8::decode_next(s, pos).value_or(core::utf8::kReplacement);
    if (c >= 0x10000) {
      // Splits a character above U+FFFF into a surrogate pair: U+1F600 leaves 0xF600, giving
      // 0xD83D and 0xDE00.
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

// The byte offset of UTF-16 position `units`; none inside a surrogate pair or
// past the end.
std::optional<std::size_t> byte_offset(std::string_view s, std::uint64_t units) {
  std::uint64_t u = 0;
  std::size_t pos = 0;
  while (u < units) {
    if (pos >= s.size()) return std::nullopt;
    auto c = core::utf8::decode_next(s, pos);
    u += c && *c >= 0x10000 ? 2 : 1;
  }
  // A four-byte character adds two units at once, so a position inside it is overshot. In "a",
  // U+1F600, "b", position 3 is byte 5, while position 2 gives none.
  if (u != units) return std::nullopt;
  return pos;
}

// The message text of a "send_to_user" call: a member of the stored
// arguments object, or of the object a stored JSON text decodes to.
std::optional<VisiblePart> send_to_user_text(const Json& arguments) {
  constexpr std::string_view kKeys[] = {"message", "text", "content"};
  if (arguments.is_string()) {
    const Json decoded = core::parse_json(detail::str(arguments)).value_or(Json());
    // The order of the keys is their priority, and a member that is not a string is passed over.
    // The decoded document ends with this function, so its text leaves as a string of its own.
    for (std::string_view key : kKeys) {
      if (auto s = detail::string_member(decoded, key)) return VisiblePart::copy(std::string(*s));
    }
    return std::nullopt;
  }
  for (std::string_view key : kKeys) {
    if (auto s = detail::string_member(arguments, key)) return VisiblePart::held(*s);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<VisiblePart>> visible_parts(const StoredMessage& message) {
  if (const auto* u = message.user()) return std::vector<VisiblePart>{VisiblePart::held(u->content)};
  if (const auto* reply = message.assistant()) {
    std::vector<VisiblePart> parts;
    for (const Block& b : reply->content) {
      if (const auto* t = b.as_text()) {
        parts.push_back(VisiblePart::held(t->text));
      } else if (const auto* c = b.as_tool_call(); c != nullptr && c->name == "send_to_user") {
        if (auto s = send_to_user_text(c->arguments)) parts.push_back(std::move(*s));
      }
    }
    // A reply without visible text gives an empty list, not none, so its source is an empty
    // string.
    return parts;
  }
  if (const auto* r = message.tool_result()) {
    if (r->tool_name != "open_response" || r->is_error || !r->details) return std::nullopt;
    auto text = detail::string_member(*r->details, "text");
    if (!text) return std::nullopt;
    return std::vector<VisiblePart>{VisiblePart::held(*text)};
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> message_parts(const StoredMessage& message) {
  auto parts = visible_parts(message);
  if (!parts) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(parts->size());
  for (const auto& p : *parts) out.emplace_back(p.text());
  return out;
}

std::optional<std::string> message_source(const SessionRecord& record, std::string_view message_id) {
  for (const auto& m : record.messages) {
    // The first message with this id decides: if it has no visible text, later ones are not tried.
    if (m.id() != message_id) continue;
    auto parts = message_parts(m);
    if (!parts) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < parts->size(); ++i) {
      if (i) out += "\n\n";
      out += (*parts)[i];
    }
    return out;
  }
  return std::nullopt;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> relocate(std::string_view source, const Anchor& anchor) {
  // An empty quote maps to the start of the text, whatever range the anchor holds.
  if (anchor.quote.empty()) return std::pair<std::uint64_t, std::uint64_t>(0, 0);
  const std::u16string text = to_utf16(source);
  const std::u16string quote = to_utf16(anchor.quote);
  const std::u16string_view tv(text);
  const std::uint64_t n = text.size(), q = quote.size();
  // The first two tests keep the unsigned subtraction from wrapping and substr() from throwing on
  // a start past the end.
  if (anchor.start <= anchor.end && anchor.end <= n && anchor.end - anchor.start == q &&
      tv.substr(anchor.start, q) == quote) {
    return std::pair<std::uint64_t, std::uint64_t>(anchor.start, anchor.end);
  }
  if (n < q) return std::nullopt;
  const std::u16string prefix = to_utf16(anchor.prefix);
  const std::u16string suffix = to_utf16(anchor.suffix);

  std::optional<std::uint64_t> best;
  std::uint64_t best_score = 0, best_distance = 0;
  // Advancing by one unit also finds overlapping matches: "aa" in "aaa" is tried at 0 and 1.
  for (std::size_t i = tv.find(quote); i != std::u16string_view::npos; i = tv.find(quote, i + 1)) {
    std::uint64_t score = 0;
    // The score counts units that agree outwards from the quote, stopping at the first difference
    // on each side. With the prefix "the ", a match after "the " earns 4 and one after "a " earns
    // 1.
    for (std::size_t k = 0; k < prefix.size() && k < i && text[i - 1 - k] == prefix[prefix.size() - 1 - k]; ++k) ++score;
    for (std::size_t k = 0; k < suffix.size() && i + q + k < n && text[i + q + k] == suffix[k]; ++k) ++score;
    const std::uint64_t distance = i > anchor.start ? i - anchor.start : anchor.start - i;
    // Context outweighs closeness, and a full tie keeps the earlier match: with start 10 and equal
    // scores at 6 and 14, 6 stays.
    if (!best || score > best_score || (score == best_score && distance < best_distance)) {
      best = i;
      best_score = score;
      best_distance = distance;
    }
  }
  if (!best) return std::nullopt;
  return std::pair<std::uint64_t, std::uint64_t>(*best, *best + q);
}

std::optional<Located> locate_in_record(const SessionRecord& record, const Anchor& anchor) {
  auto source = message_source(record, anchor.message_id);
  if (!source) return std::nullopt;
  auto range = relocate(*source, anchor);
  if (!range) return std::nullopt;
  auto start = byte_offset(*source, range->first);
  auto end = byte_offset(*source, range->second);
  if (!start || !end) return std::nullopt;
  // The offsets count bytes of the joined source, separators included, so that string is returned
  // with them.
  return Located{std::move(*source), *start, *end};
}

}  // namespace veltrani::store::annotations
