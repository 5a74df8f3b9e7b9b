/*
 * Splits, trims and compares text for the callers that tidy model output. Apart from the
 * lower-cased words, the pieces handed back are views into the caller's text, which has to outlive
 * them. Words and trimming go by decoded characters, while lines and ASCII comparison go by bytes;
 * that works in UTF-8 because an ASCII byte never occurs inside a longer character.
 */
#include "agents/text.h"

#include <algorithm>

#include "core/utf8.h"
#include "tools/unicode/unicode.h"

namespace veltrani::agents {
namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  std::size_t start = std::string_view::npos;
  while (pos < text.size()) {
    // Decoding moves `pos` past the character, so its start is kept here to mark where a word
    // begins or ends.
    const std::size_t at = pos;
    const auto c = core::utf8::decode_next(text, pos);
    // A byte that does not decode yields no character and so separates words.
    const bool word = c && tools::unicode::is_alphanumeric(*c);
    if (word && start == std::string_view::npos) start = at;
    if (!word && start != std::string_view::npos) {
      out.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    }
  }
  // A word that runs to the end of the text meets no separator, so it is added here.
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

std::vector<std::string> lower_words(std::string_view text) {
  std::vector<std::string> out;
  for (auto w : words(text)) out.push_back(tools::unicode::to_lower(w));
  return out;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      // Added even when empty, so the result always has at least one line: "" gives one empty
      // line, and "a\n" gives "a" and "".
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

std::vector<std::string_view> split_lines_crlf(std::string_view text) {
  auto lines = split_lines(text);
  // Every line but the last ended at a line feed.
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    // "a\r\nb\r" gives "a" and "b\r": the final carriage return precedes no line feed and stays.
    if (lines[i].ends_with('\r')) lines[i].remove_suffix(1);
  }
  return lines;
}

std::optional<std::string_view> first_nonblank_line(std::string_view text) {
  for (const auto line : split_lines_crlf(text)) {
    const auto trimmed = core::utf8::trim(line);
    if (!trimmed.empty()) return trimmed;
  }
  return std::nullopt;
}

std::string_view trim_start_if(std::string_view text, bool (*drop)(char32_t)) {
  while (!text.empty()) {
    const auto first = tools::unicode::first_char(text);
    if (!drop(first.c)) break;
    text.remove_prefix(first.bytes);
  }
  return text;
}

std::string_view trim_end_if(std::string_view text, bool (*drop)(char32_t)) {
  while (!text.empty()) {
    // Step back to the start of the last character; a stray byte is one
    // U+FFFD of its own.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    // The character counts only if it ends exactly at the end of the text. For "a" followed by a
    // lone 0x80, the step back reaches "a", which decodes to one byte and stops short, so the 0x80
    // is judged alone.
    std::size_t next = start;
    auto c = core::utf8::decode_next(text, next);
    if (!c || next != text.size()) {
      start = text.size() - 1;
      c = core::utf8::kReplacement;
    }
    if (!drop(*c)) break;
    text = text.substr(0, start);
  }
  return text;
}

bool equals_ascii_ci(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal is given no end for `b` and would read past a
  // shorter one.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

bool starts_with_ascii_ci(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equals_ascii_ci(text.substr(0, prefix.size()), prefix);
}

}  // namespace veltrani::agents
