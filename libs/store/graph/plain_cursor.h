// PlainCursor: reads the plainest JSON there is (internal to the line
// reader): objects, arrays, null, and texts without escapes, handed out as
// views into the line itself. A number, true or false, an escape, a control
// character or any fault of syntax makes it fail; the caller then gives the
// line to a full parser. It never takes what is not JSON, so what it reads
// is what a full parser would read. The text must already be known to be
// valid UTF-8. Inline: a log line is read token by token, millions of them.
//
//   c.open_object();
//   while (c.next_member(key)) { ... one value: c.text(s), c.null(), c.open_array() ... }
//   if (c.failed()) ...;            // the loop also ends on a fault
//   c.finished();                   // nothing but white space is left
#pragma once

#include <string_view>

#include "core/json_text.h"

namespace veltrani::store::line_reader {

class PlainCursor {
 public:
  explicit PlainCursor(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool open_object() { return open('{'); }
  bool open_array() { return open('['); }

  // To the next member of the open object, reading its key and the ':'.
  // False at the object's end (its '}' read) and on a fault.
  bool next_member(std::string_view& key) {
    if (!next('}') || !text(key)) return false;
    skip_space();
    if (p_ == end_ || *p_ != ':') return fail();
    ++p_;
    return true;
  }

  // To the next item of the open array. False at its end and on a fault.
  bool next_item() { return next(']'); }

  // A text value; false (a fault) for anything else.
  bool text(std::string_view& out) {
    skip_space();
    if (p_ == end_ || *p_ != '"') return fail();
    const std::string_view rest(p_ + 1, static_cast<std::size_t>(end_ - p_ - 1));
    const std::size_t at = core::find_json_special(rest);
    // Only the closing quote may end a plain text: an escape or a control
    // character (or the line's end) is for the full parser.
    if (at == rest.size() || rest[at] != '"') return fail();
    out = std::string_view(rest.data(), at);
    p_ = rest.data() + at + 1;
    return true;
  }

  // True, with the value read, when the value is null; else reads nothing.
  bool null() {
    skip_space();
    if (end_ - p_ < 4 || std::string_view(p_, 4) != "null") return false;
    p_ += 4;
    return true;
  }

  bool failed() const { return failed_; }

  // Nothing failed and only white space is left.
  bool finished() {
    skip_space();
    return !failed_ && p_ == end_;
  }

 private:
  bool open(char bracket) {
    skip_space();
    if (p_ == end_ || *p_ != bracket) return fail();
    ++p_;
    first_ = true;
    return true;
  }

  // The separator before a member or item, or the closing bracket. A closed
  // container was a value of the one around it, which therefore has one.
  bool next(char close) {
    if (failed_) return false;
    skip_space();
    if (p_ == end_) return fail();
    if (*p_ == close) {
      ++p_;
      first_ = false;
      return false;
    }
    if (!first_) {
      if (*p_ != ',') return fail();
      ++p_;
    }
    first_ = false;
    return true;
  }

  void skip_space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  bool fail() {
    failed_ = true;
    return false;
  }

  const char* p_;
  const char* const end_;
  bool first_ = false;  // the open container has no member or item yet
  bool failed_ = false;
};

}  // namespace veltrani::store::line_reader
