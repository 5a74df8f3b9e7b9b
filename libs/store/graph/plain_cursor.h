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

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "core/json_text.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

  // To the next member when its key is `key` (a text that needs no escape),
  // reading the key and the ':'. False, with nothing read, for anything
  // else, which next_member then reads: a log's writer puts its keys in a
  // fixed order, so a reader that expects the next one rarely scans a key.
  bool next_member_is(std::string_view key) {
    if (failed_) return false;
    const char* q = skip_space(p_);
    if (!first_) {
      if (q == end_ || *q != ',') return false;
      q = skip_space(q + 1);
    }
    if (static_cast<std::size_t>(end_ - q) < key.size() + 2 || *q != '"' || q[key.size() + 1] != '"' ||
        !same_bytes(q + 1, key))
      return false;
    q = skip_space(q + key.size() + 2);
    if (q == end_ || *q != ':') return false;
    p_ = q + 1;
    first_ = false;
    return true;
  }

  // To the next item of the open array. False at its end and on a fault.
  bool next_item() { return next(']'); }

  // A text value; false (a fault) for anything else.
  bool text(std::string_view& out) {
    skip_space();
    if (p_ == end_ || *p_ != '"') return fail();
    const std::string_view rest(p_ + 1, static_cast<std::size_t>(end_ - p_ - 1));
    const std::size_t at = find_special(rest);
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

  // The position of the first '"', '\\' or control byte of `s`, or its
  // size. Most texts of a log line are keys and short values (ids, times),
  // found in the first few sixteen bytes; the long ones (statements,
  // aliases) go on in strides of 64 bytes, one test per stride.
  static std::size_t find_special(std::string_view s) {
    std::size_t at = 0;
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i last_control = _mm_set1_epi8(0x1F);
    const auto special = [&](std::size_t i) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
      // min(v, 0x1F) == v exactly for the bytes at or below 0x1F (unsigned).
      const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, last_control), v);
      return _mm_or_si128(control, _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    };
    const auto first = [&](std::size_t i) { return static_cast<unsigned>(_mm_movemask_epi8(special(i))); };
    // Sixteen bytes at a time up to 64, then strides.
    for (; at < 64 && s.size() - at >= 16; at += 16)
      if (const unsigned hit = first(at)) return at + static_cast<std::size_t>(std::countr_zero(hit));
    if (at == 64) {
      for (; s.size() - at >= 64; at += 64) {
        const __m128i any = _mm_or_si128(_mm_or_si128(special(at), special(at + 16)),
                                         _mm_or_si128(special(at + 32), special(at + 48)));
        if (_mm_movemask_epi8(any) != 0) break;
      }
      for (; s.size() - at >= 16; at += 16)
        if (const unsigned hit = first(at)) return at + static_cast<std::size_t>(std::countr_zero(hit));
    }
#endif
    while (at < s.size() && !core::is_json_special(static_cast<unsigned char>(s[at]))) ++at;
    return at;
  }

  // Whether `at` starts with `key`'s bytes. Keys are a few bytes long: two
  // overlapping loads of 8 or 4 bytes each compare one whole.
  static bool same_bytes(const char* at, std::string_view key) {
    const std::size_t n = key.size();
    const auto load8 = [](const char* p) {
      std::uint64_t word;
      std::memcpy(&word, p, sizeof word);
      return word;
    };
    const auto load4 = [](const char* p) {
      std::uint32_t word;
      std::memcpy(&word, p, sizeof word);
      return word;
    };
    if (n >= 8 && n <= 16) return load8(at) == load8(key.data()) && load8(at + n - 8) == load8(key.data() + n - 8);
    if (n >= 4 && n < 8) return load4(at) == load4(key.data()) && load4(at + n - 4) == load4(key.data() + n - 4);
    return std::memcmp(at, key.data(), n) == 0;
  }

  void skip_space() { p_ = skip_space(p_); }

  const char* skip_space(const char* p) const {
    while (p < end_ && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
    return p;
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
