/*
 * Builds an MLA entry from an optional lead, a title and one comma-joined container list. format()
 * chooses between authors and editors, and container_list() gathers only the elements that are
 * present, in an order set by the source kind. The title then decides whether the joined list
 * starts with a capital. An access date closes the entry.
 */
#include "tools/citation/mla.h"

#include <array>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/utf8.h"
#include "tools/citation/fields.h"
#include "tools/citation/pages.h"
#include "tools/citation/text.h"
#include "tools/unicode/unicode.h"

namespace veltrani::tools::citation::mla {
namespace {

using detail::italic;
using detail::present;

// Day comes before month, as in "3 Mar. 2021". A month outside 1 to 12 would index past the table,
// so such a date is reduced to its year.
std::string mla_date(const Date& d) {
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan.", "Feb.", "Mar.", "Apr.",  "May",  "June",
                                                               "July", "Aug.", "Sept.", "Oct.", "Nov.", "Dec."};
  if (d.month && *d.month >= 1 && *d.month <= 12) {
    const auto month = kMonths[*d.month - 1];
    if (d.day) return fmt::format("{} {} {}", *d.day, month, d.year);
    return fmt::format("{} {}", month, d.year);
  }
  return fmt::format("{}", d.year);
}

// title_element() and container_list() must agree on this case: the section takes the title place,
// and the book title moves into the container list.
bool is_section_of_textbook(const Source& s) { return s.kind == SourceKind::Textbook && present(s.section); }

std::string title_element(const Source& s) {
  switch (s.kind) {
    case SourceKind::Article:
    case SourceKind::Chapter:
    case SourceKind::WebPage: return quoted(s.title, U'.');
    case SourceKind::Textbook:
      if (auto section = present(s.section)) return quoted(*section, U'.');
      break;
    case SourceKind::Book:
    case SourceKind::EditedBook:
    case SourceKind::Classic: break;
  }
  const auto title = core::utf8::trim(s.title);
  return sentence(title.empty() ? std::string() : italic(title));
}

// Each element only when present, in the style's order for the kind.
std::vector<std::string> container_list(const Source& s, bool editors_lead) {
  std::vector<std::string> list;
  // The text is copied into the list at once, so passing a view of a temporary string, as with
  // page_text(), is fine. An empty optional adds nothing, which keeps stray commas out of the
  // joined list.
  const auto add = [&list](const std::optional<std::string_view>& text, std::string_view before = {},
                           std::string_view after = {}) {
    if (text) list.push_back(fmt::format("{}{}{}", before, *text, after));
  };
  std::optional<std::string> year;
  if (s.date) year = fmt::format("{}", s.date->year);
  const auto container = present(s.container);
  const auto italic_container = container ? std::optional<std::string>(italic(*container)) : std::nullopt;
  const auto page_text = [&s]() -> std::optional<std::string> {
    if (auto p = present(s.pages)) return pages(*p);
    return std::nullopt;
  };
  const auto translated = [&s]() -> std::optional<std::string> {
    if (s.translators.empty()) return std::nullopt;
    return "translated by " + direct(s.translators);
  };

  switch (s.kind) {
    case SourceKind::Article:
      add(italic_container);
      add(present(s.volume), "vol. ");
      add(present(s.issue), "no. ");
      // Articles show the full date, where chapters and books below show only the year.
      if (s.date) list.push_back(mla_date(*s.date));
      add(page_text());
      break;
    case SourceKind::Chapter:
      add(italic_container);
      if (!s.editors.empty()) list.push_back("edited by " + direct(s.editors));
      add(translated());
      add(present(s.edition), "", " ed.");
      add(present(s.publisher));
      add(year);
      add(page_text());
      break;
    case SourceKind::WebPage:
      add(italic_container);
      // Both sides are trimmed, so a publisher that repeats the site name is left out. With no
      // container, the publisher is kept.
      if (auto publisher = present(s.publisher); publisher && publisher != container) add(publisher);
      if (s.date) {
        list.push_back(mla_date(*s.date));
      } else if (s.revised) {
        list.push_back(mla_date(*s.revised));
      }
      break;
    case SourceKind::Book:
    case SourceKind::EditedBook:
    case SourceKind::Textbook:
    case SourceKind::Classic:
      // The section form names the book here and skips its editors and translators. Edition,
      // publisher and year follow in both forms.
      if (is_section_of_textbook(s)) {
        list.push_back(italic(core::utf8::trim(s.title)));
      } else {
        if (!s.editors.empty() && !editors_lead) list.push_back("edited by " + direct(s.editors));
        add(translated());
      }
      add(present(s.edition), "", " ed.");
      add(present(s.publisher));
      add(year);
      break;
  }
  // A DOI wins over a URL, and only one of them is listed. The DOI keeps its resolver prefix,
  // while a URL loses its scheme.
  if (auto doi = present(s.doi)) {
    list.push_back(std::string(kDoiResolver) + std::string(*doi));
  } else if (auto url = present(s.url)) {
    std::string_view shown = *url;
    if (shown.starts_with("https://")) {
      shown.remove_prefix(8);
    } else if (shown.starts_with("http://")) {
      shown.remove_prefix(7);
    }
    list.push_back(std::string(shown));
  }
  return list;
}

// After a title that closes a sentence the container list starts a new one.
bool title_closes_sentence(std::string_view title) {
  // The second test is needed because a quoted title has its full stop inside the closing
  // quotation mark, so the text ends with the mark and not with the stop.
  return !title.empty() && (title.ends_with(".") || title.ends_with(".\u201D") || title.ends_with("?"));
}

// Upper-cases the first character by its byte length, so a multi-byte letter is not split. The
// rest is copied unchanged.
std::string capitalized(std::string_view text) {
  if (text.empty()) return {};
  const auto first = unicode::first_char(text);
  return unicode::to_upper(text.substr(0, first.bytes)) + std::string(text.substr(first.bytes));
}

}  // namespace

