// Paper: one scholarly work as the services deliver it, and what is done
// with such records once the services have answered: merging the result
// lists of several services into one ranked list without duplicates,
// rendering a paper for the model, turning it into a citation Source, and
// the small normalisers the service parsers share. Pure; nothing fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "tools/citation/names.h"
#include "tools/citation/source.h"

namespace veltrani::tools::scholar {

// The service a record came from; merge takes their lists in this order.
enum class Backend : std::uint8_t { OpenAlex, SemanticScholar, PubMed, Crossref };

// "OpenAlex", "Semantic Scholar", "PubMed", "Crossref".
std::string_view display_name(Backend backend);
// How much a service's ranking counts: 1.0, 0.8, 0.8, 0.5.
double merge_weight(Backend backend);

// The PubMed article pages a citation links to when a paper has no DOI.
inline constexpr std::string_view kPubmedArticleBase = "https://pubmed.ncbi.nlm.nih.gov/";

struct Paper {
  std::optional<std::int64_t> year;
  std::optional<std::uint64_t> citations;   // citing works
  std::optional<std::uint64_t> references;  // cited works
  std::string title;
  std::vector<std::string> authors;       // display names, in order
  std::vector<citation::Name> names;      // structured, when the service gives them
  std::vector<citation::Name> editors;
  std::vector<Backend> sources;           // no repeats, in order of first appearance
  std::optional<std::string> venue;       // journal, proceedings or book
  std::optional<std::string> doi;         // as normalize_doi gives it
  std::optional<std::string> oa_pdf;
  std::optional<std::string> oa_url;
  std::optional<std::string> abstract_text;
  std::optional<std::string> tldr;
  std::optional<std::string> pmid;
  std::optional<std::string> work_type;   // the service's own type word
  std::optional<std::string> publisher;
  std::optional<std::string> place;
  std::optional<std::string> volume;
  std::optional<std::string> issue;
  std::optional<std::string> pages;
  std::optional<std::string> isbn;
  double score = 0.0;                     // set by merge
  std::optional<bool> is_oa;

  // The citation record: texts with white space collapsed, structured
  // names (else the display names read as names), pages as a full range,
  // the year as the date, a PubMed page as the URL when there is no DOI.
  citation::Source citation_source() const;

  bool operator==(const Paper&) const = default;
};

// The per-service lists (each in the service's ranking) merged: services
// in Backend order, duplicates (same DOI; else same normalised title and
// year) combined field by field, scored by service weight and rank plus a
// small citation bonus, sorted by score (stable, highest first).
std::vector<Paper> merge(std::vector<std::pair<Backend, std::vector<Paper>>> groups);

// The paper as the scholarly tools show it: title, authors, year, venue,
// doi (a link), oaPdf or oaUrl, citations, tldr, abstract (cut to
// `abstract_limit` characters), pmid, sources; absent parts left out.
core::Json render(const Paper& paper, std::size_t abstract_limit);
// render, then "type" (when known) and "citation" in `style`.
core::Json render_cited(const Paper& paper, std::size_t abstract_limit, citation::CitationStyle style);

// A DOI in canonical form (resolver link, "doi:" prefix dropped, ASCII
// lower case), or none when it is no DOI.
std::optional<std::string> normalize_doi(std::string_view text);
// The de-duplication form of a title: letters and digits lower-cased,
// everything else one space.
std::string normalize_title(std::string_view text);
// White space collapsed and cut to at most `limit` characters, at a word
// boundary in the second half when there is one, then "…".
std::string truncate_text(std::string_view text, std::size_t limit);
// "Ada Rivera, Ben Osei, Cy Lund et al.".
std::string format_authors(const std::vector<std::string>& authors);
// Whether a search query reads as biomedical (decides whether PubMed is
// asked).
bool reads_biomedical(std::string_view text);
// A service's publication type word as a citation kind.
citation::SourceKind work_kind(std::string_view type);

}  // namespace veltrani::tools::scholar
