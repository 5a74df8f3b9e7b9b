// Crossref and PubMed: request builders and response parsers.
#include <algorithm>

#include <fmt/format.h>

#include "core/utf8.h"
#include "tools/scholar/backends.h"
#include "tools/scholar/fields.h"
#include "tools/unicode/unicode.h"

namespace veltrani::tools::scholar {
namespace {

using core::Json;
using detail::member;
using detail::parse_body;
using detail::path;
using xml::Element;

// The year of Crossref's {"date-parts": [[year, month, day]]}.
std::optional<std::int64_t> date_year(const Json* date) {
  // member gives null for an absent date, so callers pass its result on unchecked. [[2019, 5]]
  // gives 2019, while [[null]] or [[]] gives none.
  const Json* parts = member(date, "date-parts");
  if (parts == nullptr || !parts->is_array() || parts->empty()) return std::nullopt;
  const Json& first = parts->front();
  if (!first.is_array() || first.empty()) return std::nullopt;
  return detail::i64(&first.front());
}

// Text with one space around every element's content, so that markup never
// glues two words together.
void spaced_text(const std::vector<xml::Node>& nodes, std::string& out) {
  for (const xml::Node& n : nodes) {
    if (const std::string* t = n.text()) {
      out += *t;
    } else {
      // "<p>one</p><p>two</p>" comes out as " one  two "; the doubled spaces are left for flat to
      // collapse.
      out += ' ';
      spaced_text(n.element()->children, out);
      out += ' ';
    }
  }
}

// A null element and an empty one both give "", so callers test only for emptiness.
std::string element_flat(const Element* el) { return el ? flat(el->text()) : std::string(); }

const Element* child_path(const Element* el, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    // Checked before every step, so a null start or a missing link part of the way down ends in
    // null. Callers can therefore chain one lookup onto the result of another.
    if (el == nullptr) return nullptr;
    el = el->child(name);
  }
  return el;
}

// A signed decimal with an optional sign, nothing else.
std::optional<std::int64_t> read_i64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Nineteen digits always fit in 64 unsigned bits, so the length check keeps stoull from throwing
  // on overflow. Leading zeros count towards the nineteen.
  if (s.empty() || s.size() > 19 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  unsigned long long v = std::stoull(std::string(s));
  // The negative range reaches one further: 9223372036854775808 is accepted after "-" and refused
  // otherwise.
  if (v > 9223372036854775807ull + (negative ? 1 : 0)) return std::nullopt;
  // Negation happens in unsigned arithmetic, because the smallest 64-bit value has no positive
  // signed counterpart to negate.
  return negative ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
}

// The id of one type in an ArticleIdList: the first entry of that type
// decides, blank or not.
std::optional<std::string> article_id(const Element* list, std::string_view type) {
  if (list == nullptr) return std::nullopt;
  for (const Element& id : list->elements()) {
    if (id.name != "ArticleId" || id.attr("IdType") != type) continue;
    std::string text(core::utf8::trim(id.text()));
    if (text.empty()) return std::nullopt;
    return text;
  }
  return std::nullopt;
}

}  // namespace

std::string flat(std::string_view text) { return unicode::collapse_white_space(text); }

// Blank and non-string entries are passed over, so ["", " A "] gives "A".
std::optional<std::string> first_str(const Json& object, std::string_view key) {
  const Json* list = member(&object, key);
  if (list == nullptr || !list->is_array()) return std::nullopt;
  for (const Json& v : *list) {
    if (auto t = detail::text(&v)) return t;
  }
  return std::nullopt;
}

