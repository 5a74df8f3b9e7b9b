// Server-sent events as a byte-in, events-out state machine. Only a line
// feed ends a line (trailing carriage returns are stripped); a blank line
// dispatches the collected "data" lines (joined with "\n") and the last
// "event" name; comments and other fields are dropped. Text left without a
// closing blank line at the end of the stream is never emitted.
//
// Invalid UTF-8 is replaced by U+FFFD so one bad byte cannot stall the
// stream; only an incomplete sequence at the end of a chunk waits for the
// next. A byte-order mark is dropped only at the very start of the stream.
// A line (its carriage returns counted) or an event larger than the cap
// fails the stream.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/error.h"

namespace veltrani::providers {

struct SseEvent {
  std::optional<std::string> event;
  std::string data;
  bool operator==(const SseEvent&) const = default;
};

class SseParser {
 public:
  static constexpr std::size_t kDefaultCap = 16 * 1024 * 1024;

  explicit SseParser(std::size_t cap = kDefaultCap) : cap_(cap) {}

  // Feeds one chunk; appends the events it completes to `out`, in order.
  std::expected<void, ProviderError> push(std::string_view chunk, std::vector<SseEvent>& out);

 private:
  void line(std::string_view text, std::vector<SseEvent>& out);

  std::size_t cap_;
  std::string pending_;  // undecoded tail: at most an incomplete sequence
  std::string buf_;      // decoded text; lines before pos_ are consumed
  std::size_t pos_ = 0;
  std::string data_;
  bool has_data_ = false;
  std::optional<std::string> event_;
  bool bom_checked_ = false;
};

// Appends the UTF-8 decoding of `in` to `out`, replacing each maximal
// ill-formed subsequence with U+FFFD. Returns how many bytes were consumed:
// a trailing incomplete (but so far valid) sequence is left over.
std::size_t decode_utf8_lossy(std::string_view in, std::string& out);

}  // namespace veltrani::providers
