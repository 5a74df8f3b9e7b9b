/*
 * Builds a Chicago bibliography entry as a list of finished sentences. format() pushes the leading
 * names, lets the source kind choose which helper appends the middle parts, adds the link and
 * joins everything with single spaces. The helpers only append to the shared `parts` vector, so
 * the order of calls is the order of the printed entry. Editors who already lead the entry are
 * kept out of the book part through `editors_lead`.
 */
#include "tools/citation/chicago.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/utf8.h"
#include "tools/citation/fields.h"
#include "tools/citation/pages.h"
#include "tools/citation/text.h"

namespace veltrani::tools::citation::chicago {
namespace {

using detail::italic;
using detail::present;

// Falls back to the year alone when the month is missing or outside 1 to 12, which also keeps
// month_name() within its table. A day counts only with a valid month.
std::string chicago_date(const Date& d) {
  if (d.month && *d.month >= 1 && *d.month <= 12) {
    const auto month = detail::month_name(*d.month);
    if (d.day) return fmt::format("{} {}, {}", month, *d.day, d.year);
    return fmt::format("{} {}", month, d.year);
  }
  return fmt::format("{}", d.year);
}

// Container, volume, issue, year and pages run together as one sentence, so they collect in `box`
// first. Volume 12, issue 3 and 2019 give "*Title* 12, no. 3 (2019)", with pages after a colon.
void article_parts(const Source& s, std::vector<std::string>& parts) {
  parts.push_back(quoted(s.title, U'.'));
  std::string box;
  if (auto container = present(s.container)) box += italic(*container);
  const auto volume = present(s.volume);
  if (volume) box += fmt::format(" {}", *volume);
  // The issue hangs on the volume by its comma, so it is left out when there is no volume.
  if (auto issue = present(s.issue); issue && volume) box += fmt::format(", no. {}", *issue);
  if (s.date) box += fmt::format(" ({})", s.date->year);
  if (auto pages = present(s.pages)) box += ": " + style_pages(*pages, CitationStyle::Chicago);
  // With none of these fields set, no empty sentence joins the list.
  if (!core::utf8::trim(box).empty()) parts.push_back(sentence(box));
}

void web_page_parts(const Source& s, std::vector<std::string>& parts) {
  parts.push_back(quoted(s.title, U'.'));
  if (auto site = present(s.container)) parts.push_back(sentence(*site));
  // At most one date is shown: publication first, then revision, then access. The last two carry a
  // label that tells the reader which date it is.
  if (s.date) {
    parts.push_back(sentence(chicago_date(*s.date)));
  } else if (s.revised) {
    parts.push_back(sentence("Last modified " + chicago_date(*s.revised)));
  } else if (s.accessed) {
    parts.push_back(sentence("Accessed " + chicago_date(*s.accessed)));
  }
}

void chapter_parts(const Source& s, std::vector<std::string>& parts) {
  parts.push_back(quoted(s.title, U'.'));
  std::string in = "In ";
  if (auto container = present(s.container)) in += italic(*container);
  if (!s.editors.empty()) in += ", edited by " + direct(s.editors);
  if (auto pages = present(s.pages)) in += ", " + style_pages(*pages, CitationStyle::Chicago);
  parts.push_back(sentence(in));
  if (auto f = facts(s)) parts.push_back(std::move(*f));
}

// Each fact is its own sentence, unlike the parentheses of the APA form. facts() comes last
// because it ends with the year.
void book_parts(const Source& s, bool editors_lead, std::vector<std::string>& parts) {
  const auto title = core::utf8::trim(s.title);
  parts.push_back(sentence(title.empty() ? std::string() : italic(title)));
  if (!s.editors.empty() && !editors_lead) parts.push_back(sentence("Edited by " + direct(s.editors)));
  if (!s.translators.empty()) parts.push_back(sentence("Translated by " + direct(s.translators)));
  if (auto edition = present(s.edition)) parts.push_back(std::string(*edition) + " ed.");
  if (auto f = facts(s)) parts.push_back(std::move(*f));
}

}  // namespace

std::string authors(const std::vector<Name>& names) {
  const std::size_t n = names.size();
  if (n == 0) return {};
  std::vector<std::string> forms;
  // With 11 names `listed` is 7, so names 8 to 11 are never formatted. With 10 all are formatted,
  // and the last is taken off again to follow ", and".
  const std::size_t listed = n <= 10 ? n : 7;
  for (std::size_t i = 0; i < listed; ++i) {
    forms.push_back(i == 0 ? names[i].inverted() : names[i].chicago_direct());
  }
  if (n == 1) return forms[0];
  if (n > 10) return fmt::format("{}, et al.", fmt::join(forms, ", "));
  const std::string last = forms.back();
  forms.pop_back();
  return fmt::format("{}, and {}", fmt::join(forms, ", "), last);
}

std::string direct(const std::vector<Name>& names) {
  std::vector<std::string> forms;
  forms.reserve(names.size());
  for (const auto& name : names) forms.push_back(name.chicago_direct());
  return join_and(forms, "and");
}

std::optional<std::string> facts(const Source& source) {
  const auto place = present(source.place);
  const auto publisher = present(source.publisher);
  std::string out;
  // Place and publisher are joined by a colon only when both exist; either one can also stand
  // alone, as in "Boston, 2020.".
  if (place && publisher) {
    out = fmt::format("{}: {}", *place, *publisher);
  } else if (place || publisher) {
    out = std::string(place ? *place : *publisher);
  }
  // The comma is needed only after a place or publisher. A lone year prints as "2020.".
  if (source.date) out += out.empty() ? fmt::format("{}", source.date->year) : fmt::format(", {}", source.date->year);
  if (out.empty()) return std::nullopt;
  return sentence(out);
}

std::string format(const Source& source) {
  std::vector<std::string> parts;
  const auto lead = detail::lead(source);
  const bool editors_lead = lead == detail::Lead::Editors;
  if (lead == detail::Lead::Authors) parts.push_back(sentence(authors(source.authors)));
  // The abbreviation has no full stop here because sentence() closes it.
  if (editors_lead) parts.push_back(sentence(authors(source.editors) + (source.editors.size() == 1 ? ", ed" : ", eds")));
  switch (source.kind) {
    case SourceKind::Article: article_parts(source, parts); break;
    case SourceKind::WebPage: web_page_parts(source, parts); break;
    case SourceKind::Chapter: chapter_parts(source, parts); break;
    case SourceKind::Textbook:
      // A textbook section is cited like a chapter: the section title in quotation marks, then the
      // book after "In". Without a section the textbook falls through to the plain book form.
      if (auto section = present(source.section)) {
        parts.push_back(quoted(*section, U'.'));
        parts.push_back(sentence("In " + italic(core::utf8::trim(source.title))));
        if (auto f = facts(source)) parts.push_back(std::move(*f));
        break;
      }
      [[fallthrough]];
    case SourceKind::Book:
    case SourceKind::EditedBook:
    case SourceKind::Classic: book_parts(source, editors_lead, parts); break;
  }
  if (auto link = source.link()) parts.push_back(sentence(*link));
  return fmt::format("{}", fmt::join(parts, " "));
}

}  // namespace veltrani::tools::citation::chicago
