/*
 * Decodes, checks, repairs, trims and measures UTF-8 text. decode_next is the one decoder:
 * validation, replacement, trimming, counting and quoting all step through the text with it, so
 * they agree on where an invalid sequence ends. It reads the byte at pos unchecked, so callers
 * must keep pos below s.size(). It also moves pos on failure, so the forward loops always end, and
 * a caller that needs the old offset must save it first.
 */
#include "core/utf8.h"

#include <fmt/format.h>

namespace veltrani::core::utf8 {
namespace {

inline bool is_cont(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

// Decoding follows the maximal-subpart rule: an invalid sequence is the
// longest prefix that could still have started a valid one (at least one
// byte), which is how U+FFFD replacement is counted everywhere else.
std::optional<char32_t> decode_next(std::string_view s, std::size_t& pos) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  unsigned char b0 = p[pos];
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  std::size_t len;
  char32_t cp;
  // Range allowed for the second byte; the special leads below narrow it. E0 needs A0 or more and
  // F0 needs 90 or more, or the value would fit a shorter form; ED stops at 9F, before the
  // surrogates, and F4 at 8F, to stay within U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // Continuation bytes, C0, C1 and F5 to FF cannot start a character, so each is one invalid
    // sequence of its own.
    ++pos;
    return std::nullopt;
  }
  std::size_t i = 1;
  for (; i < len; ++i) {
    if (pos + i >= n) break;
    unsigned char b = p[pos + i];
    if (i == 1 ? (b < lo || b > hi) : !is_cont(b)) break;
    // For C3 A9 the lead gives 3, and 3 << 6 | 0x29 is 0xE9 (é).
    cp = (cp << 6) | (b & 0x3F);
  }
  // i is at least 1 here. The byte that broke the sequence is not skipped: in E2 82 62, pos moves
  // by 2 and 62 is read next as 'b'.
  pos += i;
  if (i < len) return std::nullopt;
  return cp;
}

std::size_t valid_up_to(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    // ASCII runs dominate real text; skip them 32 bytes at a time (the
    // compiler makes one vector test of it), then eight at a time.
    while (pos + 32 <= s.size()) {
      std::uint64_t w[4];
      // Copying avoids an unaligned read through a cast pointer; the mask below tests the top bit
      // of every byte, which is 0 just in ASCII.
      __builtin_memcpy(w, s.data() + pos, 32);
      if ((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ULL) break;
      pos += 32;
    }
    while (pos + 8 <= s.size()) {
      std::uint64_t w;
      __builtin_memcpy(&w, s.data() + pos, 8);
      if (w & 0x8080808080808080ULL) break;
      pos += 8;
    }
    if (pos >= s.size()) break;
    std::size_t at = pos;
    if (!decode_next(s, pos)) return at;
  }
  return s.size();
}

bool is_valid(std::string_view s) { return valid_up_to(s) == s.size(); }

// c must be a scalar value, as no branch checks for surrogates or values above U+10FFFF. U+FFFD
// takes the three-byte branch and becomes EF BF BD.
void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string lossy(std::string_view s) {
  std::size_t good = valid_up_to(s);
  if (good == s.size()) return std::string(s);
  std::string out(s.substr(0, good));
  std::size_t pos = good;
  while (pos < s.size()) {
    std::size_t at = pos;
    if (auto c = decode_next(s, pos)) {
      out.append(s.substr(at, pos - at));
    } else {
      append(out, kReplacement);
    }
  }
  return out;
}

bool is_char_boundary(std::string_view s, std::size_t pos) {
  if (pos == 0 || pos == s.size()) return true;
  if (pos > s.size()) return false;
  return !is_cont(static_cast<unsigned char>(s[pos]));
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_start(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t next = pos;
    auto c = decode_next(s, next);
    if (!c || !is_white_space(*c)) break;
    pos = next;
  }
  return s.substr(pos);
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    // Step back to the start of the last character, then check that it
    // decodes exactly to `end` (a stray continuation byte is not space).
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && is_cont(static_cast<unsigned char>(s[start]))) --start;
    std::size_t next = start;
    auto c = decode_next(s, next);
    // For " x \x80" the step back lands on the space before 80, which decodes but ends one byte
    // short of `end`, so trimming stops.
    if (!c || next != end || !is_white_space(*c)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::size_t scalar_count(std::string_view s) {
  std::size_t pos = 0, count = 0;
  while (pos < s.size()) {
    decode_next(s, pos);
    ++count;
  }
  return count;
}

std::size_t utf16_length(std::string_view s) {
  std::size_t pos = 0, units = 0;
  while (pos < s.size()) {
    auto c = decode_next(s, pos);
    // An invalid sequence counts as 1, the length of the U+FFFD that stands for it.
    units += (c && *c >= 0x10000) ? 2 : 1;
  }
  return units;
}

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t at = pos;
    auto c = decode_next(s, pos);
    if (!c) {
      append(out, kReplacement);
      continue;
    }
    switch (*c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (*c < 0x20 || *c == 0x7F || (*c >= 0x80 && *c <= 0x9F)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(*c));
        } else {
          out.append(s.substr(at, pos - at));
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace veltrani::core::utf8
