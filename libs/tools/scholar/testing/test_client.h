// A scholarly client of the four services faked on loopback, without
// pacing and with short back-offs. For tests.
#pragma once

#include <chrono>
#include <memory>

#include "fakes/scholar_services.h"
#include "tools/scholar/client.h"

namespace veltrani::tools::scholar {

inline std::shared_ptr<ScholarClient> fake_services_client(const fakes::ScholarServices& services,
                                                           std::chrono::milliseconds timeout = net::kTimeout) {
  using fakes::ScholarService;
  using namespace std::chrono_literals;
  ScholarEndpoints endpoints{services.base(ScholarService::OpenAlex), services.base(ScholarService::SemanticScholar),
                             services.base(ScholarService::Crossref), services.base(ScholarService::PubMed)};
  net::Http http = net::client();
  http.timeout = timeout;
  return ScholarClient::create(std::move(endpoints), Pacing{0ms, 0ms, 0ms, 0ms}, RetryPolicy{1ms, 5s, 2},
                               std::move(http));
}

}  // namespace veltrani::tools::scholar
