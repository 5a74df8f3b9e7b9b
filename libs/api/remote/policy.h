// The bind policy of the remote listener: plain HTTP only where every
// address it would answer on is private (loopback, the private IPv4 ranges,
// 100.64.0.0/10, link-local, unique-local); TLS anywhere else. A host name is
// judged by the addresses it resolves to, never by the name; an unspecified
// bind address ("0.0.0.0", "::") by the machine's interface addresses.
// Everything here is a pure function except `resolve` and
// `local_interfaces`, which ask the system.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rt/task.h"

namespace veltrani::api {

// An IPv4 or IPv6 address (no zone).
struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four

  static IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  // A literal in the standard forms; none for anything else.
  static std::optional<IpAddress> parse(std::string_view text);

  bool is_unspecified() const;
  // IPv4 dotted decimal; IPv6 as RFC 5952 writes it, mapped addresses as
  // "::ffff:" and dotted decimal.
  std::string to_string() const;

  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

struct SocketAddress {
  IpAddress ip;
  std::uint16_t port = 0;

  // "1.2.3.4:80", "[::1]:80"
  std::string to_string() const;
  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

struct PolicyError {
  enum class Kind { NotPrivate, Unresolvable };
  Kind kind;
  std::string text;  // the offending address, or the host as given

  std::string message() const;
};

using InterfaceList = std::optional<std::vector<IpAddress>>;

namespace policy {

bool is_private(const IpAddress& ip);

// The host trimmed of white space and of surrounding brackets; an IP
// literal is taken as it is, a name asks the system's resolver.
rt::Task<std::expected<std::vector<SocketAddress>, PolicyError>> resolve(std::string host, std::uint16_t port);
// The same, on the calling thread (blocking).
std::expected<std::vector<SocketAddress>, PolicyError> resolve_blocking(std::string_view host, std::uint16_t port);

// One address per interface entry, in the system's order; none when the
// enumeration fails.
InterfaceList local_interfaces();

// What one bind address answers on: a specified address itself; "::" every
// interface address; "0.0.0.0" the IPv4 ones. None when that is nothing.
std::optional<std::vector<IpAddress>> covered_addresses(const IpAddress& bind, const InterfaceList& interfaces);

// `private_only`, or NotPrivate with the first offender. With TLS every
// list is allowed.
std::expected<bool, PolicyError> evaluate(const std::vector<SocketAddress>& addresses, const InterfaceList& interfaces,
                                          bool tls);

// "{scheme}://{host}:{port}" to show the user: a name as given, else the
// bound address (an unspecified one replaced by a chosen interface address,
// else 127.0.0.1).
std::string display_url(std::string_view requested_host, const SocketAddress& bound, bool tls,
                        const InterfaceList& interfaces);

// IPv6 in brackets, IPv4 as it is.
std::string bracket(const IpAddress& ip);

// For an unspecified bind: a 100.64.0.0/10 address, else a private IPv4 one
// outside 127.0.0.0/8, else any that is not loopback; IPv4 only for an IPv4
// bind.
std::optional<IpAddress> pick_interface(bool bind_is_v6, const InterfaceList& interfaces);

// The host text with white space and surrounding brackets removed.
std::string_view strip_host(std::string_view host);

}  // namespace policy
}  // namespace veltrani::api
