/*
 * Changes case, tests character properties and splits text at white space. Case changes take a
 * short path for pure ASCII and otherwise go through an ICU string and back, which can alter the
 * length in bytes. Splitting decodes the UTF-8 step by step without ICU and returns views into the
 * caller's text, which must outlive them.
 */
#include "tools/unicode/unicode.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "core/utf8.h"

namespace veltrani::tools::unicode {
namespace {

bool is_ascii(std::string_view s) {
  for (char c : s) {
    // The cast matters where char is signed: bytes from 0x80 up would otherwise be negative and
    // pass as ASCII.
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

icu::UnicodeString to_icu(std::string_view text) {
  // fromUTF8 already turns each invalid sequence into U+FFFD.
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string from_icu(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

}  // namespace

std::string to_lower(std::string_view text) {
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  auto s = to_icu(text);
  s.toLower(icu::Locale::getRoot());
  return from_icu(s);
}

std::string to_upper(std::string_view text) {
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
  }
  auto s = to_icu(text);
  s.toUpper(icu::Locale::getRoot());
  return from_icu(s);
}

bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }

bool is_alphanumeric(char32_t c) {
  if (is_alphabetic(c)) return true;
  const auto type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_uppercase(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE); }

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  // npos means that no piece is open.
  std::size_t start = std::string_view::npos;
  while (pos < text.size()) {
    const std::size_t at = pos;
    // Moves pos past the sequence; the loop ends only because this happens for invalid bytes too.
    // Those decode to nothing, count as non-space and stay in the piece unchanged.
    auto c = core::utf8::decode_next(text, pos);
    const bool space = c && core::utf8::is_white_space(*c);
    if (space) {
      if (start != std::string_view::npos) out.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

std::string collapse_white_space(std::string_view text) {
  std::string out;
  // Enough for the whole result, as each single space replaces a gap of at least one byte.
  out.reserve(text.size());
  for (auto piece : split_white_space(text)) {
    if (!out.empty()) out.push_back(' ');
    out.append(piece);
  }
  return out;
}

FirstChar first_char(std::string_view text) {
  std::size_t pos = 0;
  auto c = core::utf8::decode_next(text, pos);
  return {c.value_or(core::utf8::kReplacement), pos};
}

}  // namespace veltrani::tools::unicode
