/*
 * Turns a host text into addresses, decides whether they may be served without TLS, and builds the
 * URL to show. resolve strips the text and takes it as a literal or looks it up; evaluate then
 * judges each address, using covered_addresses to widen an unspecified one to the machine's
 * interfaces. The caller passes the interface list in, and a list without a value means that the
 * system could not name them. That case counts against plain HTTP, never for it.
 */
#include "api/remote/policy.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "core/utf8.h"
#include "platform/rt/blocking.h"
#include "tools/web/url.h"

namespace veltrani::api {

namespace {

bool is_v4_mapped(const IpAddress& ip) {
  if (!ip.v6) return false;
  for (int i = 0; i < 10; ++i) {
    if (ip.bytes[i] != 0) return false;
  }
  return ip.bytes[10] == 0xff && ip.bytes[11] == 0xff;
}

// Reads four bytes in network order, so it serves a plain IPv4 address and the tail of a mapped
// one alike. The second-byte bounds are inclusive: 172.16 to 172.31 and 100.64 to 100.127.
bool is_private_v4(const std::uint8_t* b) {
  return b[0] == 10 || b[0] == 127 || (b[0] == 100 && b[1] >= 64 && b[1] <= 127) || (b[0] == 169 && b[1] == 254) ||
         (b[0] == 172 && b[1] >= 16 && b[1] <= 31) || (b[0] == 192 && b[1] == 168);
}

bool is_loopback(const IpAddress& ip) {
  if (!ip.v6) return ip.bytes[0] == 127;
  for (int i = 0; i < 15; ++i) {
    if (ip.bytes[i] != 0) return false;
  }
  return ip.bytes[15] == 1;
}

// Callers pass only AF_INET or AF_INET6, so whatever is not the first is read as the second. The
// bytes are copied in network order, and an IPv6 scope is dropped.
IpAddress from_sockaddr(const sockaddr* sa) {
  IpAddress ip;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    std::memcpy(ip.bytes.data(), &in->sin_addr, 4);
  } else {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ip.v6 = true;
    std::memcpy(ip.bytes.data(), &in6->sin6_addr, 16);
  }
  return ip;
}

// Keeps the host as the caller gave it, spaces and brackets included, because the message quotes
// it.
PolicyError unresolvable(std::string_view host) { return {PolicyError::Kind::Unresolvable, std::string(host)}; }

}  // namespace

IpAddress IpAddress::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  IpAddress ip;
  ip.bytes[0] = a;
  ip.bytes[1] = b;
  ip.bytes[2] = c;
  ip.bytes[3] = d;
  return ip;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  // inet_pton needs a terminated string, which a view does not promise.
  std::string s(text);
  IpAddress ip;
  if (::inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) return ip;
  ip.v6 = true;
  if (::inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) return ip;
  return std::nullopt;
}

