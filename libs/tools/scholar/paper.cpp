/*
 * Joins the ranked record lists of several scholarly services into one list, and turns single
 * records into JSON or a citation source. merge walks the groups in Backend order, looks for an
 * earlier match with is_duplicate and folds the new record into it with combine, so a value
 * already present mostly stands. Scores add up during that walk; the citation bonus and the final
 * sort have to come after it. render and citation_source read a record and leave it unchanged.
 * Several text helpers walk UTF-8 through for_each_char, and no mutable state outlives a call.
 */
#include "tools/scholar/paper.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "core/utf8.h"
#include "tools/citation/citation.h"
#include "tools/citation/pages.h"
#include "tools/unicode/unicode.h"

namespace veltrani::tools::scholar {
namespace {

using citation::SourceKind;

// Compared as whole words: as a stem, "gene" would also accept "general" and "genesis".
constexpr std::array<std::string_view, 9> kBiomedicalWords = {"dna",  "rna",   "mrna",   "gene",   "genes",
                                                              "drug", "drugs", "tissue", "tissues"};
// Compared as prefixes of a lower-cased word, so entries must be lower case. The array size must
// equal the number of entries: a spare slot would hold an empty view, and every word starts with
// that.
constexpr std::array<std::string_view, 53> kBiomedicalStems = {
    "antibiot",  "antibod",   "antigen",  "antimicrob", "apoptos",  "bacteri",   "biofilm",   "biomark",
    "cancer",    "carcinom",  "cardiac",  "cardiovasc", "chromosom", "clinical", "cytokin",   "diabet",
    "disease",   "enzym",     "epidemiol", "genetic",   "genom",    "hormon",    "immun",     "infect",
    "inflamm",   "insulin",   "lymph",    "metabol",    "microb",   "mitochond", "mutagen",   "neurolog",
    "neuron",    "neurosci",  "neurotransmit", "parasit", "pathogen", "patient", "pharmac",   "plasmid",
    "protein",   "psychiatr", "receptor", "syndrom",    "therap",   "toxin",     "tumor",     "tumour",
    "vaccin",    "viral",     "virolog",  "virus",      "yeast"};

bool blank(std::string_view s) { return core::utf8::trim(s).empty(); }

// Bytes from 0x80 up pass through untouched, so UTF-8 sequences stay intact and the length does
// not change.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool iequal_ascii(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

// The value already held wins. A moved-from optional still counts as set, so an incoming field
// must not be filled into a second target afterwards.
template <class T>
void fill(std::optional<T>& have, std::optional<T>& incoming) {
  if (!have && incoming) have = std::move(incoming);
}

bool is_duplicate(const Paper& a, const std::string& a_title, const Paper& b, const std::string& b_title) {
  if (a.doi && b.doi) return *a.doi == *b.doi;
  return !a_title.empty() && a_title == b_title && a.year == b.year;
}

// Folds a later-listed duplicate into the record already merged.
void combine(Paper& into, Paper&& p) {
  fill(into.year, p.year);
  // Two counts keep the larger, so 5 and 3 give 5; a single count is taken as it is.
  if (into.citations && p.citations) {
    into.citations = std::max(*into.citations, *p.citations);
  } else {
    fill(into.citations, p.citations);
  }
  fill(into.references, p.references);
  if (blank(into.title)) into.title = std::move(p.title);
  if (into.authors.empty()) into.authors = std::move(p.authors);
  // Runs after the authors are settled, because the structured names must pair up in number with
  // the display names the record ends up with.
  if (into.names.empty() && p.names.size() == into.authors.size()) into.names = std::move(p.names);
  if (into.editors.empty()) into.editors = std::move(p.editors);
  for (Backend b : p.sources) {
    if (std::find(into.sources.begin(), into.sources.end(), b) == into.sources.end()) into.sources.push_back(b);
  }
  // Crossref's bibliographic details are the publisher's own: they win, and
  // its venue spelling wins over one that differs only in case.
  const bool from_crossref = !p.sources.empty() && p.sources.front() == Backend::Crossref;
  if (from_crossref) {
    if (p.volume) into.volume = std::move(p.volume);
    if (p.issue) into.issue = std::move(p.issue);
    if (p.pages) into.pages = std::move(p.pages);
    // Has to precede the general fill of venue, which does nothing once a venue is set.
    if (into.venue && p.venue && iequal_ascii(*into.venue, *p.venue)) into.venue = std::move(p.venue);
  }
  fill(into.venue, p.venue);
  fill(into.doi, p.doi);
  fill(into.oa_pdf, p.oa_pdf);
  fill(into.oa_url, p.oa_url);
  fill(into.abstract_text, p.abstract_text);
  fill(into.tldr, p.tldr);
  fill(into.pmid, p.pmid);
  fill(into.work_type, p.work_type);
  fill(into.publisher, p.publisher);
  fill(into.place, p.place);
  fill(into.volume, p.volume);
  fill(into.issue, p.issue);
  fill(into.pages, p.pages);
  fill(into.isbn, p.isbn);
  // Being listed by several services raises the rank: first place in OpenAlex and in Semantic
  // Scholar gives 0.1 + 0.08 = 0.18.
  into.score += p.score;
  // One service reporting open access outweighs another's false; the field stays unset when
  // neither says anything.
  if (into.is_oa.value_or(false) || p.is_oa.value_or(false)) {
    into.is_oa = true;
  } else {
    fill(into.is_oa, p.is_oa);
  }
}

// A text with white space collapsed; none when nothing is left.
std::optional<std::string> cleaned(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string out = unicode::collapse_white_space(*text);
  if (out.empty()) return std::nullopt;
  return out;
}

// Calls f with the decoded character and the source bytes it came from. Undecodable input arrives
// as kReplacement with its original bytes. The loop ends because decode_next moves pos forward,
// which it must also do when it yields no character.
template <class F>
void for_each_char(std::string_view s, F&& f) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t start = pos;
    const char32_t c = core::utf8::decode_next(s, pos).value_or(core::utf8::kReplacement);
    f(c, s.substr(start, pos - start));
  }
}