std::string markup_text(std::string_view text) {
  std::string out;
  spaced_text(xml::parse(text), out);
  std::string plain = flat(out);
  constexpr std::string_view kLead = "abstract ";
  // Drops a leading heading whatever its ASCII case: "<title>Abstract</title><p>We show</p>"
  // flattens to "Abstract We show" and ends as "We show". The space at the end of kLead leaves a
  // first word such as "Abstraction" whole.
  if (plain.size() >= kLead.size()) {
    bool lead = true;
    for (std::size_t i = 0; i < kLead.size() && lead; ++i) {
      char c = plain[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      lead = c == kLead[i];
    }
    if (lead) plain.erase(0, kLead.size());
  }
  return plain;
}

// The query's open_access_only flag has no effect on this URL; only the text, limit and years are
// used.
UrlOrError crossref_search_url(std::string_view base, const SearchQuery& q) {
  auto url = parse_base(base, "/works");
  if (!url) return std::unexpected(url.error());
  std::vector<std::pair<std::string_view, std::string>> pairs = {
      {"query", q.text}, {"rows", std::to_string(q.limit)}, {"select", std::string(kCrossrefSelect)}};
  std::vector<std::string> filters;
  // Each bound is optional. 2015 and 2020 give "from-pub-date:2015,until-pub-date:2020"; with
  // neither, the filter parameter is left out altogether.
  if (q.year_from) filters.push_back(fmt::format("from-pub-date:{}", *q.year_from));
  if (q.year_to) filters.push_back(fmt::format("until-pub-date:{}", *q.year_to));
  if (!filters.empty()) pairs.emplace_back("filter", fmt::format("{}", fmt::join(filters, ",")));
  detail::add_pairs(*url, pairs);
  return url->href();
}

UrlOrError crossref_work_url(std::string_view base, std::string_view doi) {
  auto url = parse_base(base, "");
  if (!url) return std::unexpected(url.error());
  // Splitting first keeps the DOI's own slashes as path separators while other reserved characters
  // are escaped: "10.1/a#b" becomes works/10.1/a%23b.
  std::vector<std::string> pieces = detail::doi_pieces(doi);
  pieces.insert(pieces.begin(), "works");
  if (!detail::add_segments(*url, pieces)) return std::unexpected(fmt::format("bad endpoint {}", base));
  return url->href();
}

Parsed<std::vector<Paper>> parse_crossref_search(std::string_view body) {
  auto json = parse_body(body);
  if (!json) return std::unexpected(json.error());
  const Json* items = path(&*json, {"message", "items"});
  if (items == nullptr || !items->is_array()) return std::unexpected("response had no items list");
  std::vector<Paper> papers;
  // Items without a usable title are dropped, so fewer papers than items may come back. An empty
  // items array is a success with no papers, unlike a missing one.
  for (const Json& item : *items) {
    if (auto p = parse_crossref_item(item)) papers.push_back(std::move(*p));
  }
  return papers;
}

Parsed<Paper> parse_crossref_work(std::string_view body) {
  auto json = parse_body(body);
  if (!json) return std::unexpected(json.error());
  const Json* message = member(&*json, "message");
  // A missing message and a message without a title end in the same error.
  std::optional<Paper> paper = message ? parse_crossref_item(*message) : std::nullopt;
  if (!paper) return std::unexpected("the record had no title");
  return std::move(*paper);
}

std::vector<citation::Name> crossref_names(const Json* list) {
  std::vector<citation::Name> names;
  if (list == nullptr || !list->is_array()) return names;
  for (const Json& person : *list) {
    // A family name gives a structured name, with "" for a missing given name. Otherwise "name",
    // as organisations have, is kept whole with no parts. An entry with neither is skipped.
    if (auto family = detail::text(member(&person, "family"))) {
      names.push_back(citation::Name::create(*family, detail::text(member(&person, "given")).value_or("")));
    } else if (auto name = detail::text(member(&person, "name"))) {
      names.push_back(citation::Name{*name, std::nullopt, std::nullopt});
    }
  }
  return names;
}

std::optional<Paper> parse_crossref_item(const Json& item) {
  Paper p;
  auto title = first_str(item, "title");
  if (!title) return std::nullopt;
  p.title = std::move(*title);
  const Json* authors = member(&item, "author");
  p.names = crossref_names(authors);
  p.editors = crossref_names(member(&item, "editor"));
  if (authors && authors->is_array()) {
    // Accepts and skips the same entries as crossref_names, so p.authors and p.names stay equal in
    // length and order. A change to the conditions in one place needs the same change in the
    // other.
    for (const Json& a : *authors) {
      auto given = detail::text(member(&a, "given"));
      auto family = detail::text(member(&a, "family"));
      if (given && family) {
        p.authors.push_back(*given + " " + *family);
      } else if (family) {
        p.authors.push_back(*family);
      } else if (auto org = detail::text(member(&a, "name"))) {
        p.authors.push_back(*org);
      }
    }
  }
  p.year = date_year(member(&item, "issued"));
  // Also reached when "issued" is present but holds no integer year, as in [[null]].
  if (!p.year) p.year = date_year(member(&item, "published"));
  p.venue = first_str(item, "container-title");
  p.isbn = first_str(item, "ISBN");
  p.work_type = detail::text(member(&item, "type"));
  p.publisher = detail::text(member(&item, "publisher"));
  p.place = detail::text(member(&item, "publisher-location"));
  p.volume = detail::text(member(&item, "volume"));
  p.issue = detail::text(member(&item, "issue"));
  p.pages = detail::text(member(&item, "page"));
  if (auto doi = detail::text(member(&item, "DOI"))) p.doi = normalize_doi(*doi);
  // Read raw instead of through detail::text, since markup_text does its own white space handling.
  // An abstract that is empty once its markup is gone leaves abstract_text unset.
  if (const Json* abstract = member(&item, "abstract"); abstract && abstract->is_string()) {
    std::string text = markup_text(abstract->get_ref<const std::string&>());
    if (!text.empty()) p.abstract_text = std::move(text);
  }
  p.citations = detail::u64(member(&item, "is-referenced-by-count"));
  // "references-count" decides whenever it is there, even as null.
  if (const Json* refs = member(&item, "references-count")) {
    p.references = detail::u64(refs);
  } else {
    p.references = detail::u64(member(&item, "reference-count"));
  }
  p.sources = {Backend::Crossref};
  return p;
}

UrlOrError pubmed_esearch_url(std::string_view base, const SearchQuery& q) {
  auto url = parse_base(base, "/esearch.fcgi");
  if (!url) return std::unexpected(url.error());
  std::vector<std::pair<std::string_view, std::string>> pairs = {
      {"db", "pubmed"},
      {"term", q.open_access_only ? fmt::format("({}) AND free full text[sb]", q.text) : q.text},
      {"retmax", std::to_string(q.limit)},
      {"retmode", "json"},
      {"sort", "relevance"}};
  // The bounds are sent as a pair, so one missing bound gets a wide default: from 2015 alone asks
  // for 2015 to 3000, and up to 1990 alone asks for 1800 to 1990.
  if (q.year_from || q.year_to) {
    pairs.emplace_back("datetype", "pdat");
    pairs.emplace_back("mindate", std::to_string(q.year_from.value_or(1800)));
    pairs.emplace_back("maxdate", std::to_string(q.year_to.value_or(3000)));
  }
  detail::add_pairs(*url, pairs);
  return url->href();
}

Parsed<std::vector<std::string>> parse_pubmed_esearch(std::string_view body) {
  auto json = parse_body(body);
  if (!json) return std::unexpected(json.error());
  const Json* ids = path(&*json, {"esearchresult", "idlist"});
  if (ids == nullptr || !ids->is_array()) return std::unexpected("response had no id list");
  std::vector<std::string> out;
  for (const Json& id : *ids) {
    // Only strings made wholly of digits pass, because pubmed_efetch_url joins the ids with commas
    // and a stray character could change the list. Ids sent as JSON numbers are skipped too.
    if (!id.is_string()) continue;
    const auto& s = id.get_ref<const std::string&>();
    if (!s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) out.push_back(s);
  }
  return out;
}

// The ids go out in the order given, in one request. An empty list still produces a URL, with an
// empty id parameter.
UrlOrError pubmed_efetch_url(std::string_view base, const std::vector<std::string>& ids) {
  auto url = parse_base(base, "/efetch.fcgi");
  if (!url) return std::unexpected(url.error());
  detail::add_pairs(*url, {{"db", "pubmed"}, {"id", fmt::format("{}", fmt::join(ids, ","))}, {"retmode", "xml"}});
  return url->href();
}

// There is no error result: a body without a PubmedArticleSet gives an empty list, just like a set
// with no usable article. Children other than PubmedArticle are ignored.
std::vector<Paper> parse_pubmed_efetch(std::string_view body) {
  std::vector<Paper> papers;
  for (const xml::Node& top : xml::parse(body)) {
    const Element* set = top.element();
    if (set == nullptr || set->name != "PubmedArticleSet") continue;
    for (const Element& article : set->elements()) {
      if (article.name != "PubmedArticle") continue;
      if (auto p = parse_pubmed_article(article)) papers.push_back(std::move(*p));
    }
  }
  return papers;
}

std::optional<std::int64_t> pubmed_year(const Element& date) {
  const Element* year = date.child("Year");
  if (year == nullptr) return std::nullopt;
  // The whole trimmed text must be a number: "2019" is read, "2019 Spring" gives none.
  return read_i64(core::utf8::trim(year->text()));
}

std::optional<Paper> parse_pubmed_article(const Element& el) {
  const Element* citation = el.child("MedlineCitation");
  const Element* article = citation ? citation->child("Article") : nullptr;
  const Element* title = article ? article->child("ArticleTitle") : nullptr;
  // A title that was found implies that citation and article are non-null too, which is why the
  // code below dereferences both without checking again.
  if (title == nullptr) return std::nullopt;
  Paper p;
  p.title = flat(title->text());
  if (p.title.empty()) return std::nullopt;

  if (const Element* abstract = article->child("Abstract")) {
    std::vector<std::string> pieces;
    for (const Element& part : abstract->elements()) {
      // Structured abstracts come in labelled parts. Label "METHODS" with body "We ran" gives
      // "METHODS: We ran"; unlabelled parts are taken bare, and the parts are joined by single
      // spaces in document order.
      if (part.name != "AbstractText") continue;
      const std::string body = flat(part.text());
      const std::string label(core::utf8::trim(part.attr("Label").value_or("")));
      pieces.push_back(label.empty() ? body : label + ": " + body);
    }
    std::string joined = fmt::format("{}", fmt::join(pieces, " "));
    if (!joined.empty()) p.abstract_text = std::move(joined);
  }

  if (const Element* list = article->child("AuthorList")) {
    for (const Element& author : list->elements()) {
      if (author.name != "Author") continue;
      // A group name wins over any personal name in the same entry and is stored whole, with no
      // given part.
      if (const Element* group = author.child("CollectiveName")) {
        p.names.push_back(citation::Name{flat(group->text()), std::nullopt, std::nullopt});
        p.authors.push_back(flat(group->text()));
        continue;
      }
      const Element* last = author.child("LastName");
      // An author with neither a group nor a last name is left out of both lists, so names and
      // authors keep matching positions.
      if (last == nullptr) continue;
      const Element* fore = author.child("ForeName");
      const Element* initials = author.child("Initials");
      // ForeName is preferred for the structured name, while the display form uses the initials.
      // Smith with "Jane Q" and "JQ" gives the given name "Jane Q" in names and "Smith JQ" in
      // authors. Initials stand in only when the ForeName element is absent, not when it is blank.
      const std::string given = fore ? flat(fore->text()) : element_flat(initials);
      p.names.push_back(citation::Name::create(flat(last->text()), given));
      const std::string short_initials = element_flat(initials);
      p.authors.push_back(short_initials.empty() ? flat(last->text()) : flat(last->text()) + " " + short_initials);
    }
  }

  const Element* ids = child_path(&el, {"PubmedData", "ArticleIdList"});
  std::optional<std::string> doi;
  bool located = false;
  // The article's own ELocationID is preferred to the ArticleIdList. The first one of type doi
  // settles the matter, even if its text is blank; the list is consulted only when there is none.
  for (const Element& loc : article->elements()) {
    if (loc.name == "ELocationID" && loc.attr("EIdType") == "doi") {
      doi = loc.text();
      located = true;
      break;
    }
  }
  if (!located) doi = article_id(ids, "doi");
  if (doi) p.doi = normalize_doi(*doi);
  // A PMC id is taken as proof of a free copy: "PMC123" gives the link kPmcBase +
  // "/articles/PMC123/". Without one, is_oa and oa_url keep their defaults, so nothing is claimed
  // about access.
  if (auto pmc = article_id(ids, "pmc")) {
    p.oa_url = std::string(kPmcBase) + "/articles/" + *pmc + "/";
    p.is_oa = true;
  }

  const Element* issue = child_path(article, {"Journal", "JournalIssue"});
  // issue may be null here; child_path then gives null, and each use of pub_date is guarded.
  const Element* pub_date = child_path(issue, {"PubDate"});
  if (pub_date) p.year = pubmed_year(*pub_date);
  if (!p.year && pub_date) {
    if (const Element* medline = pub_date->child("MedlineDate")) {
      const std::string text(core::utf8::trim(medline->text()));
      std::size_t end = 0;
      // Steps over up to four characters, not bytes, so the cut cannot split a multibyte one.
      // "1998 Dec-1999 Jan" gives "1998" and so 1998; "Winter 1998" gives "Wint", which read_i64
      // turns into none.
      for (int i = 0; i < 4 && end < text.size(); ++i) core::utf8::decode_next(text, end);
      p.year = read_i64(std::string_view(text).substr(0, end));
    }
  }
  // Last resort: the issue's date takes precedence over ArticleDate, which is read only when
  // neither Year nor MedlineDate gave a number.
  if (!p.year) {
    if (const Element* date = article->child("ArticleDate")) p.year = pubmed_year(*date);
  }

  if (const Element* journal_title = child_path(article, {"Journal", "Title"})) p.venue = flat(journal_title->text());
  if (const Element* volume = child_path(issue, {"Volume"})) p.volume = flat(volume->text());
  if (const Element* number = child_path(issue, {"Issue"})) p.issue = flat(number->text());
  // A missing or blank page range leaves pages unset.
  if (auto pages = element_flat(child_path(article, {"Pagination", "MedlinePgn"})); !pages.empty()) p.pages = pages;
  if (const Element* pmid = citation->child("PMID")) p.pmid = std::string(core::utf8::trim(pmid->text()));
  // Set alike for every PubMed record; nothing in the XML is consulted for it.
  p.work_type = "journal-article";
  p.sources = {Backend::PubMed};
  return p;
}

}  // namespace veltrani::tools::scholar
