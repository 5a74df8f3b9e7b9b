/*
 * Builds the shared client and runs its single fetch path. The factories move the settings into
 * the constructor, and get hands the HTTP client, cache, retry policy and the caller's service to
 * net::get_text, then awaits the body. The client must be owned by a shared_ptr, because get calls
 * shared_from_this before it does anything else.
 */
#include "tools/scholar/client.h"

namespace veltrani::tools::scholar {

ScholarClient::ScholarClient(Token, ScholarEndpoints endpoints, Pacing pacing, RetryPolicy retry, net::Http http)
    : endpoints_(std::move(endpoints)),
      retry_(retry),
      openalex_("OpenAlex", pacing.openalex),
      semantic_scholar_("Semantic Scholar", pacing.semantic_scholar),
      crossref_("Crossref", pacing.crossref),
      pubmed_("PubMed", pacing.pubmed),
      http_(std::move(http)) {}

std::shared_ptr<ScholarClient> ScholarClient::create(ScholarEndpoints endpoints, Pacing pacing, RetryPolicy retry,
                                                     net::Http http) {
  return std::make_shared<ScholarClient>(Token{}, std::move(endpoints), pacing, retry, std::move(http));
}

std::shared_ptr<ScholarClient> ScholarClient::live() {
  return create(ScholarEndpoints::defaults(), Pacing::live(), RetryPolicy::live());
}

rt::Task<std::expected<std::string, std::string>> ScholarClient::get(net::Service& service, std::string url) {
  // The frame keeps the client alive for as long as the request runs.
  auto self = shared_from_this();
  auto fetching = net::get_text(self->http_, self->cache_, service, self->retry_, std::move(url));
  auto body = co_await std::move(fetching);
  // Only the message survives from here on, so callers cannot branch on the kind of failure.
  if (!body) co_return std::unexpected(body.error().message());
  co_return std::move(*body);
}

}  // namespace veltrani::tools::scholar