// Expects the word in lower case already; reads_biomedical sees to that.
bool is_biomedical_word(const std::string& word) {
  if (std::find(kBiomedicalWords.begin(), kBiomedicalWords.end(), word) != kBiomedicalWords.end()) return true;
  return std::any_of(kBiomedicalStems.begin(), kBiomedicalStems.end(),
                     [&](std::string_view stem) { return word.starts_with(stem); });
}

}  // namespace

// Crossref leaves the switch and shares the final return, so there is no default case and each
// path returns a value.
std::string_view display_name(Backend backend) {
  switch (backend) {
    case Backend::OpenAlex:
      return "OpenAlex";
    case Backend::SemanticScholar:
      return "Semantic Scholar";
    case Backend::PubMed:
      return "PubMed";
    case Backend::Crossref:
      break;
  }
  return "Crossref";
}

double merge_weight(Backend backend) {
  switch (backend) {
    case Backend::OpenAlex:
      return 1.0;
    case Backend::SemanticScholar:
    case Backend::PubMed:
      return 0.8;
    case Backend::Crossref:
      break;
  }
  return 0.5;
}

std::vector<Paper> merge(std::vector<std::pair<Backend, std::vector<Paper>>> groups) {
  // The order decides whose fields stand when records are combined, since the first value is kept.
  // Stable sorting leaves two groups of the same service in the order given.
  std::stable_sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Paper> merged;
  // Runs index for index with merged, so both vectors must grow together.
  std::vector<std::string> titles;  // normalize_title of each merged paper
  for (auto& [backend, papers] : groups) {
    for (std::size_t i = 0; i < papers.size(); ++i) {
      Paper& p = papers[i];
      // Must be set before combine, which reads the first source to recognise a Crossref record.
      if (p.sources.empty()) p.sources.push_back(backend);
      // The rank i starts at 0, so OpenAlex gives 1.0/10 = 0.1, then 1.0/11 = 0.0909; Semantic
      // Scholar starts at 0.08. Any score the record came with is overwritten.
      p.score = merge_weight(backend) / (static_cast<double>(i) + 10.0);
      // Taken before p is moved from, as the title is stored next to the merged record later.
      std::string title = normalize_title(p.title);
      std::size_t at = 0;
      while (at < merged.size() && !is_duplicate(merged[at], titles[at], p, title)) ++at;
      if (at < merged.size()) {
        combine(merged[at], std::move(p));
        // combine may have replaced a blank title, and later records must be compared with the new
        // one.
        titles[at] = normalize_title(merged[at].title);
      } else {
        merged.push_back(std::move(p));
        titles.push_back(std::move(title));
      }
    }
  }
  for (Paper& p : merged) {
    // Added once per merged record, after the largest count is known: 9 citations give 0.01 *
    // log10(10) = 0.01. Adding 1.0 after the conversion to double keeps log10 away from zero and
    // the largest integer from wrapping.
    if (p.citations) p.score += std::min(0.01 * std::log10(static_cast<double>(*p.citations) + 1.0), 0.05);
  }
  std::stable_sort(merged.begin(), merged.end(), [](const Paper& a, const Paper& b) { return a.score > b.score; });
  return merged;
}

