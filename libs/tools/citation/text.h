// The text conventions every reference style shares: sentences closed once,
// titles in curly quotation marks with the closing mark inside. Pure.
#pragma once

#include <string>
#include <string_view>

namespace veltrani::tools::citation {

// The text with trailing White_Space removed, closed with "." unless it
// already ends with ".", "!" or "?" before any trailing run of '"', '*'
// and U+201D: "Title" -> "Title.", "*Why?*" stays, "“Title.”" stays.
std::string sentence(std::string_view text);

// The trimmed text between U+201C and U+201D, with `mark` inside the
// closing quotation mark unless the text already ends with "!", "?" or
// (for a full stop) ".": quoted("Growth of dunes", '.') -> “Growth of dunes.”
std::string quoted(std::string_view text, char32_t mark);

}  // namespace veltrani::tools::citation
