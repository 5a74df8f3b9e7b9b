// HostGuard: one GET that follows redirects itself, hop by hop, and reaches
// only public Internet hosts. Before every hop it checks where the host
// leads (a literal address, or every address a name resolves to) and pins
// the connection to exactly the checked addresses, so a second lookup that
// could answer differently never happens. Each hop gets a fresh client and
// connection, proxies are ignored, and at most 10 redirects are followed.
//
// Every failure is a sentence the calling tool hands to the model as is.
// The guard holds no mutable state; one guard serves any number of
// concurrent requests.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "platform/http/client.h"
#include "platform/http/headers.h"
#include "platform/rt/cancellation.h"
#include "platform/rt/task.h"
#include "tools/web/address.h"
#include "tools/web/url.h"

namespace veltrani::tools {

// Where a host name leads. The system one asks getaddrinfo on the blocking
// pool; tests hand in fakes.
class Resolver {
 public:
  virtual ~Resolver() = default;
  // Addresses of host:port in the resolver's order, or the resolver's
  // error text.
  virtual rt::Task<std::expected<std::vector<IpAddress>, std::string>> resolve(std::string host,
                                                                               std::uint16_t port) = 0;
};

std::shared_ptr<Resolver> system_resolver();

// The final response of a guarded request: not a redirect, or a 3xx
// without a usable Location. The body is unread.
struct GuardedResponse {
  Url url;  // the request that produced it
  http::Response response;
};

class HostGuard {
 public:
  inline static constexpr int kRedirectLimit = 10;

  // `allow_loopback` lets direct loopback addresses through; it exists for
  // tests against loopback servers and is never taken from a setting.
  explicit HostGuard(bool allow_loopback = false, std::shared_ptr<Resolver> resolver = system_resolver());

  bool allow_loopback() const { return allow_loopback_; }

  // `timeout` bounds each hop from sending to the end of its body;
  // `headers` are sent in order on every hop.
  rt::Task<std::expected<GuardedResponse, std::string>> get_following_redirects(
      Url url, std::chrono::milliseconds timeout, std::string user_agent, http::Headers headers,
      rt::CancellationToken cancel) const;

  // One hop's request, bound to the addresses checked for the URL's host
  // and sent past any proxy, or the refusal. For callers that follow
  // redirects with a client of their own: the request may be sent by any
  // client, since a pinned request never reuses a connection.
  rt::Task<std::expected<http::Request, std::string>> request_for(const Url& url,
                                                                  std::chrono::milliseconds timeout) const;

  // One hop's client and request, bound to the addresses checked for the
  // URL's host.
  struct Hop {
    http::Client client;
    http::Request request;
  };
  rt::Task<std::expected<Hop, std::string>> client_for(const Url& url, std::chrono::milliseconds timeout,
                                                       const std::string& user_agent) const;

 private:
  bool allow_loopback_;
  std::shared_ptr<Resolver> resolver_;
};

namespace guard {

using ReadCapError = http::ReadCapError;

// The whole body, or TooLarge as soon as it passes `cap` bytes (exactly
// `cap` is accepted), or Stream with the client's error.
inline rt::Task<std::expected<std::string, ReadCapError>> read_capped(http::Response& response, std::size_t cap) {
  return http::read_capped(response, cap);
}

}  // namespace guard
}  // namespace veltrani::tools
