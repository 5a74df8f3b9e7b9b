// ScholarClient: the one object through which every request to the four
// scholarly services goes. One per process, shared by every tool call and
// research job, so they all share each service's pacing and the response
// cache. Safe to use from any number of tasks at once.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "platform/rt/task.h"
#include "tools/scholar/net.h"

namespace veltrani::tools::scholar {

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
