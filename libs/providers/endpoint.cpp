/*
 * Decides whether a key may be sent to a URL. key_route judges the URL text without any lookup and
 * answers direct, refused or resolve first. For the last case resolve_private looks the name up
 * off the coroutine's thread and hands back the addresses only if is_private_address accepts each
 * of them. Both paths rest on the same two byte-range checks.
 */
#include "providers/endpoint.h"

#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <memory>

#include <boost/url/parse.hpp>

#include "platform/rt/blocking.h"
#include "platform/rt/race.h"

namespace veltrani::providers {
namespace {

// The mask keeps the upper four bits of the second byte, which covers 172.16 to 172.31: 31 & 0xF0
// is 16 and passes, 32 & 0xF0 is 32 and does not.
bool private_v4(const std::array<unsigned char, 4>& a) {
  return a[0] == 127 || a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168) ||
         (a[0] == 169 && a[1] == 254);
}

bool private_v6(const std::array<unsigned char, 16>& a) {
  static constexpr std::array<unsigned char, 16> kLoopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (a == kLoopback) return true;
  if ((a[0] & 0xFE) == 0xFC) return true;                 // unique local fc00::/7
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return true;  // link-local fe80::/10
  bool mapped = a[10] == 0xFF && a[11] == 0xFF;
  for (int i = 0; i < 10; ++i) mapped = mapped && a[i] == 0;
  return mapped && private_v4({a[12], a[13], a[14], a[15]});
}

std::string lower(std::string s) {
  // tolower is undefined for negative values, hence the cast before the call.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

struct Resolved {
  std::vector<std::string> addresses;
  bool failed = false;
};

// getaddrinfo blocks, so this must run on a blocking thread, as resolve_private arranges.
Resolved resolve(const std::string& host) {
  addrinfo hints{};
  // Asks for both IPv4 and IPv6, so that a public address of either family is seen by the check.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  Resolved out;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) {
    out.failed = true;
    return out;
  }
  // Taken only after success, when there is a list to free; it then covers every way out of the
  // loop.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(list, &freeaddrinfo);
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    char text[NI_MAXHOST];
    if (getnameinfo(ai->ai_addr, ai->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0) {
      out.addresses.emplace_back(text);
    }
  }
  return out;
}

}  // namespace

bool is_private_address(std::string_view numeric) {
  if (auto v4 = boost::urls::parse_ipv4_address(numeric)) return private_v4(v4->to_bytes());
  // Without a '%' find gives npos and substr keeps the whole text; "fe80::1%eth0" becomes
  // "fe80::1".
  std::string_view v6 = numeric.substr(0, numeric.find('%'));  // zone of a link-local address
  if (auto addr = boost::urls::parse_ipv6_address(v6)) return private_v6(addr->to_bytes());
  return false;
}

// A default KeyRoute is Refused, so each `return {}` below is a refusal, including for text that
// does not parse.
KeyRoute key_route(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return {};
  const auto scheme = parsed->scheme_id();
  if (scheme == boost::urls::scheme::https) return {KeyRoute::Kind::Direct};
  if (scheme != boost::urls::scheme::http) return {};
  const auto allowed = [](bool ok) { return KeyRoute{ok ? KeyRoute::Kind::Direct : KeyRoute::Kind::Refused}; };
  switch (parsed->host_type()) {
    case boost::urls::host_type::ipv4: return allowed(private_v4(parsed->host_ipv4_address().to_bytes()));
    case boost::urls::host_type::ipv6: return allowed(private_v6(parsed->host_ipv6_address().to_bytes()));
    case boost::urls::host_type::name: {
      std::string host = lower(parsed->encoded_host().decode());
      // "LOCALHOST." names the same host as "localhost", so the root dot goes before the
      // comparison.
      if (host.ends_with('.')) host.pop_back();
      if (host.empty()) return {};
      // The dot in the suffix matters: "a.localhost" matches, "notlocalhost" does not and has to
      // be resolved.
      if (host == "localhost" || host.ends_with(".localhost")) return {KeyRoute::Kind::Direct};
      const std::uint16_t port = parsed->has_port() ? parsed->port_number() : 80;
      return {KeyRoute::Kind::ResolveFirst, std::move(host), port};
    }
    default: return {};
  }
}

ProviderError plain_http_key_refused() {
  return ProviderError::other(
      "the API key is sent over plain http:// only to this computer or a private network address; use https:// "
      "for this endpoint");
}

rt::Task<std::expected<std::vector<std::string>, ProviderError>> resolve_private(std::string host,
                                                                                 rt::CancellationToken cancel) {
  // Built as named values first: g++ 12 mis-destroys temporaries created
  // inside a co_await expression.
  auto job = [host] { return resolve(host); };
  rt::Task<Resolved> lookup = rt::spawn_blocking(std::move(job));
  auto resolved = co_await rt::race(std::move(lookup), cancel);
  if (!resolved) co_return std::unexpected(ProviderError::aborted());
  if (resolved->failed || resolved->addresses.empty()) {
    co_return std::unexpected(ProviderError::other("request failed: could not connect to the server"));
  }
  for (const auto& address : resolved->addresses) {
    if (!is_private_address(address)) co_return std::unexpected(plain_http_key_refused());
  }
  co_return std::move(resolved->addresses);
}

}  // namespace veltrani::providers
