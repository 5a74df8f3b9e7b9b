// OpenAlex and Semantic Scholar: request builders and response parsers.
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

// Gives "2015-2020", "2015-" or "-2020". With neither bound it would be a bare "-", so the caller
// tests for that first.
std::string year_range(const SearchQuery& q) {
  return fmt::format("{}-{}", q.year_from ? std::to_string(*q.year_from) : std::string(),
                     q.year_to ? std::to_string(*q.year_to) : std::string());
}

// The empty check matters because all_of is true for an empty range.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Applies the query's limits to a parsed paper. Both year bounds are inclusive, and a paper
// without a year is refused as soon as either bound is set.
bool SearchQuery::accepts(const Paper& paper) const {
  if (paper.year) {
    if (year_from && *paper.year < *year_from) return false;
    if (year_to && *paper.year > *year_to) return false;
  } else if (year_from || year_to) {
    return false;
  }
  // One sign of open access is enough, so a paper marked false still passes if it has a PDF or a
  // link.
  if (open_access_only) return paper.is_oa.value_or(false) || paper.oa_pdf || paper.oa_url;
  return true;
}

std::expected<Url, std::string> parse_base(std::string_view base, std::string_view path) {
  std::string_view trimmed = base;
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  auto url = Url::parse(std::string(trimmed) + std::string(path));
  if (!url) return std::unexpected(fmt::format("bad endpoint {}: {}", base, url.error()));
  return url;
}

UrlOrError openalex_search_url(std::string_view base, const SearchQuery& q) {
  auto url = parse_base(base, "/works");
  if (!url) return std::unexpected(url.error());
  std::vector<std::pair<std::string_view, std::string>> pairs = {
      {"search", q.text}, {"per-page", std::to_string(q.limit)}, {"select", std::string(kOpenAlexSelect)}};
  std::vector<std::string> filters;
  // Whole years become dates: 2015 to 2020 gives
  // from_publication_date:2015-01-01,to_publication_date:2020-12-31.
  if (q.year_from) filters.push_back(fmt::format("from_publication_date:{}-01-01", *q.year_from));
  if (q.year_to) filters.push_back(fmt::format("to_publication_date:{}-12-31", *q.year_to));
  if (q.open_access_only) filters.emplace_back("is_oa:true");
  // All conditions share one filter parameter, separated by commas, and the parameter is left out
  // when there are none.
  if (!filters.empty()) pairs.emplace_back("filter", fmt::format("{}", fmt::join(filters, ",")));
  detail::add_pairs(*url, pairs);
  return url->href();
}

UrlOrError openalex_work_url(std::string_view base, std::string_view doi) {
  auto url = parse_base(base, "");
  if (!url) return std::unexpected(url.error());
  std::vector<std::string> pieces = detail::doi_pieces(doi);
  // Needs at least one piece from doi_pieces, since front() of an empty vector is undefined. The
  // prefix goes on before "works" is inserted, while the DOI is still at the front.
  pieces.front() = "doi:" + pieces.front();
  pieces.insert(pieces.begin(), "works");
  if (!detail::add_segments(*url, pieces)) return std::unexpected(fmt::format("bad endpoint {}", base));
  detail::add_pairs(*url, {{"select", std::string(kOpenAlexSelect)}});
  return url->href();
}

Parsed<std::vector<Paper>> parse_openalex_search(std::string_view body) {
  auto json = parse_body(body);
  if (!json) return std::unexpected(json.error());
  const Json* results = member(&*json, "results");
  // A missing list is an error here, while parse_s2_search treats a missing "data" as no hits.
  if (results == nullptr || !results->is_array()) return std::unexpected("response had no results list");
  std::vector<Paper> papers;
  for (const Json& work : *results) {
    // An entry without a title is dropped and the rest of the list is kept.
    if (auto p = parse_openalex_work(work)) papers.push_back(std::move(*p));
  }
  return papers;
}

std::optional<Paper> parse_openalex_work(const Json& work) {
  Paper p;
  auto title = detail::text(member(&work, "title"));
  if (!title) title = detail::text(member(&work, "display_name"));
  if (!title) return std::nullopt;
  p.title = std::move(*title);
  p.work_type = detail::text(member(&work, "type"));
  // May be null and is passed on unchecked, as biblio is below, so member and path have to accept
  // a null pointer.
  const Json* location = member(&work, "primary_location");
  // Chapters prefer the raw source name; the source's display name is used for other types, or
  // when the raw name is absent.
  if (p.work_type == "book-chapter") p.venue = detail::text(member(location, "raw_source_name"));
  if (!p.venue) p.venue = detail::text(path(location, {"source", "display_name"}));
  if (const Json* authorships = member(&work, "authorships"); authorships && authorships->is_array()) {
    for (const Json& a : *authorships) {
      if (auto name = detail::text(path(&a, {"author", "display_name"}))) p.authors.push_back(std::move(*name));
    }
  }
  p.year = detail::i64(member(&work, "publication_year"));
  p.publisher = detail::text(path(location, {"source", "host_organization_name"}));
  const Json* biblio = member(&work, "biblio");
  p.volume = detail::text(member(biblio, "volume"));
  p.issue = detail::text(member(biblio, "issue"));
  auto first = detail::text(member(biblio, "first_page"));
  auto last = detail::text(member(biblio, "last_page"));
  // Pages 12 and 19 give "12-19", 12 and 12 give "12", and a last page without a first is ignored.
  if (first) p.pages = last && *last != *first ? *first + "-" + *last : *first;
  if (auto doi = detail::text(member(&work, "doi"))) p.doi = normalize_doi(*doi);
  p.oa_pdf = detail::text(path(&work, {"best_oa_location", "pdf_url"}));
  p.oa_url = detail::text(path(&work, {"open_access", "oa_url"}));
  p.is_oa = detail::boolean(path(&work, {"open_access", "is_oa"}));
  if (const Json* index = member(&work, "abstract_inverted_index")) p.abstract_text = reconstruct_abstract(*index);
  p.citations = detail::u64(member(&work, "cited_by_count"));
  p.references = detail::u64(member(&work, "referenced_works_count"));
  p.sources = {Backend::OpenAlex};
  return p;
}

