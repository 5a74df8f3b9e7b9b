/*
 * Decodes character references from left to right. `decode_entities` copies the text up to each
 * "&" and offers what lies before the next ";" to `append_reference`, which either appends a
 * replacement or returns false with nothing written. Decoded output is not scanned again, so
 * "&amp;lt;" gives "&lt;" and not "<".
 */
#include "tools/entities/entity.h"

#include <cstdint>
#include <optional>

#include "core/utf8.h"

namespace veltrani::tools::entity {
namespace {

// Longest name between "&" and ";" that is still looked at.
constexpr std::size_t kMaxName = 33;

// Letters are scored whatever the base and cut off by the final test: 'a' scores 10, which base 10
// turns into -1.
int digit_value(char c, int base) {
  int v = -1;
  if (c >= '0' && c <= '9') v = c - '0';
  else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
  return v < base ? v : -1;
}

// An unsigned 32-bit number with one optional leading "+"; none on any
// other character, an empty number or overflow.
std::optional<std::uint32_t> parse_u32(std::string_view s, int base) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  // Wider than the result so that a step cannot wrap: the value is at most 0xFFFFFFFF before it is
  // multiplied by 16 at most. Thus 4294967295 is accepted and 4294967296 is seen to be too large.
  std::uint64_t value = 0;
  for (char c : s) {
    int d = digit_value(c, base);
    if (d < 0) return std::nullopt;
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Appends what the reference `name` stands for; false when it is no
// reference, so the "&" stays literal.
bool append_reference(std::string& out, std::string_view name) {
  if (name.empty() || name.size() > kMaxName) return false;
  if (name[0] == '#') {
    std::string_view digits = name.substr(1);
    if (digits.empty()) return false;
    int base = 10;
    if (digits[0] == 'x' || digits[0] == 'X') {
      base = 16;
      digits.remove_prefix(1);
      if (digits.empty()) return false;
    }
    auto n = parse_u32(digits, base);
    if (!n) return false;
    // Surrogates and numbers above 0x10FFFF are no characters that UTF-8 can encode, but the
    // reference is well formed, so it is used up and leaves a space: 55296 is 0xD800.
    if (*n <= 0x10FFFF && !(*n >= 0xD800 && *n <= 0xDFFF)) {
      core::utf8::append(out, static_cast<char32_t>(*n));
    } else {
      out += ' ';
    }
    return true;
  }
  for (char c : name) {
    if (!is_alnum(c)) return false;
  }
  // The comparison respects case, so "LT" falls through to the space.
  if (name == "lt") out += '<';
  else if (name == "gt") out += '>';
  else if (name == "amp") out += '&';
  else if (name == "quot") out += '"';
  else if (name == "apos") out += '\'';
  else if (name == "nbsp") out += "\xC2\xA0";
  else out += ' ';
  return true;
}

}  // namespace

std::string decode_entities(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto amp = text.find('&', pos);
    if (amp == std::string_view::npos) {
      out.append(text.substr(pos));
      break;
    }
    out.append(text.substr(pos, amp - pos));
    auto semi = text.find(';', amp + 1);
    if (semi != std::string_view::npos && append_reference(out, text.substr(amp + 1, semi - amp - 1))) {
      pos = semi + 1;
    } else {
      out += '&';
      // Going on right after the "&", not after the ";", keeps later references alive: in "fish &
      // chips &amp; peas" the first candidate is " chips &amp", which is refused, and the second
      // "&" is then found.
      pos = amp + 1;
    }
  }
  return out;
}

}  // namespace veltrani::tools::entity
