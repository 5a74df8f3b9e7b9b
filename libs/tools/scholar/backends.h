// Request builders and response parsers of the four scholarly services:
// OpenAlex (search, one work by DOI), Semantic Scholar (search), Crossref
// (search, one work by DOI, JSON) and PubMed's E-utilities (a JSON id
// search, then an XML record fetch). Pure functions: a base URL and a
// request to a URL, a body to papers. Base URLs come from ScholarEndpoints.
//
// Query pairs are form-encoded in the order the services' documentation
// gives them. A DOI becomes path segments, each percent-encoded ("%", "?",
// "#" included) with "." and ".." segments dropped, so that no DOI can
// change which resource or query is asked for.
//
// Parsers are lenient: a record without a title is skipped, missing or
// mistyped fields stay empty; only a body that is not JSON (or lacks the
// list it must have) is an error.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "tools/citation/names.h"
#include "tools/scholar/paper.h"
#include "tools/web/url.h"
#include "tools/xml/xml.h"

namespace veltrani::tools::scholar {

// One scholarly search request.
struct SearchQuery {
  std::string text;  // trimmed, never empty when a search runs
  std::optional<std::int64_t> year_from;  // inclusive bounds
  std::optional<std::int64_t> year_to;
  bool open_access_only = false;
  std::uint32_t limit = 8;  // 1 to 20

  // Years within the bounds (a paper without a year only when there are
  // none); with open_access_only, marked open or with an open link.
  bool accepts(const Paper& paper) const;
};

using UrlOrError = std::expected<std::string, std::string>;
template <class T>
using Parsed = std::expected<T, std::string>;

// The base without its trailing "/"s, then `path`, as an absolute URL;
// "bad endpoint {base}: {reason}" otherwise.
std::expected<Url, std::string> parse_base(std::string_view base, std::string_view path);

// OpenAlex and Semantic Scholar.
inline constexpr std::string_view kOpenAlexSelect =
    "id,doi,title,publication_year,authorships,primary_location,best_oa_location,open_access,cited_by_count,"
    "abstract_inverted_index,referenced_works_count,type,biblio";
inline constexpr std::string_view kS2Fields =
    "title,authors,year,venue,externalIds,abstract,tldr,citationCount,openAccessPdf,journal,publicationTypes";

UrlOrError openalex_search_url(std::string_view base, const SearchQuery& query);
Parsed<std::vector<Paper>> parse_openalex_search(std::string_view body);
UrlOrError openalex_work_url(std::string_view base, std::string_view doi);
std::optional<Paper> parse_openalex_work(const core::Json& work);
// The abstract from OpenAlex's word -> positions index.
std::optional<std::string> reconstruct_abstract(const core::Json& index);

UrlOrError s2_search_url(std::string_view base, const SearchQuery& query);
Parsed<std::vector<Paper>> parse_s2_search(std::string_view body);
std::optional<Paper> parse_s2_paper(const core::Json& paper);

// Crossref and PubMed.
inline constexpr std::string_view kCrossrefSelect =
    "DOI,title,author,issued,published,container-title,abstract,is-referenced-by-count,references-count,type,"
    "publisher,publisher-location,volume,issue,page,ISBN,editor";
// PubMed Central article pages, the open copy of a PubMed record.
inline constexpr std::string_view kPmcBase = "https://pmc.ncbi.nlm.nih.gov";

UrlOrError crossref_search_url(std::string_view base, const SearchQuery& query);
Parsed<std::vector<Paper>> parse_crossref_search(std::string_view body);
UrlOrError crossref_work_url(std::string_view base, std::string_view doi);
Parsed<Paper> parse_crossref_work(std::string_view body);
std::optional<Paper> parse_crossref_item(const core::Json& item);
std::vector<citation::Name> crossref_names(const core::Json* list);

// JATS or other markup reduced to plain text, a leading "Abstract " dropped.
std::string markup_text(std::string_view text);
// The first non-blank text of an array member, trimmed.
std::optional<std::string> first_str(const core::Json& object, std::string_view key);
// White space collapsed to single spaces, ends trimmed.
std::string flat(std::string_view text);

UrlOrError pubmed_esearch_url(std::string_view base, const SearchQuery& query);
Parsed<std::vector<std::string>> parse_pubmed_esearch(std::string_view body);
UrlOrError pubmed_efetch_url(std::string_view base, const std::vector<std::string>& ids);
std::vector<Paper> parse_pubmed_efetch(std::string_view body);
std::optional<Paper> parse_pubmed_article(const xml::Element& article);
std::optional<std::int64_t> pubmed_year(const xml::Element& date);

}  // namespace veltrani::tools::scholar