core::Json render(const Paper& paper, std::size_t abstract_limit) {
  core::Json out = core::Json::object();
  out["title"] = unicode::collapse_white_space(paper.title);
  if (!paper.authors.empty()) out["authors"] = format_authors(paper.authors);
  if (paper.year) out["year"] = *paper.year;
  if (paper.venue && !blank(*paper.venue)) out["venue"] = *paper.venue;
  // The record holds the bare DOI, and the resolver prefix is put on here to make a link.
  if (paper.doi) out["doi"] = std::string(citation::kDoiResolver) + *paper.doi;
  // At most one open-access link is shown, the PDF before the landing page.
  if (paper.oa_pdf) {
    out["oaPdf"] = *paper.oa_pdf;
  } else if (paper.oa_url) {
    out["oaUrl"] = *paper.oa_url;
  }
  if (paper.citations) out["citations"] = *paper.citations;
  if (paper.tldr && !blank(*paper.tldr)) out["tldr"] = std::string(core::utf8::trim(*paper.tldr));
  if (paper.abstract_text && !blank(*paper.abstract_text)) {
    out["abstract"] = truncate_text(*paper.abstract_text, abstract_limit);
  }
  if (paper.pmid) out["pmid"] = *paper.pmid;
  core::Json sources = core::Json::array();
  for (Backend b : paper.sources) sources.push_back(std::string(display_name(b)));
  // Written even when the list is empty, unlike the optional parts above.
  out["sources"] = std::move(sources);
  return out;
}

core::Json render_cited(const Paper& paper, std::size_t abstract_limit, citation::CitationStyle style) {
  core::Json out = render(paper, abstract_limit);
  if (paper.work_type) out["type"] = *paper.work_type;
  out["citation"] = citation::citation(paper.citation_source(), style);
  return out;
}

citation::Source Paper::citation_source() const {
  citation::Source s;
  const auto type = cleaned(work_type);
  s.kind = type ? work_kind(*type) : SourceKind::Article;
  s.title = unicode::collapse_white_space(title);
  // Structured names replace the display names as a whole; the two lists are not mixed. Display
  // names that from_display cannot read are dropped.
  if (!names.empty()) {
    s.authors = names;
  } else {
    for (const std::string& display : authors) {
      if (auto name = citation::Name::from_display(display)) s.authors.push_back(std::move(*name));
    }
  }
  s.editors = editors;
  if (year) s.date = citation::Date{*year, std::nullopt, std::nullopt};
  // For a book or an edited book the venue is left out; articles and chapters name it as their
  // container.
  if (s.kind != SourceKind::Book && s.kind != SourceKind::EditedBook) s.container = cleaned(venue);
  s.publisher = cleaned(publisher);
  s.place = cleaned(place);
  s.volume = cleaned(volume);
  s.issue = cleaned(issue);
  s.isbn = cleaned(isbn);
  if (auto p = cleaned(pages)) s.pages = citation::full_range(*p);
  s.doi = doi;
  if (!doi) {
    if (auto id = cleaned(pmid)) s.url = std::string(kPubmedArticleBase) + *id + "/";
  }
  return s;
}

std::optional<std::string> normalize_doi(std::string_view text) {
  // Compared before lower-casing, so the case must match exactly. At most one prefix is removed.
  constexpr std::string_view kPrefixes[] = {"https://doi.org/", "http://doi.org/", "https://dx.doi.org/",
                                            "http://dx.doi.org/", "doi:", "DOI:"};
  std::string_view t = core::utf8::trim(text);
  for (std::string_view prefix : kPrefixes) {
    if (t.starts_with(prefix)) {
      // Trimmed again because "doi: 10.1/x" leaves a space behind the prefix.
      t = core::utf8::trim(t.substr(prefix.size()));
      break;
    }
  }
  std::string doi = ascii_lower(t);
  // The first slash splits registrant from suffix, so the suffix may contain further slashes.
  const auto slash = doi.find('/');
  if (slash == std::string::npos) return std::nullopt;
  // A view into doi, which must not change while the view is in use.
  const std::string_view registrant = std::string_view(doi).substr(0, slash);
  // The length test turns away a bare "10." with nothing after the dot.
  if (!registrant.starts_with("10.") || registrant.size() < 4) return std::nullopt;
  if (registrant.substr(3).find_first_not_of("0123456789.") != std::string_view::npos) return std::nullopt;
  if (blank(std::string_view(doi).substr(slash + 1))) return std::nullopt;
  // Checked by character and not by byte, so a no-break space inside the DOI is rejected too.
  bool space = false;
  for_each_char(doi, [&](char32_t c, std::string_view) { space = space || core::utf8::is_white_space(c); });
  if (space) return std::nullopt;
  return doi;
}