// Only the first name is inverted. Two names are both given; from three on, ", et al." replaces
// all but the first.
std::string authors(const std::vector<Name>& names) {
  switch (names.size()) {
    case 0: return {};
    case 1: return names[0].inverted();
    case 2: return fmt::format("{}, and {}", names[0].inverted(), names[1].direct());
    default: return names[0].inverted() + ", et al.";
  }
}

std::string direct(const std::vector<Name>& names) {
  std::vector<std::string> forms;
  forms.reserve(names.size());
  for (const auto& name : names) forms.push_back(name.direct());
  return join_and(forms, "and");
}

// Label and number style are both worked out from the same text, so "14" reads "p. 14".
std::string pages(std::string_view pages) {
  return fmt::format("{} {}", detail::page_label(pages), style_pages(pages, CitationStyle::Mla));
}

std::string format(const Source& source) {
  const auto lead = detail::lead(source);
  const bool editors_lead = lead == detail::Lead::Editors;
  std::optional<std::string> author;
  if (lead == detail::Lead::Authors) author = authors(source.authors);
  // Editors can lead only for the kinds that detail::lead() allows, and the same flag stops
  // container_list() from naming them again.
  if (editors_lead) author = authors(source.editors) + (source.editors.size() == 1 ? ", editor" : ", editors");
  const std::string title = title_element(source);

  std::string out;
  if (author) out = sentence(*author) + " ";
  out += title;
  // The original date of a classic stands between the title and the publication facts.
  if (source.kind == SourceKind::Classic) {
    if (auto original = present(source.original_date)) out += " " + sentence(*original);
  }
  const auto list = container_list(source, editors_lead);
  if (!list.empty()) {
    std::string joined = fmt::format("{}", fmt::join(list, ", "));
    // After a closed title, "edited by B. Osei" becomes "Edited by B. Osei". A list that opens
    // with an italic title is left alone, since its first character is the asterisk.
    if (title_closes_sentence(title) && !joined.starts_with("*")) joined = capitalized(joined);
    out += " " + sentence(joined);
  }
  // Added whether or not a publication date was shown. mla_date() ends with the year, so the full
  // stop is written here.
  if (source.accessed) out += fmt::format(" Accessed {}.", mla_date(*source.accessed));
  return out;
}

}  // namespace veltrani::tools::citation::mla
