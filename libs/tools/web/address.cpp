/*
 * Parses and prints IP addresses and decides whether one is publicly routable. An IPv4 address is
 * looked up in a table of ranges; an IPv6 address goes through an ordered chain of prefix tests,
 * and forms that carry an IPv4 address hand it back to the IPv4 lookup. The result is the label of
 * the first range that matches, or none for a public address.
 */
#include "tools/web/address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace veltrani::tools {

std::optional<IpAddress> IpAddress::from_text(std::string_view text) {
  // inet_pton needs a terminated string, which a view does not promise.
  std::string s(text);
  in_addr a4{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) return v4(ntohl(a4.s_addr));
  Ipv6Bytes a6;
  if (inet_pton(AF_INET6, s.c_str(), a6.bytes.data()) == 1) return v6(a6);
  return std::nullopt;
}

std::string IpAddress::text() const {
  if (auto a = std::get_if<std::uint32_t>(&value)) return format_ipv4(*a);
  return format_ipv6(std::get<Ipv6Bytes>(value), true);
}

namespace guard {
namespace {

struct V4Range {
  std::uint32_t base;
  int prefix;
  std::string_view label;
};

constexpr std::uint32_t ip(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
  return a << 24 | b << 16 | c << 8 | d;
}

bool in_v4(std::uint32_t a, std::uint32_t base, int prefix) {
  std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return (a & mask) == (base & mask);
}

constexpr std::string_view kLoopback = "loopback";

// The first match decides; loopback is handled where it falls in the order.
constexpr V4Range kV4[] = {
    {ip(0, 0, 0, 0), 8, "this-network / unspecified (0.0.0.0/8)"},
    {ip(10, 0, 0, 0), 8, "private (RFC 1918)"},
    {ip(100, 64, 0, 0), 10, "carrier-grade NAT (100.64.0.0/10)"},
    {ip(127, 0, 0, 0), 8, kLoopback},
    {ip(169, 254, 0, 0), 16, "link-local (169.254.0.0/16)"},
    {ip(172, 16, 0, 0), 12, "private (RFC 1918)"},
    {ip(192, 168, 0, 0), 16, "private (RFC 1918)"},
    {ip(192, 0, 0, 0), 24, "IETF protocol assignments (192.0.0.0/24)"},
    {ip(192, 0, 2, 0), 24, "documentation (192.0.2.0/24)"},
    {ip(192, 88, 99, 0), 24, "6to4 relay anycast (192.88.99.0/24)"},
    {ip(198, 18, 0, 0), 15, "benchmarking (198.18.0.0/15)"},
    {ip(198, 51, 100, 0), 24, "documentation (198.51.100.0/24)"},
    {ip(203, 0, 113, 0), 24, "documentation (203.0.113.0/24)"},
    {ip(224, 0, 0, 0), 4, "multicast (224.0.0.0/4)"},
    {ip(240, 0, 0, 0), 4, "reserved (240.0.0.0/4) / broadcast"},
};

// Bytes not given in lead count as zero and are compared as well: {0x01, 0x00} with prefix 64 also
// requires bytes 2 to 7 to be zero. lead may hold at most 16 bytes.
bool in_v6(const Ipv6Bytes& a, std::initializer_list<std::uint8_t> lead, int prefix) {
  std::uint8_t base[16] = {};
  std::copy(lead.begin(), lead.end(), base);
  for (int bit = 0; bit < prefix; bit += 8) {
    int n = std::min(8, prefix - bit);
    // Covers a prefix that ends inside a byte: for /20 the third byte has n = 4 and mask 0xF0.
    std::uint8_t mask = static_cast<std::uint8_t>(0xFF << (8 - n));
    if ((a.bytes[bit / 8] & mask) != (base[bit / 8] & mask)) return false;
  }
  return true;
}

std::uint32_t v4_at(const Ipv6Bytes& a, int offset) {
  return std::uint32_t{a.bytes[offset]} << 24 | std::uint32_t{a.bytes[offset + 1]} << 16 |
         std::uint32_t{a.bytes[offset + 2]} << 8 | a.bytes[offset + 3];
}

}  // namespace

std::optional<std::string_view> v4_blocked(std::uint32_t a, bool allow_loopback) {
  for (const auto& r : kV4) {
    if (!in_v4(a, r.base, r.prefix)) continue;
    if (r.label == kLoopback && allow_loopback) return std::nullopt;
    return r.label;
  }
  return std::nullopt;
}

std::optional<std::string_view> blocked_reason(const IpAddress& address, bool allow_loopback) {
  if (auto a4 = std::get_if<std::uint32_t>(&address.value)) return v4_blocked(*a4, allow_loopback);
  const Ipv6Bytes& a = std::get<Ipv6Bytes>(address.value);
  const auto& b = a.bytes;
  bool first96_zero = std::all_of(b.begin(), b.begin() + 12, [](std::uint8_t x) { return x == 0; });

  if (in_v6(a, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}, 96)) return v4_blocked(v4_at(a, 12), allow_loopback);
  // The two exact addresses come before the ::/96 test below, which would otherwise claim them.
  if (first96_zero && v4_at(a, 12) == 0) return "unspecified";
  if (first96_zero && v4_at(a, 12) == 1) {
    if (allow_loopback) return std::nullopt;
    return kLoopback;
  }
  if (first96_zero) return "IPv4-compatible (::/96, deprecated)";
  if (in_v6(a, {0x01, 0x00}, 64)) return "discard-only (100::/64)";
  // Embedded loopback stays refused: only a direct loopback address is a test's.
  if (in_v6(a, {0x20, 0x02}, 16)) return v4_blocked(v4_at(a, 2), false);
  if (in_v6(a, {0x3F, 0xFF}, 20)) return "documentation (3fff::/20)";
  if (in_v6(a, {0xFF}, 8)) return "multicast (ff00::/8)";
  if (in_v6(a, {0xFE, 0x80}, 10)) return "link-local (fe80::/10)";
  if (in_v6(a, {0xFE, 0xC0}, 10)) return "site-local (fec0::/10, deprecated)";
  if (in_v6(a, {0xFC}, 7)) return "unique local (fc00::/7)";
  if (in_v6(a, {0x00, 0x64, 0xFF, 0x9B, 0x00, 0x01}, 48)) return "NAT64 local-use (64:ff9b:1::/48)";
  if (in_v6(a, {0x00, 0x64, 0xFF, 0x9B}, 96)) return v4_blocked(v4_at(a, 12), false);
  if (in_v6(a, {0x20, 0x01, 0x0D, 0xB8}, 32)) return "documentation (2001:db8::/32)";
  // Teredo stores the client address inverted in the last four bytes: f5fe:fdfc becomes 0a01:0203,
  // which is 10.1.2.3.
  if (in_v6(a, {0x20, 0x01, 0x00, 0x00}, 32)) return v4_blocked(~v4_at(a, 12), false);
  // Comes last so that ranges outside 2000::/3 get their own label first. The prefix keeps only
  // the top three bits, 001, which spans 2000:: to 3fff:ffff and onwards to its end.
  if (!in_v6(a, {0x20}, 3)) return "not global unicast (outside 2000::/3)";
  return std::nullopt;
}

}  // namespace guard
}  // namespace veltrani::tools