bool IpAddress::is_unspecified() const {
  std::size_t n = v6 ? 16 : 4;
  for (std::size_t i = 0; i < n; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

std::string IpAddress::to_string() const {
  if (!v6) return fmt::format("{}.{}.{}.{}", bytes[0], bytes[1], bytes[2], bytes[3]);
  tools::Ipv6Bytes raw;
  std::copy(bytes.begin(), bytes.end(), raw.bytes.begin());
  return tools::format_ipv6(raw, true);
}

std::string SocketAddress::to_string() const { return policy::bracket(ip) + ":" + std::to_string(port); }

std::string PolicyError::message() const {
  if (kind == Kind::Unresolvable) return "could not resolve the host " + core::utf8::debug_quoted(text);
  return "refusing to serve plain HTTP on " + text +
         ": it is not a private address. Plain HTTP is allowed only on private networks (LAN, Tailscale, "
         "localhost); give --tls-cert and --tls-key to serve HTTPS on a public address";
}

namespace policy {

bool is_private(const IpAddress& ip) {
  if (!ip.v6) return is_private_v4(ip.bytes.data());
  if (is_v4_mapped(ip)) return is_private_v4(ip.bytes.data() + 12);
  if (ip.bytes[0] == 0xfc || ip.bytes[0] == 0xfd) return true;
  if (is_loopback(ip)) return true;
  // The mask keeps the top two bits of the second byte, so fe80 to febf pass (bf & c0 = 80) and
  // fec0 does not (c0 & c0 = c0).
  return ip.bytes[0] == 0xfe && (ip.bytes[1] & 0xc0) == 0x80;
}

// The result points into the argument, which must outlive it. Brackets are removed in any number
// and need not pair up, and white space inside them stays.
std::string_view strip_host(std::string_view host) {
  host = core::utf8::trim(host);
  while (host.starts_with('[')) host.remove_prefix(1);
  while (host.ends_with(']')) host.remove_suffix(1);
  return host;
}

std::expected<std::vector<SocketAddress>, PolicyError> resolve_blocking(std::string_view host, std::uint16_t port) {
  std::string_view bare = strip_host(host);
  if (auto ip = IpAddress::parse(bare)) return std::vector<SocketAddress>{{*ip, port}};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string name(bare);
  // A zero byte would end the C string early, and a different, shorter name would be looked up.
  if (name.find('\0') != std::string::npos || ::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) {
    return std::unexpected(unresolvable(host));
  }
  std::vector<SocketAddress> out;
  for (addrinfo* a = found; a; a = a->ai_next) {
    if (a->ai_family == AF_INET || a->ai_family == AF_INET6) out.push_back({from_sockaddr(a->ai_addr), port});
  }
  ::freeaddrinfo(found);
  // A success therefore holds at least one address.
  if (out.empty()) return std::unexpected(unresolvable(host));
  return out;
}

rt::Task<std::expected<std::vector<SocketAddress>, PolicyError>> resolve(std::string host, std::uint16_t port) {
  // The closure owns the host text, so the view given to resolve_blocking stays valid while it
  // runs on another thread.
  auto lookup = [host = std::move(host), port] { return resolve_blocking(host, port); };
  co_return co_await rt::spawn_blocking(std::move(lookup));
}

InterfaceList local_interfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::vector<IpAddress> out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // getifaddrs also lists entries without an address, and ones of other families, which are
    // skipped below.
    if (!i->ifa_addr) continue;
    if (i->ifa_addr->sa_family == AF_INET || i->ifa_addr->sa_family == AF_INET6) out.push_back(from_sockaddr(i->ifa_addr));
  }
  ::freeifaddrs(list);
  return out;
}

std::optional<std::vector<IpAddress>> covered_addresses(const IpAddress& bind, const InterfaceList& interfaces) {
  if (!bind.is_unspecified()) return std::vector<IpAddress>{bind};
  if (!interfaces) return std::nullopt;
  std::vector<IpAddress> out;
  for (const auto& ip : *interfaces) {
    // A "::" bind is taken to answer on IPv4 as well, so it covers both families.
    if (bind.v6 || !ip.v6) out.push_back(ip);
  }
  // An empty answer is reported as unknown; otherwise evaluate would find nothing to object to and
  // allow the bind.
  if (out.empty()) return std::nullopt;
  return out;
}

std::expected<bool, PolicyError> evaluate(const std::vector<SocketAddress>& addresses, const InterfaceList& interfaces,
                                          bool tls) {
  // An empty list is not private: without TLS it is refused as "an unknown address".
  bool private_only = !addresses.empty();
  std::optional<std::string> offender;
  // Each offender clears the flag, but only the first one is named in the error.
  auto record = [&](std::string text) {
    private_only = false;
    if (!offender) offender = std::move(text);
  };
  for (const auto& address : addresses) {
    const IpAddress& ip = address.ip;
    std::string bind_text = ip.v6 ? "::" : "0.0.0.0";
    if (ip.is_unspecified()) {
      auto covered = covered_addresses(ip, interfaces);
      if (!covered) {
        record(bind_text + " (interfaces unknown)");
        continue;
      }
      for (const auto& c : *covered) {
        if (!is_private(c)) {
          record(bind_text + " (interface " + c.to_string() + ")");
          break;
        }
      }
    } else if (!is_private(ip)) {
      record(ip.to_string());
    }
  }
  // With TLS a public address is no error, and false then just says that not every address is
  // private.
  if (tls || private_only) return private_only;
  return std::unexpected(PolicyError{PolicyError::Kind::NotPrivate, offender.value_or("an unknown address")});
}

std::string bracket(const IpAddress& ip) {
  if (!ip.v6) return ip.to_string();
  // Appended piece by piece: g++ 12 warns falsely (-Wrestrict) on "[" + text.
  std::string out = "[";
  out += ip.to_string();
  out += ']';
  return out;
}

std::optional<IpAddress> pick_interface(bool bind_is_v6, const InterfaceList& interfaces) {
  if (!interfaces) return std::nullopt;
  auto candidate = [&](const IpAddress& ip) { return bind_is_v6 || !ip.v6; };
  for (const auto& ip : *interfaces) {
    if (candidate(ip) && !ip.v6 && ip.bytes[0] == 100 && ip.bytes[1] >= 64 && ip.bytes[1] <= 127) return ip;
  }
  for (const auto& ip : *interfaces) {
    if (candidate(ip) && !ip.v6 && is_private(ip) && ip.bytes[0] != 127) return ip;
  }
  // Public addresses and, for an IPv6 bind, IPv6 ones such as fe80::1 can only be picked here.
  for (const auto& ip : *interfaces) {
    if (candidate(ip) && !is_loopback(ip)) return ip;
  }
  return std::nullopt;
}

std::string display_url(std::string_view requested_host, const SocketAddress& bound, bool tls,
                        const InterfaceList& interfaces) {
  std::string scheme = tls ? "https" : "http";
  std::string_view host = strip_host(requested_host);
  std::string part;
  if (!host.empty() && !IpAddress::parse(host)) {
    part = std::string(host);
  } else if (!bound.ip.is_unspecified()) {
    part = bracket(bound.ip);
  } else if (auto chosen = pick_interface(bound.ip.v6, interfaces)) {
    part = bracket(*chosen);
  } else {
    part = "127.0.0.1";
  }
  return scheme + "://" + part + ":" + std::to_string(bound.port);
}

}  // namespace policy
}  // namespace veltrani::api
