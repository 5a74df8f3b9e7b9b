/*
 * Fetches a URL only after checking where its host leads, in three layers: request_for checks and
 * pins one hop, client_for pairs that request with a new client, and get_following_redirects
 * repeats both for each redirect. Refusals and errors rise through the layers as finished text.
 * Names are looked up by a Resolver, by default a shared one that calls getaddrinfo on the
 * blocking pool. The loop depends on the client handing back 3xx responses, since a redirect
 * followed inside the client would skip the check.
 */
#include "tools/web/guard.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/rt/blocking.h"

namespace veltrani::tools {
namespace {

class SystemResolver final : public Resolver {
 public:
  rt::Task<std::expected<std::vector<IpAddress>, std::string>> resolve(std::string host,
                                                                       std::uint16_t port) override {
    // Named, not temporaries: g++ 12 can destroy temporaries of a co_await
    // expression twice.
    auto job = [host = std::move(host), port]() { return lookup(host, port); };
    // getaddrinfo blocks, so it must not run on a thread that drives coroutines. The job owns its
    // host string and borrows nothing from this frame.
    auto task = rt::spawn_blocking(std::move(job));
    auto result = co_await std::move(task);
    co_return result;
  }

 private:
  static std::expected<std::vector<IpAddress>, std::string> lookup(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo may list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    std::string service = std::to_string(port);
    int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    if (rc != 0) {
      // For EAI_SYSTEM the real cause is in errno, which has to be read before another call
      // changes it.
      if (rc == EAI_SYSTEM) return std::unexpected(std::string(std::strerror(errno)));
      return std::unexpected(std::string(gai_strerror(rc)));
    }
    std::vector<IpAddress> out;
    for (addrinfo* p = res; p; p = p->ai_next) {
      if (p->ai_family == AF_INET) {
        auto* in = reinterpret_cast<const sockaddr_in*>(p->ai_addr);
        out.push_back(IpAddress::v4(ntohl(in->sin_addr.s_addr)));
      } else if (p->ai_family == AF_INET6) {
        auto* in6 = reinterpret_cast<const sockaddr_in6*>(p->ai_addr);
        Ipv6Bytes b;
        std::memcpy(b.bytes.data(), &in6->sin6_addr, 16);
        out.push_back(IpAddress::v6(b));
      }
    }
    freeaddrinfo(res);
    return out;
  }
};

// A Location value is used only when it is visible ASCII (and tabs).
bool usable_location(std::string_view v) {
  // An empty value passes. One byte out of range rejects the whole value, and the 3xx is then
  // returned as the final response.
  for (unsigned char c : v) {
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

}  // namespace

std::shared_ptr<Resolver> system_resolver() {
  // A function-local static is initialised once even when first calls race, so callers share one
  // resolver.
  static auto shared = std::make_shared<SystemResolver>();
  return shared;
}

// A null resolver is replaced by the system one, so request_for can use resolver_ without a check.
HostGuard::HostGuard(bool allow_loopback, std::shared_ptr<Resolver> resolver)
    : allow_loopback_(allow_loopback), resolver_(resolver ? std::move(resolver) : system_resolver()) {}

rt::Task<std::expected<http::Request, std::string>> HostGuard::request_for(const Url& url,
                                                                          std::chrono::milliseconds timeout) const {
  using Fail = std::unexpected<std::string>;
  http::Request request;
  request.url = url.href();
  // A proxy would make the connection itself, out of reach of the pinned addresses.
  request.use_proxy = false;
  request.total_timeout = timeout;
  // Connecting never gets more than the whole hop: a 10-second timeout gives 10 seconds, a
  // 60-second one gives 30.
  request.connect_timeout = std::min(timeout, std::chrono::milliseconds(30'000));

  const std::uint16_t port = url.port_or_default();
  if (url.host_kind() == HostKind::Ipv4 || url.host_kind() == HostKind::Ipv6) {
    IpAddress address = url.host_kind() == HostKind::Ipv4 ? IpAddress::v4(url.ipv4()) : IpAddress::v6(url.ipv6());
    if (auto label = guard::blocked_reason(address, allow_loopback_)) {
      co_return Fail(fmt::format("refusing to fetch {}: the host address {} is non-public ({})", url.href(),
                                 address.text(), *label));
    }
    // A literal is connected to as written; pin it too where the client can.
    if (url.host_kind() == HostKind::Ipv4) request.pin = http::Pin{url.host(), port, {address.text()}};
  } else {
    const std::string& host = url.host();
    auto lookup = resolver_->resolve(host, port);
    auto resolved = co_await std::move(lookup);
    if (!resolved) co_return Fail(fmt::format("could not resolve {}: {}", host, resolved.error()));
    // With an empty list the loop below would check nothing and leave a pin without addresses.
    if (resolved->empty()) co_return Fail(fmt::format("could not resolve {}: no addresses", host));
    http::Pin pin{host, port, {}};
    // One blocked address refuses the name, even if the others are public; the pin is stored only
    // after the whole list has passed.
    for (const auto& address : *resolved) {
      if (guard::blocked_reason(address, allow_loopback_)) {
        co_return Fail(fmt::format("refusing to fetch {}: {} resolves to a non-public address ({})", url.href(),
                                   host, address.text()));
      }
      pin.addresses.push_back(address.text());
    }
    request.pin = std::move(pin);
  }
  co_return request;
}

rt::Task<std::expected<HostGuard::Hop, std::string>> HostGuard::client_for(const Url& url,
                                                                          std::chrono::milliseconds timeout,
                                                                          const std::string& user_agent) const {
  using Fail = std::unexpected<std::string>;
  // The check comes first, so a refused URL never gets a client.
  auto guarding = request_for(url, timeout);
  auto request = co_await std::move(guarding);
  if (!request) co_return Fail(std::move(request.error()));

  http::ClientOptions options;
  options.user_agent = user_agent;
  auto client = http::Client::create(std::move(options));
  if (!client) co_return Fail(fmt::format("could not build HTTP client: {}", client.error().text));
  co_return Hop{std::move(*client), std::move(*request)};
}

rt::Task<std::expected<GuardedResponse, std::string>> HostGuard::get_following_redirects(
    Url url, std::chrono::milliseconds timeout, std::string user_agent, http::Headers headers,
    rt::CancellationToken cancel) const {
  using Fail = std::unexpected<std::string>;
  // Hop 0 is the original request, so up to 11 requests are sent and 10 redirects followed; an
  // eleventh redirect ends the loop.
  for (int hop = 0; hop <= kRedirectLimit; ++hop) {
    // Repeated on every pass, because a redirect can name any scheme.
    if (url.scheme() != "http" && url.scheme() != "https") {
      co_return Fail(fmt::format("unsupported URL scheme \"{}\" in redirect target {}", url.scheme(), url.href()));
    }
    if (!url.has_host()) co_return Fail(fmt::format("refusing to fetch {}: no host", url.href()));

    auto building = client_for(url, timeout, user_agent);
    auto built = co_await std::move(building);
    if (!built) co_return Fail(std::move(built.error()));
    // Copied rather than moved, as later hops send the same headers.
    built->request.headers = headers;

    auto sending = built->client.send(std::move(built->request), cancel);
    auto sent = co_await std::move(sending);
    if (!sent) co_return Fail(fmt::format("fetch failed for {}: {}", url.href(), sent.error().text));

    int status = sent->status();
    if (status >= 300 && status <= 399) {
      auto location = sent->headers().get("location");
      if (location && usable_location(*location)) {
        // Resolved against the URL of the current hop, so a relative "/doc" stays on the host that
        // sent it.
        auto next = Url::parse(*location, &url);
        if (!next) co_return Fail(fmt::format("invalid redirect target from {}: {}", url.href(), next.error()));
        url = std::move(*next);
        continue;  // the redirect's body is dropped unread with the response
      }
    }
    co_return GuardedResponse{std::move(url), std::move(*sent)};
  }
  // By now url holds the next target, which was not requested.
  co_return Fail(fmt::format("too many redirects (more than {}) fetching {}", kRedirectLimit, url.href()));
}

}  // namespace veltrani::tools
