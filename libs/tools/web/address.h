// Which addresses a web fetch may reach: only globally routable ones. An
// address that is not public gets a short label naming its range; none
// means public. Addresses that embed an IPv4 address (mapped, 6to4, NAT64,
// Teredo) are judged by the embedded one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tools/web/url.h"

namespace veltrani::tools {

// An IPv4 address (host byte order) or an IPv6 address.
struct IpAddress {
  std::variant<std::uint32_t, Ipv6Bytes> value;

  static IpAddress v4(std::uint32_t a) { return IpAddress{a}; }
  static IpAddress v6(const Ipv6Bytes& a) { return IpAddress{a}; }
  // Numeric text of either family; none for anything else.
  static std::optional<IpAddress> from_text(std::string_view text);

  // Dotted decimal, or the usual IPv6 form (IPv4-mapped as ::ffff:a.b.c.d).
  std::string text() const;
  bool operator==(const IpAddress&) const = default;
};

namespace guard {

// `allow_loopback` lets 127.0.0.0/8 through; only tests set it.
std::optional<std::string_view> v4_blocked(std::uint32_t address, bool allow_loopback);
std::optional<std::string_view> blocked_reason(const IpAddress& address, bool allow_loopback);

}  // namespace guard
}  // namespace veltrani::tools
