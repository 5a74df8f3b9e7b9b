// One textbook section (a module's "index.cnxml") as Markdown for a
// language model: paragraphs separated by blank lines, "#" headings or bold
// titles, "- " and "1. " items, TeX between "$" or "$$", links, numbered
// footnotes, pipe tables and "> " quotes. Emphasis is not marked. The text
// is capped at 12,000 characters; formulas, links, headings and table rows
// are kept or dropped whole. Pure; never fails.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace veltrani::tools::openstax {

inline constexpr std::size_t kModuleTextCap = 12'000;
inline constexpr std::string_view kTruncationNotice =
    "\n\n[Text truncated at 12,000 characters \u2014 ask to read on if you need the rest.]";

struct ParsedModule {
  // Plain text, entities decoded; "(untitled section)" when there is none.
  std::string title;
  std::string text;
  // The content's image sources as written (not decoded), in document
  // order, repeats kept.
  std::vector<std::string> figures;
};

ParsedModule parse_module(std::string_view cnxml);

}  // namespace veltrani::tools::openstax