std::string normalize_title(std::string_view text) {
  std::string mapped;
  mapped.reserve(text.size());
  for_each_char(text, [&](char32_t c, std::string_view bytes) {
    if (c < 0x80) {
      if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) {
        mapped += static_cast<char>(c);
      } else if (c >= 'A' && c <= 'Z') {
        mapped += static_cast<char>(c - 'A' + 'a');
      } else {
        mapped += ' ';
      }
    } else if (unicode::is_alphanumeric(c)) {
      // The first character of the full lower-case mapping.
      const std::string lower = unicode::to_lower(bytes);
      // Lower-casing can yield several characters; keeping the first maps one character to one.
      mapped.append(lower, 0, unicode::first_char(lower).bytes);
    } else {
      mapped += ' ';
    }
  });
  return unicode::collapse_white_space(mapped);
}

std::string truncate_text(std::string_view text, std::size_t limit) {
  const std::string collapsed = unicode::collapse_white_space(text);
  // The limit counts characters, not bytes. Cut text can be one character longer than the limit
  // because of the ellipsis.
  if (core::utf8::scalar_count(collapsed) <= limit) return collapsed;
  // The first `limit` characters, and the character position of their
  // last space: a cut in the second half keeps whole words.
  std::size_t end = 0;
  std::size_t chars = 0;
  std::size_t space_at = std::string::npos;
  std::size_t space_chars = 0;
  while (chars < limit && end < collapsed.size()) {
    // Comparing a byte is enough: end stands at a character start, and no multi-byte UTF-8
    // sequence contains 0x20.
    if (collapsed[end] == ' ') {
      space_at = end;
      space_chars = chars;
    }
    core::utf8::decode_next(collapsed, end);
    ++chars;
  }
  std::string out = collapsed.substr(0, end);
  // With a limit of 300 the space must lie past position 150; an earlier one would throw away too
  // much, so the word is cut instead. The position is compared in characters, but the resize uses
  // the byte offset.
  if (space_at != std::string::npos && space_chars > limit / 2) out.resize(space_at);
  while (!out.empty() && std::string_view(" ,.:;").find(out.back()) != std::string_view::npos) out.pop_back();
  return out + "\u2026";
}

std::string format_authors(const std::vector<std::string>& authors) {
  std::string out;
  for (std::size_t i = 0; i < authors.size() && i < 3; ++i) {
    if (i > 0) out += ", ";
    out += authors[i];
  }
  if (authors.size() > 3) out += " et al.";
  return out;
}

bool reads_biomedical(std::string_view text) {
  std::string word;
  bool found = false;
  // Ends the current word and clears it for the next. The length is in bytes, and no list entry is
  // shorter than three.
  auto judge = [&] {
    if (word.size() >= 3 && is_biomedical_word(unicode::to_lower(word))) found = true;
    word.clear();
  };
  for_each_char(text, [&](char32_t c, std::string_view bytes) {
    if (unicode::is_alphanumeric(c)) {
      word.append(bytes);
    } else {
      judge();
    }
  });
  // The last word has no separator behind it, so it is judged here.
  judge();
  return found;
}

// Whole type words are compared without regard to ASCII case; an unknown or empty type counts as
// an article.
SourceKind work_kind(std::string_view type) {
  const std::string t = ascii_lower(type);
  for (std::string_view book : {"book", "book-set", "book-series", "monograph", "reference-book"}) {
    if (t == book) return SourceKind::Book;
  }
  for (std::string_view chapter : {"book-chapter", "book-section", "booksection", "book-part", "reference-entry"}) {
    if (t == chapter) return SourceKind::Chapter;
  }
  if (t == "edited-book") return SourceKind::EditedBook;
  return SourceKind::Article;
}

}  // namespace veltrani::tools::scholar
