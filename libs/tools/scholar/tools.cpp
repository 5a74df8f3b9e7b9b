/*
 * Exposes the scholarly client as two tools, one that searches by topic and one that looks up a
 * DOI. Each reads loosely typed JSON arguments, turns bad input into an error outcome before any
 * request goes out, awaits the client and renders the papers with a formatted citation. The papers
 * returned are also recorded in an optional sink, which can be shared between tools and so guards
 * its list with a mutex. Style and sink are set by chained calls that consume the tool, before it
 * is used.
 */
#include "tools/scholar/tools.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "core/utf8.h"
#include "tools/framework/registry.h"
#include "tools/scholar/fields.h"

namespace veltrani::tools::scholar {
namespace {

// The search may render many records in one answer and the lookup just one, hence the two limits.
constexpr std::size_t kSearchAbstractLimit = 600;
constexpr std::size_t kPaperAbstractLimit = 4000;
// The input schema of the search states 8 and 20 as literals of its own, so a change here or to
// kMaxLimit has to be made there too.
constexpr std::uint32_t kDefaultLimit = 8;
constexpr std::uint32_t kMaxLimit = 20;

// A source is a function that is called on every execution, so the style may differ from one call
// to the next without a new tool.
CitationStyleSource default_style() {
  return [] { return citation::CitationStyle(); };
}

// A missing key gives nullopt, which the query takes as no bound.
std::optional<std::int64_t> integer_arg(const Json& args, const char* key) {
  auto it = args.find(key);
  return it == args.end() ? std::nullopt : detail::i64(&*it);
}

Json string_list(const std::vector<std::string>& texts) {
  Json out = Json::array();
  for (const auto& t : texts) out.push_back(t);
  return out;
}

}  // namespace

// Keeps one source per key. A source recorded again replaces the earlier one in its old place, so
// the order of first appearance stays: A, B, then a newer A leaves A, B with the new A. The lock
// covers the whole batch, so a reader sees all of it or nothing.
void SourceSink::record(std::vector<citation::Source> sources) {
  std::lock_guard lock(mutex_);
  for (auto& source : sources) {
    // Taken before the source is moved from.
    const std::string key = source.key();
    auto same = std::find_if(sources_.begin(), sources_.end(), [&](const citation::Source& s) { return s.key() == key; });
    if (same != sources_.end()) {
      *same = std::move(source);
    } else {
      sources_.push_back(std::move(source));
    }
  }
}

// Returns a copy made under the lock, so the caller can go through it while other calls record.
std::vector<citation::Source> SourceSink::sources() const {
  std::lock_guard lock(mutex_);
  return sources_;
}

// A null sink means that nothing is recorded.
void record_sources(const std::shared_ptr<SourceSink>& sink, const std::vector<Paper>& papers) {
  if (!sink) return;
  std::vector<citation::Source> sources;
  sources.reserve(papers.size());
  for (const Paper& p : papers) sources.push_back(p.citation_source());
  sink->record(std::move(sources));
}

// Reports no errors itself: arguments that are missing or, for the text and the flag, of the wrong
// type leave the defaults. An empty text is left for the caller to refuse, as execute does.
SearchQuery search_query_from_args(const core::Json& args) {
  SearchQuery q;
  if (!args.is_object()) {
    q.limit = kDefaultLimit;
    return q;
  }
  if (auto it = args.find("query"); it != args.end() && it->is_string()) {
    q.text = std::string(core::utf8::trim(it->get_ref<const std::string&>()));
  }
  q.year_from = integer_arg(args, "yearFrom");
  q.year_to = integer_arg(args, "yearTo");
  if (auto it = args.find("openAccessOnly"); it != args.end() && it->is_boolean()) q.open_access_only = it->get<bool>();
  std::uint64_t limit = kDefaultLimit;
  if (auto it = args.find("limit"); it != args.end()) limit = detail::u64(&*it).value_or(kDefaultLimit);
  // The schema's bounds are enforced here as well: 0 becomes 1, 50 becomes 20, and a missing limit
  // is 8. The clamp runs in 64 bits, before the cast, so a huge number cannot wrap into a small
  // one.
  q.limit = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(limit, 1, kMaxLimit));
  return q;
}

