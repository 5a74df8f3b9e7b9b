/*
 * Builds an APA entry by joining separately made elements: author, date, title, source and link.
 * format() first asks detail::lead() who opens the entry and hands that answer to the title code,
 * so editors who lead are not named again after the title. The source kind then picks the title
 * form and the source element. Blank fields are mostly filtered through present(), and stray
 * spaces may remain because the caller collapses white space afterwards.
 */
#include "tools/citation/apa.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/utf8.h"

#include "tools/citation/fields.h"
#include "tools/citation/pages.h"
#include "tools/citation/text.h"

namespace veltrani::tools::citation::apa {
namespace {

using detail::italic;
using detail::present;

std::string_view editor_mark(std::size_t count) { return count == 1 ? "(Ed.)" : "(Eds.)"; }

// Textbook counts here but not in detail::lead(), so a textbook without authors opens with its
// title and keeps its editors in the parentheses.
bool is_book_like(SourceKind kind) {
  return kind == SourceKind::Book || kind == SourceKind::EditedBook || kind == SourceKind::Textbook ||
         kind == SourceKind::Classic;
}

// Everything after the title shares one pair of parentheses, joined by "; ". An edition of "2nd"
// with one editor gives "*Title* (B. Osei, Ed.; 2nd ed.)" before sentence() is applied.
std::string book_title(const Source& s, bool editors_lead) {
  std::string out;
  const auto title = core::utf8::trim(s.title);
  // italic() wraps even an empty text, so without this test a blank title would print as two bare
  // asterisks.
  if (!title.empty()) out = italic(title);
  std::vector<std::string> parts;
  if (!s.editors.empty() && !editors_lead) {
    parts.push_back(direct(s.editors) + ", " + (s.editors.size() == 1 ? "Ed." : "Eds."));
  }
  if (!s.translators.empty()) parts.push_back(direct(s.translators) + ", Trans.");
  if (auto edition = present(s.edition)) parts.push_back(std::string(*edition) + " ed.");
  if (!parts.empty()) out += fmt::format(" ({})", fmt::join(parts, "; "));
  return sentence(out);
}

std::string title_element(const Source& s, bool editors_lead) {
  if (is_book_like(s.kind)) return book_title(s, editors_lead);
  if (s.kind == SourceKind::WebPage) return sentence(italic(core::utf8::trim(s.title)));
  return sentence(core::utf8::trim(s.title));
}

// Without a container there is no source element at all, even when volume or pages are set. Volume
// 12 and issue 3 give ", *12*(3)": the volume is italic, the issue is not.
std::optional<std::string> article_source(const Source& s) {
  auto container = present(s.container);
  if (!container) return std::nullopt;
  std::string out = italic(*container);
  if (auto volume = present(s.volume)) {
    out += ", " + italic(*volume);
    // Nested under the volume, so an issue without a volume is dropped.
    if (auto issue = present(s.issue)) out += fmt::format("({})", *issue);
  }
  if (auto pages = present(s.pages)) out += ", " + style_pages(*pages, CitationStyle::Apa);
  return sentence(out);
}

// Editors stand before the book title in direct order, and edition and pages share one pair of
// parentheses, as in "In B. Osei (Ed.), *Title* (2nd ed., p. 14)". The publisher follows as a
// sentence of its own.
std::string chapter_source(const Source& s) {
  std::string out = "In ";
  if (!s.editors.empty()) out += fmt::format("{} {}, ", direct(s.editors), editor_mark(s.editors.size()));
  if (auto container = present(s.container)) out += italic(*container);
  std::vector<std::string> parts;
  if (auto edition = present(s.edition)) parts.push_back(std::string(*edition) + " ed.");
  if (auto pages = present(s.pages)) {
    parts.push_back(fmt::format("{} {}", detail::page_label(*pages), style_pages(*pages, CitationStyle::Apa)));
  }
  if (!parts.empty()) out += fmt::format(" ({})", fmt::join(parts, ", "));
  out = sentence(out);
  if (auto publisher = present(s.publisher)) out += " " + sentence(*publisher);
  return out;
}

// A site or publisher that is also the group author is named once, as the author.
std::optional<std::string> named_unless_author(const Source& s, const std::optional<std::string>& field) {
  auto name = present(field);
  if (!name || detail::is_group_author(s.authors, *name)) return std::nullopt;
  return sentence(*name);
}

std::optional<std::string> source_element(const Source& s) {
  switch (s.kind) {
    case SourceKind::Article: return article_source(s);
    case SourceKind::Chapter: return chapter_source(s);
    case SourceKind::WebPage: return named_unless_author(s, s.container);
    case SourceKind::Book:
    case SourceKind::EditedBook:
    case SourceKind::Textbook:
    // The book kinds leave the switch and share the publisher line below.
    case SourceKind::Classic: break;
  }
  return named_unless_author(s, s.publisher);
}

}  // namespace

std::string authors(const std::vector<Name>& names) {
  std::vector<std::string> forms;
  forms.reserve(names.size());
  for (const auto& name : names) forms.push_back(name.apa_inverted());
  const std::size_t n = forms.size();
  if (n == 0) return {};
  if (n == 1) return forms[0];
  // With 21 names the first 19 are kept, the 20th is skipped and the 21st follows the dots.
  // resize() has already cut the last form away, so it is made again from names.back(). Twenty
  // names are still listed in full, with "&" before the last.
  if (n >= 21) {
    forms.resize(19);
    return fmt::format("{}, . . . {}", fmt::join(forms, ", "), names.back().apa_inverted());
  }
  const std::string last = forms.back();
  forms.pop_back();
  return fmt::format("{}, & {}", fmt::join(forms, ", "), last);
}

std::string direct(const std::vector<Name>& names) {
  std::vector<std::string> forms;
  forms.reserve(names.size());
  for (const auto& name : names) forms.push_back(name.apa_direct());
  return join_and(forms, "&");
}

std::string date(const Source& source) {
  // The revision date stands in only when there is no publication date.
  const auto& d = source.date ? source.date : source.revised;
  if (!d) return "(n.d.)";
  // Only web pages show month and day. The range test must come before month_name(), which indexes
  // a table by month, so a month of 13 leaves just the year. A day without a month is ignored.
  if (source.kind == SourceKind::WebPage && d->month && *d->month >= 1 && *d->month <= 12) {
    if (d->day) return fmt::format("({}, {} {})", d->year, detail::month_name(*d->month), *d->day);
    return fmt::format("({}, {})", d->year, detail::month_name(*d->month));
  }
  return fmt::format("({})", d->year);
}

std::string format(const Source& source) {
  const auto lead = detail::lead(source);
  const bool editors_lead = lead == detail::Lead::Editors;
  std::optional<std::string> author;
  if (lead == detail::Lead::Authors) author = authors(source.authors);
  if (editors_lead) author = fmt::format("{} {}", authors(source.editors), editor_mark(source.editors.size()));
  const std::string date_element = sentence(date(source));
  const std::string title = title_element(source, editors_lead);

  // Without an author the title moves in front of the date, so the entry never opens with a date.
  std::string out = author ? fmt::format("{} {} {}", sentence(*author), date_element, title)
                           : fmt::format("{} {}", title, date_element);
  if (auto element = source_element(source)) out += " " + *element;
  if (auto link = source.link()) out += " " + *link;
  // Added after the link, and with no full stop behind the parenthesis.
  if (source.kind == SourceKind::Classic) {
    if (auto original = present(source.original_date)) out += fmt::format(" (Original work published {})", *original);
  }
  return out;
}

}  // namespace veltrani::tools::citation::apa
