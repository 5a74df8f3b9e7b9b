// Unicode text rules the citation and textbook code share: full case
// mappings (root locale, so "ß" upper-cases to "SS" and a final sigma
// lower-cases to "ς"), character properties, and splitting at runs of
// White_Space. Invalid UTF-8 is read as U+FFFD. Pure; never fails.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace veltrani::tools::unicode {

std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);

bool is_alphabetic(char32_t c);
// Alphabetic, or a number of general category Nd, Nl or No.
bool is_alphanumeric(char32_t c);
bool is_uppercase(char32_t c);

// The pieces between runs of White_Space; no empty pieces.
std::vector<std::string_view> split_white_space(std::string_view text);
// The pieces joined with single spaces.
std::string collapse_white_space(std::string_view text);

// The first scalar value of `text` and its length in bytes; U+FFFD for an
// invalid first sequence. `text` must not be empty.
struct FirstChar {
  char32_t c;
  std::size_t bytes;
};
FirstChar first_char(std::string_view text);

}  // namespace veltrani::tools::unicode