std::string doi_host() {
  std::string_view host = citation::kDoiResolver;
  host.remove_prefix(host.find("//") + 2);
  while (host.ends_with('/')) host.remove_suffix(1);
  return std::string(host);
}

ScholarSearchTool::ScholarSearchTool(std::shared_ptr<ScholarClient> client)
    : client_(std::move(client)), citation_style_(default_style()) {}

// Callable on an rvalue only, since it moves the whole tool into its result; the object it was
// called on is not to be used afterwards.
ScholarSearchTool ScholarSearchTool::with_discipline(std::optional<std::string> discipline) && {
  discipline_ = std::move(discipline);
  return std::move(*this);
}

ScholarSearchTool ScholarSearchTool::with_citation_style(CitationStyleSource style) && {
  citation_style_ = std::move(style);
  return std::move(*this);
}

ScholarSearchTool ScholarSearchTool::with_source_sink(std::shared_ptr<SourceSink> sink) && {
  source_sink_ = std::move(sink);
  return std::move(*this);
}

// The names of fields and of other tools in this text are what a caller goes by, so renaming one
// of them means changing it here.
std::string ScholarSearchTool::description() const {
  return "Search peer-reviewed literature (OpenAlex, Semantic Scholar, Crossref; PubMed for biomedical topics). "
         "Returns compact records: title, authors, year, venue, DOI link, open-access PDF link when one exists, a "
         "short abstract, and `citation` \u2014 the reference already formatted in the learner's citation style. "
         "Prefer it over web_search whenever a claim needs primary literature. Cite papers by their DOI link, list "
         "them by their `citation` string exactly as given, and cite ONLY papers this tool returned \u2014 never a "
         "citation recalled from memory or pieced together. scholar_paper gives one DOI's fuller abstract; "
         "web_fetch_pdf reads an oaPdf.";
}

// The property names must stay those that search_query_from_args looks up; a name changed on one
// side only would be ignored without an error.
Json ScholarSearchTool::input_schema() const {
  return registry::object_schema({
      {"query", Json{{"type", "string"}, {"description", "Topic or claim to find papers on."}}, true},
      {"yearFrom", Json{{"type", "integer"}, {"description", "Earliest publication year."}}, false},
      {"yearTo", Json{{"type", "integer"}, {"description", "Latest publication year."}}, false},
      {"openAccessOnly", Json{{"type", "boolean"}, {"description", "Only papers with a free full text."}}, false},
      {"limit",
       Json{{"type", "integer"}, {"minimum", 1}, {"maximum", 20}, {"description", "Results wanted (default 8)."}},
       false},
  });
}

rt::Task<ToolOutcome> ScholarSearchTool::execute(Json args, ToolContext) {
  // Taken by value: an abandoned call must not refer to the tool.
  auto client = client_;
  auto style_of = citation_style_;
  auto sink = source_sink_;
  const SearchQuery query = search_query_from_args(args);
  if (query.text.empty()) co_return ToolOutcome::error("scholar_search needs a non-empty query.");
  if (query.year_from && query.year_to && *query.year_from > *query.year_to) {
    co_return ToolOutcome::error(
        fmt::format("scholar_search: yearFrom {} is after yearTo {}.", *query.year_from, *query.year_to));
  }
  // Worked out before the first co_await, so the tool's discipline is not read once the call has
  // been suspended. An unset discipline equals neither name, and the query's text then decides
  // alone.
  const bool pubmed =
      discipline_ == "biology" || discipline_ == "microbiology" || reads_biomedical(query.text);

  auto searching = client->search(query, pubmed);
  auto found = co_await std::move(searching);
  // Reached only when no service answered; a partial failure comes back as a success with notes.
  if (!found) {
    co_return ToolOutcome::error(fmt::format(
        "scholar_search failed: every scholarly source failed \u2014 {}. Try again later, or fall back to "
        "web_search and say the literature search was unavailable.",
        fmt::join(found.error(), "; ")));
  }
  SearchResult& result = *found;
  // No match is still a successful call. The advice is added to the notes, after those on
  // unavailable services.
  if (result.papers.empty()) {
    result.notes.emplace_back(
        "No papers matched. Broaden the query or relax the year/open-access filters; do not cite anything for this "
        "claim from memory.");
  }
  // Asked for once per call, so that all records and the style named in the details agree.
  const citation::CitationStyle style = style_of();
  // Takes the papers after filtering and cutting, so the sink holds just what this answer shows.
  record_sources(sink, result.papers);

  Json rendered = Json::array();
  for (const Paper& p : result.papers) rendered.push_back(render_cited(p, kSearchAbstractLimit, style));
  Json content = Json::object();
  content["results"] = std::move(rendered);
  // The key is left out when there is nothing to say, rather than sent as an empty list.
  if (!result.notes.empty()) content["notes"] = string_list(result.notes);

  Json consulted = Json::array();
  for (Backend b : result.consulted) consulted.push_back(std::string(display_name(b)));
  Json details = Json::object();
  details["count"] = result.papers.size();
  details["consulted"] = std::move(consulted);
  details["pubmed"] = pubmed;
  details["citationStyle"] = std::string(style.id());
  co_return ToolOutcome::json(std::move(content)).with_details(std::move(details));
}