// Rebuilds running text from a map of words to their positions: {"the":[0,2],"cat":[1]} becomes
// "the cat the". Gaps between positions are closed up with one space.
std::optional<std::string> reconstruct_abstract(const Json& index) {
  if (!index.is_object()) return std::nullopt;
  // Positions beyond this are dropped. As each position yields at most one word, it also limits
  // the abstract to 10,000 words.
  constexpr std::uint64_t kMaxPosition = 9999;
  // Points at the keys inside index instead of copying them, so index must stay unchanged until
  // the text is built.
  std::vector<std::pair<std::uint64_t, const std::string*>> words;
  for (auto it = index.begin(); it != index.end(); ++it) {
    if (!it.value().is_array()) continue;
    for (const Json& position : it.value()) {
      auto at = detail::u64(&position);
      if (at && *at <= kMaxPosition) words.emplace_back(*at, &it.key());
    }
  }
  if (words.empty()) return std::nullopt;
  // Stable, so words claiming the same position keep the order they were listed in, and the loop
  // below can keep the first.
  std::stable_sort(words.begin(), words.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0 && words[i].first == words[i - 1].first) continue;  // the first word listed at a position
    if (!out.empty()) out += ' ';
    out += *words[i].second;
  }
  return out;
}

UrlOrError s2_search_url(std::string_view base, const SearchQuery& q) {
  auto url = parse_base(base, "/graph/v1/paper/search");
  if (!url) return std::unexpected(url.error());
  std::vector<std::pair<std::string_view, std::string>> pairs = {
      {"query", q.text}, {"limit", std::to_string(q.limit)}, {"fields", std::string(kS2Fields)}};
  if (q.year_from || q.year_to) pairs.emplace_back("year", year_range(q));
  detail::add_pairs(*url, pairs);
  std::string href = url->href();
  // Added by hand because it is a bare flag without a value. The pairs above have already started
  // the query string, so "&" is the right separator.
  if (q.open_access_only) href += "&openAccessPdf";
  return href;
}

Parsed<std::vector<Paper>> parse_s2_search(std::string_view body) {
  auto json = parse_body(body);
  if (!json) return std::unexpected(json.error());
  std::vector<Paper> papers;
  const Json* data = member(&*json, "data");
  if (data == nullptr || !data->is_array()) return papers;
  for (const Json& item : *data) {
    if (auto p = parse_s2_paper(item)) papers.push_back(std::move(*p));
  }
  return papers;
}

std::optional<Paper> parse_s2_paper(const Json& item) {
  Paper p;
  auto title = detail::text(member(&item, "title"));
  if (!title) return std::nullopt;
  p.title = std::move(*title);
  p.oa_pdf = detail::text(path(&item, {"openAccessPdf", "url"}));
  // Left unset without a PDF, since its absence does not show that the paper is closed.
  if (p.oa_pdf) p.is_oa = true;
  if (const Json* types = member(&item, "publicationTypes"); types && types->is_array()) {
    // The most specific type wins whatever the order: "Book" with "BookSection" gives
    // book-section, and other strings alone give article. Entries that are not strings are
    // ignored, so an empty list leaves the type unset.
    bool any = false, book = false, section = false;
    for (const Json& t : *types) {
      if (!t.is_string()) continue;
      any = true;
      book = book || t == "Book";
      section = section || t == "BookSection";
    }
    if (section) {
      p.work_type = "book-section";
    } else if (book) {
      p.work_type = "book";
    } else if (any) {
      p.work_type = "article";
    }
  }
  if (auto volume = detail::text(path(&item, {"journal", "volume"}))) {
    auto words = unicode::split_white_space(*volume);
    // A volume of "12 3" is split into volume 12 and issue 3. Anything else, such as "Suppl 3", is
    // kept whole as the volume.
    if (words.size() == 2 && all_digits(words[0]) && all_digits(words[1])) {
      p.volume = std::string(words[0]);
      p.issue = std::string(words[1]);
    } else {
      p.volume = std::move(volume);
    }
  }
  if (auto pages = detail::text(path(&item, {"journal", "pages"}))) {
    std::string joined;
    // Drops all white space, so "101 - 110" becomes "101-110".
    for (std::string_view w : unicode::split_white_space(*pages)) joined.append(w);
    p.pages = std::move(joined);
  }
  if (const Json* authors = member(&item, "authors"); authors && authors->is_array()) {
    for (const Json& a : *authors) {
      if (auto name = detail::text(member(&a, "name"))) p.authors.push_back(std::move(*name));
    }
  }
  p.year = detail::i64(member(&item, "year"));
  p.venue = detail::text(member(&item, "venue"));
  if (auto doi = detail::text(path(&item, {"externalIds", "DOI"}))) p.doi = normalize_doi(*doi);
  p.abstract_text = detail::text(member(&item, "abstract"));
  p.tldr = detail::text(path(&item, {"tldr", "text"}));
  p.citations = detail::u64(member(&item, "citationCount"));
  p.pmid = detail::text(path(&item, {"externalIds", "PubMed"}));
  p.sources = {Backend::SemanticScholar};
  return p;
}

}  // namespace veltrani::tools::scholar
