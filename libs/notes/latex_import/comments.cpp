// Comment removal and the split into preamble and body, as TeX reads them:
// a comment joins its line to the next, verbatim-like environments keep
// their lines whole, and the comment environment vanishes.
#include <array>
#include <utility>

#include "notes/latex_import/latex_import.h"

namespace veltrani::notes::latex_import {
namespace {

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim_leading(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && ascii_space(s[i])) ++i;
  return s.substr(i);
}

// Position of the first "%" that starts a comment, or npos.
std::size_t comment_start(std::string_view line) {
  std::size_t j = 0;
  while (j < line.size()) {
    const char c = line[j];
    if (c == '%') return j;
    if (c != '\\') {
      ++j;
      continue;
    }
    if (line.substr(j).starts_with("\\verb") && j + 5 < line.size() && !ascii_letter(line[j + 5])) {
      std::size_t k = j + 5;
      if (line[k] == '*') ++k;
      if (k < line.size()) {
        const std::size_t close = line.find(line[k], k + 1);
        if (close != std::string_view::npos) {
          j = close + 1;
          continue;
        }
      }
    }
    j += 2;  // an escaped character, "\%" included
  }
  return std::string_view::npos;
}

// Environments whose lines are kept whole, as their opening and closing markers.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kVerbatimLike = {{
    {"\\begin{verbatim}", "\\end{verbatim}"},
    {"\\begin{verbatim*}", "\\end{verbatim*}"},
    {"\\begin{lstlisting}", "\\end{lstlisting}"},
    {"\\begin{minted}", "\\end{minted}"},
    {"\\begin{Verbatim}", "\\end{Verbatim}"},
    {"\\begin{comment}", "\\end{comment}"},
}};

}  // namespace

std::string strip_comments(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool comment_mode = false;
  bool joined = false;
  std::string marker;  // the end of the verbatim-like environment we are in
  std::size_t start = 0;
  while (true) {
    const std::size_t lf = text.find('\n', start);
    const bool last = lf == std::string_view::npos;
    std::string_view line = text.substr(start, last ? std::string_view::npos : lf - start);
    if (comment_mode) {
      if (line.find("\\end{comment}") != std::string_view::npos) comment_mode = false;
    } else if (!marker.empty()) {
      out.append(line);
      if (!last) out.push_back('\n');
      if (line.find(marker) != std::string_view::npos) marker.clear();
    } else {
      if (joined) line = trim_leading(line);
      if (trim_leading(line).starts_with("\\begin{comment}")) {
        joined = false;
        comment_mode = line.find("\\end{comment}") == std::string_view::npos;
      } else {
        const std::size_t percent = comment_start(line);
        joined = percent != std::string_view::npos;
        const std::string_view kept = line.substr(0, percent);
        out.append(kept);
        for (auto [begin, end] : kVerbatimLike) {
          if (kept.find(begin) == std::string_view::npos) continue;
          if (kept.find(end) == std::string_view::npos) marker = end;
          break;
        }
        if (!last && !joined) out.push_back('\n');
      }
    }
    if (last) break;
    start = lf + 1;
  }
  return out;
}

Document split_document(std::string_view text) {
  constexpr std::string_view begin = "\\begin{document}";
  const std::size_t at = text.find(begin);
  if (at == std::string_view::npos) return {std::nullopt, std::string(text)};
  const std::size_t from = at + begin.size();
  const std::size_t end = text.find("\\end{document}", from);
  return {text.substr(0, at), std::string(text.substr(from, end == std::string_view::npos ? end : end - from))};
}

}  // namespace veltrani::notes::latex_import