ScholarPaperTool::ScholarPaperTool(std::shared_ptr<ScholarClient> client)
    : client_(std::move(client)), citation_style_(default_style()) {}

ScholarPaperTool ScholarPaperTool::with_citation_style(CitationStyleSource style) && {
  citation_style_ = std::move(style);
  return std::move(*this);
}

ScholarPaperTool ScholarPaperTool::with_source_sink(std::shared_ptr<SourceSink> sink) && {
  source_sink_ = std::move(sink);
  return std::move(*this);
}

std::string ScholarPaperTool::description() const {
  return "Look up one paper by DOI: its fuller abstract, reference and citation counts, venue, publication "
         "details, an open-access PDF link when one exists, and `citation` (the reference in the learner's "
         "citation style \u2014 use it verbatim). Use it on DOIs scholar_search returned. To read the paper itself, "
         "pass its oaPdf link to web_fetch_pdf.";
}

// The host in the text is derived from the resolver constant, so it follows a change of that
// constant.
Json ScholarPaperTool::input_schema() const {
  return registry::object_schema({
      {"doi",
       Json{{"type", "string"}, {"description", "The DOI, bare (10.\u2026) or as a " + doi_host() + " link."}},
       true},
  });
}

rt::Task<ToolOutcome> ScholarPaperTool::execute(Json args, ToolContext) {
  auto client = client_;
  auto style_of = citation_style_;
  auto sink = source_sink_;
  // Stays empty when the argument is missing or not a string, so such input takes the same path
  // through normalize_doi as a malformed DOI.
  std::string raw;
  if (auto it = args.find("doi"); args.is_object() && it != args.end() && it->is_string()) {
    raw = it->get<std::string>();
  }
  const auto doi = normalize_doi(raw);
  if (!doi) {
    co_return ToolOutcome::error(fmt::format("scholar_paper: {} is not a DOI (expected 10.xxxx/\u2026 or a {} link).",
                                             core::utf8::debug_quoted(raw), doi_host()));
  }
  // From here on the normalized DOI is used, in the request, the error text and the details, not
  // the form the caller typed.
  auto looking_up = client->paper(*doi);
  auto found = co_await std::move(looking_up);
  if (!found) co_return ToolOutcome::error(fmt::format("scholar_paper failed for {}: {}", *doi, found.error()));
  // A reference into found, which lives in the coroutine's frame until the outcome is returned.
  const Paper& paper = found->paper;
  const citation::CitationStyle style = style_of();
  record_sources(sink, {paper});

  Json content = render_cited(paper, kPaperAbstractLimit, style);
  // These fields go on top of what the search's records have. One that the record lacks is left
  // out, not written as null.
  if (paper.references) content["references"] = *paper.references;
  if (paper.publisher) content["publisher"] = *paper.publisher;
  if (paper.volume) content["volume"] = *paper.volume;
  if (paper.issue) content["issue"] = *paper.issue;
  if (paper.pages) content["pages"] = *paper.pages;
  if (paper.isbn) content["isbn"] = *paper.isbn;
  if (!found->notes.empty()) content["notes"] = string_list(found->notes);
  Json details = Json::object();
  details["doi"] = *doi;
  details["citationStyle"] = std::string(style.id());
  co_return ToolOutcome::json(std::move(content)).with_details(std::move(details));
}

}  // namespace veltrani::tools::scholar
