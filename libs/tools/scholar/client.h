// ScholarClient: the one object through which every request to the four
// scholarly services goes. One per process, shared by every tool call and
// research job, so they all share each service's pacing and the response
// cache. Safe to use from any number of tasks at once.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "platform/rt/task.h"
#include "tools/scholar/backends.h"
#include "tools/scholar/net.h"
#include "tools/scholar/paper.h"

namespace veltrani::tools::scholar {

struct SearchResult {
  std::vector<Paper> papers;       // ranked, filtered, at most `limit`
  std::vector<std::string> notes;  // one per service that failed
  std::vector<Backend> consulted;  // the services whose answers were used
};

// A search in which no service answered: "{service}: {failure}" for each
// service asked, in the order asked.
using SearchFailure = std::vector<std::string>;

struct PaperLookup {
  Paper paper;
  std::vector<std::string> notes;  // at most one
};

// One paper from OpenAlex and Crossref's record of it, merged as a search
// merges them; an empty paper if the merge gives nothing.
Paper merge_one(Paper openalex, Paper crossref);

class ScholarClient : public std::enable_shared_from_this<ScholarClient> {
 public:
  // Never fails: an HTTP client that cannot be built shows as the failure
  // of each request.
  static std::shared_ptr<ScholarClient> create(ScholarEndpoints endpoints, Pacing pacing, RetryPolicy retry,
                                               net::Http http = net::client());
  // The public services with the live pacing and retry policy.
  static std::shared_ptr<ScholarClient> live();

  // The body of `url` from `service` (one of this client's four), or the
  // failure's text. Paced, retried and cached as net::get_text says.
  rt::Task<std::expected<std::string, std::string>> get(net::Service& service, std::string url);

  // OpenAlex, Semantic Scholar and (with `with_pubmed`) PubMed at once,
  // then Crossref when OpenAlex failed or the others cannot fill `limit`
  // accepted papers (never for open-access-only searches). A failing
  // service becomes a note; the search fails only when none answered.
  rt::Task<std::expected<SearchResult, SearchFailure>> search(SearchQuery query, bool with_pubmed);
  // One work by a normalised DOI: OpenAlex, completed from Crossref when its
  // record is thin (or it failed). Fails only when both failed.
  rt::Task<std::expected<PaperLookup, std::string>> paper(std::string doi);

  // The parts of a search, one service each.
  rt::Task<Parsed<std::vector<Paper>>> search_openalex(SearchQuery query);
  rt::Task<Parsed<std::vector<Paper>>> search_s2(SearchQuery query);
  rt::Task<Parsed<std::vector<Paper>>> search_crossref(SearchQuery query);
  rt::Task<Parsed<std::vector<Paper>>> search_pubmed(SearchQuery query);

  const ScholarEndpoints& endpoints() const { return endpoints_; }
  const RetryPolicy& retry() const { return retry_; }
  net::Service& openalex() { return openalex_; }
  net::Service& semantic_scholar() { return semantic_scholar_; }
  net::Service& crossref() { return crossref_; }
  net::Service& pubmed() { return pubmed_; }
  net::ResponseCache& cache() { return cache_; }

  // Public for make_shared; use create.
  struct Token {};
  ScholarClient(Token, ScholarEndpoints endpoints, Pacing pacing, RetryPolicy retry, net::Http http);

 private:
  ScholarEndpoints endpoints_;
  RetryPolicy retry_;
  net::Service openalex_;
  net::Service semantic_scholar_;
  net::Service crossref_;
  net::Service pubmed_;
  net::Http http_;
  net::ResponseCache cache_;
};

}  // namespace veltrani::tools::scholar
