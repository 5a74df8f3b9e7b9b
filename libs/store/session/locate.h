// Re-finding annotated text after a transcript changed. Anchors count UTF-16
// code units of a message's source text (the visible parts joined by a blank
// line); locate_in_record converts the found range to UTF-8 byte offsets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/session/annotations.h"
#include "store/session/record.h"

namespace veltrani::store::annotations {

// The visible texts of a message: a learner's text; a reply's text blocks
// and "send_to_user" messages (possibly none); an "open_response" answer
// text from a clean tool result. None for other kinds.
std::optional<std::vector<std::string>> message_parts(const StoredMessage& message);

// One of message_parts' texts, telling whether the record holds it as it
// stands (then `text` points into the message) or it was decoded from
// "send_to_user" arguments stored as a JSON text (then `text` points into
// `decoded`; exports leave such parts out but count their length).
class VisiblePart {
 public:
  static VisiblePart held(std::string_view text) { return VisiblePart(text); }
  static VisiblePart copy(std::string text) { return VisiblePart(std::move(text)); }

  bool verbatim() const { return !decoded_; }
  std::string_view text() const { return decoded_ ? std::string_view(*decoded_) : held_; }

 private:
  explicit VisiblePart(std::string_view held) : held_(held) {}
  explicit VisiblePart(std::string decoded) : decoded_(std::move(decoded)) {}
  std::string_view held_;
  std::optional<std::string> decoded_;
};

// message_parts without copying what the message holds; valid while the
// message lives.
std::optional<std::vector<VisiblePart>> visible_parts(const StoredMessage& message);

// The parts of the first message with this id, joined by "\n\n".
std::optional<std::string> message_source(const SessionRecord& record, std::string_view message_id);

// The quote's range in UTF-16 units: the stored range when it still holds
// the quote, else the occurrence whose surroundings best match the prefix
// and suffix (ties: nearest the stored start, then earliest).
std::optional<std::pair<std::uint64_t, std::uint64_t>> relocate(std::string_view source, const Anchor& anchor);

struct Located {
  std::string source;
  std::size_t start = 0;  // byte offsets into source, end exclusive
  std::size_t end = 0;
};

std::optional<Located> locate_in_record(const SessionRecord& record, const Anchor& anchor);

}  // namespace veltrani::store::annotations
