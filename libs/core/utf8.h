// UTF-8 and Unicode helpers shared by every text rule of the system. All
// functions work on bytes in std::string_view and never allocate unless they
// return a string.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace veltrani::core::utf8 {

inline constexpr char32_t kReplacement = U'\uFFFD';

// Strict UTF-8: no overlongs, no surrogates, nothing above U+10FFFF.
bool is_valid(std::string_view s);
// Byte offset of the first invalid sequence, or s.size() when valid.
std::size_t valid_up_to(std::string_view s);

// Decodes the scalar at `pos` (< s.size()) and advances `pos` past it; an invalid
// sequence gives none and advances past the maximal invalid prefix (at least
// one byte), the way U+FFFD replacement counts it.
std::optional<char32_t> decode_next(std::string_view s, std::size_t& pos);

void append(std::string& out, char32_t c);

// Each invalid sequence becomes U+FFFD.
std::string lossy(std::string_view s);

// True at 0, at s.size(), and before any byte that is not a continuation.
bool is_char_boundary(std::string_view s, std::size_t pos);

// The Unicode White_Space property (not isspace, not JSON white space).
bool is_white_space(char32_t c);
// Trims White_Space from both ends (invalid bytes are not white space).
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// Number of scalar values (invalid bytes count one each per U+FFFD).
std::size_t scalar_count(std::string_view s);
// Length in UTF-16 code units (2 for scalars above U+FFFF).
std::size_t utf16_length(std::string_view s);

}  // namespace veltrani::core::utf8

namespace veltrani::core::utf8 {

// The text between double quotes with \" \\ \n \r \t \0 escaped and other
// control characters as \u{hex}; invalid bytes shown as U+FFFD. Used where
// an error names a value the user gave (identifiers, field values).
std::string debug_quoted(std::string_view s);

}  // namespace veltrani::core::utf8
