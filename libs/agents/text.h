// Small text rules that the reply repairs and the one-shot model calls
// share: word lists, lines, and comparisons that ignore the case of ASCII
// letters only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrani::agents {

// The maximal runs of alphanumeric characters (Unicode Alphabetic or
// Numeric), in text order. Everything else (spaces, punctuation,
// apostrophes, hyphens, symbols) separates words and is dropped, so "The
// learner's x-ray!" gives The, learner, s, x, ray.
std::vector<std::string_view> words(std::string_view text);
// The same runs, each with the full lower-case mapping.
std::vector<std::string> lower_words(std::string_view text);

// The pieces between line feeds, byte for byte; a text ending with a line
// feed ends with an empty line.
std::vector<std::string_view> split_lines(std::string_view text);
// The same, with a carriage return before a line feed taken as part of
// the break.
std::vector<std::string_view> split_lines_crlf(std::string_view text);
// The first line (as split_lines_crlf) whose text is not blank, trimmed of
// White_Space.
std::optional<std::string_view> first_nonblank_line(std::string_view text);

// `text` without the characters at its start (or end) for which `drop`
// holds.
std::string_view trim_start_if(std::string_view text, bool (*drop)(char32_t));
std::string_view trim_end_if(std::string_view text, bool (*drop)(char32_t));

// A to Z match a to z; every other byte must match exactly.
bool equals_ascii_ci(std::string_view a, std::string_view b);
bool starts_with_ascii_ci(std::string_view text, std::string_view prefix);

}  // namespace veltrani::agents
