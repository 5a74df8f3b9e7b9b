/*
 * Checks the address guard against tables that pair an address with its expected label, and the
 * text form of parsed addresses. Each row is parsed, judged and compared by one helper, with the
 * loopback switch passed in, so the same IPv4 table serves for both settings. The IPv6 rows
 * concentrate on prefix edges and on IPv4 addresses embedded in the different transition formats.
 */
#include "tools/web/address.h"

#include <gtest/gtest.h>

namespace veltrani::tools {
namespace {

struct Row {
  const char* address;
  const char* label;  // "" for public
};

IpAddress addr(const char* text) {
  auto a = IpAddress::from_text(text);
  EXPECT_TRUE(a) << text;
  return a.value_or(IpAddress::v4(0));
}

void check(const Row& row, bool allow_loopback) {
  auto got = guard::blocked_reason(addr(row.address), allow_loopback);
  // A public address gives no label, which is turned into the empty string the table uses. The
  // message names the row and the switch, since many rows share this line.
  EXPECT_EQ(std::string(got.value_or("")), row.label) << row.address << " allow_loopback=" << allow_loopback;
}

constexpr const char* kPrivate = "private (RFC 1918)";

// Both ends of every range, and the first address past each end.
TEST(Guard, Ipv4Table) {
  const Row rows[] = {
      {"0.0.0.0", "this-network / unspecified (0.0.0.0/8)"},
      {"0.1.2.3", "this-network / unspecified (0.0.0.0/8)"},
      {"0.255.255.255", "this-network / unspecified (0.0.0.0/8)"},
      {"1.0.0.0", ""},
      {"9.255.255.255", ""},
      {"10.0.0.0", kPrivate},
      {"10.1.2.3", kPrivate},
      {"10.255.255.255", kPrivate},
      {"11.0.0.0", ""},
      {"100.63.255.255", ""},
      {"100.64.0.0", "carrier-grade NAT (100.64.0.0/10)"},
      {"100.127.255.255", "carrier-grade NAT (100.64.0.0/10)"},
      {"100.128.0.0", ""},
      {"126.255.255.255", ""},
      {"127.0.0.0", "loopback"},
      {"127.0.0.1", "loopback"},
      {"127.255.255.255", "loopback"},
      {"128.0.0.0", ""},
      {"169.253.255.255", ""},
      {"169.254.0.0", "link-local (169.254.0.0/16)"},
      {"169.254.255.255", "link-local (169.254.0.0/16)"},
      {"169.255.0.0", ""},
      {"172.15.0.1", ""},
      {"172.16.0.1", kPrivate},
      {"172.31.255.255", kPrivate},
      {"172.32.0.1", ""},
      {"192.167.255.255", ""},
      {"192.168.0.0", kPrivate},
      {"192.168.255.255", kPrivate},
      {"192.169.0.0", ""},
      {"192.0.0.0", "IETF protocol assignments (192.0.0.0/24)"},
      {"192.0.0.255", "IETF protocol assignments (192.0.0.0/24)"},
      {"192.0.1.0", ""},
      {"192.0.2.0", "documentation (192.0.2.0/24)"},
      {"192.0.2.255", "documentation (192.0.2.0/24)"},
      {"192.0.3.0", ""},
      {"192.88.98.255", ""},
      {"192.88.99.0", "6to4 relay anycast (192.88.99.0/24)"},
      {"192.88.99.255", "6to4 relay anycast (192.88.99.0/24)"},
      {"192.88.100.0", ""},
      {"198.17.0.1", ""},
      {"198.18.0.0", "benchmarking (198.18.0.0/15)"},
      {"198.19.0.1", "benchmarking (198.18.0.0/15)"},
      {"198.20.0.0", ""},
      {"198.51.99.255", ""},
      {"198.51.100.0", "documentation (198.51.100.0/24)"},
      {"198.51.100.255", "documentation (198.51.100.0/24)"},
      {"198.51.101.0", ""},
      {"203.0.112.255", ""},
      {"203.0.113.0", "documentation (203.0.113.0/24)"},
      {"203.0.113.255", "documentation (203.0.113.0/24)"},
      {"203.0.114.0", ""},
      {"223.255.255.255", ""},
      {"224.0.0.0", "multicast (224.0.0.0/4)"},
      {"239.255.255.255", "multicast (224.0.0.0/4)"},
      {"240.0.0.0", "reserved (240.0.0.0/4) / broadcast"},
      {"255.255.255.255", "reserved (240.0.0.0/4) / broadcast"},
      {"8.8.8.8", ""},
  };
  for (const auto& row : rows) check(row, false);
  // The switch opens loopback and nothing else.
  for (const auto& row : rows) {
    // The label is made a std::string so that the text is compared; two const char pointers would
    // compare by address.
    check(std::string(row.label) == "loopback" ? Row{row.address, ""} : row, true);
  }
}

TEST(Guard, Ipv6Table) {
  const Row rows[] = {
      {"::ffff:10.1.2.3", kPrivate},
      {"::ffff:127.0.0.1", "loopback"},
      {"::ffff:8.8.8.8", ""},
      {"::", "unspecified"},
      {"::1", "loopback"},
      {"::2", "IPv4-compatible (::/96, deprecated)"},
      {"::8.8.8.8", "IPv4-compatible (::/96, deprecated)"},
      {"100::", "discard-only (100::/64)"},
      {"100::ffff:ffff:ffff:ffff", "discard-only (100::/64)"},
      {"100:0:0:1::", "not global unicast (outside 2000::/3)"},
      {"2002:a01:203::", kPrivate},
      {"2002:7f00:1::", "loopback"},
      {"2002:808:808::", ""},
      {"3fff::1", "documentation (3fff::/20)"},
      {"3fff:fff::1", "documentation (3fff::/20)"},
      {"3fff:1000::1", ""},
      {"ff02::1", "multicast (ff00::/8)"},
      {"fe80::1", "link-local (fe80::/10)"},
      {"febf:ffff::1", "link-local (fe80::/10)"},
      {"fec0::1", "site-local (fec0::/10, deprecated)"},
      {"feff::1", "site-local (fec0::/10, deprecated)"},
      {"fc00::1", "unique local (fc00::/7)"},
      {"fdff::1", "unique local (fc00::/7)"},
      {"64:ff9b:1::1", "NAT64 local-use (64:ff9b:1::/48)"},
      {"64:ff9b::808:808", ""},
      {"64:ff9b::a00:1", kPrivate},
      {"64:ff9b::7f00:1", "loopback"},
      {"64:ff9b:0:1::808:808", "not global unicast (outside 2000::/3)"},
      {"2001:db8::1", "documentation (2001:db8::/32)"},
      // Teredo: the client address is the complement of the last 32 bits.
      {"2001:0:4136:e378:8000:63bf:f7f7:f7f7", ""},          // 8.8.8.8
      {"2001:0:4136:e378:8000:63bf:f5fe:fdfc", kPrivate},    // 10.1.2.3
      {"2001:0:4136:e378:8000:63bf:80ff:fffe", "loopback"},  // 127.0.0.1
      {"2001:4860::1", ""},
      {"1000::1", "not global unicast (outside 2000::/3)"},
      {"4000::1", "not global unicast (outside 2000::/3)"},
      {"2600::1", ""},
      {"3ffe::1", ""},
  };
  for (const auto& row : rows) check(row, false);
}

// Loopback is let through only when it is the address itself; loopback
// hidden in 6to4, NAT64 or Teredo stays refused.
TEST(Guard, LoopbackSwitchOpensOnlyDirectLoopback) {
  // The IPv4-mapped form counts as direct, because it is only another spelling of the IPv4
  // address. The last two rows make sure that the switch does not open a private or unspecified
  // address.
  const Row rows[] = {
      {"127.0.0.1", ""},
      {"::1", ""},
      {"::ffff:127.0.0.1", ""},
      {"2002:7f00:1::", "loopback"},
      {"64:ff9b::7f00:1", "loopback"},
      {"2001:0:4136:e378:8000:63bf:80ff:fffe", "loopback"},
      {"10.0.0.1", kPrivate},
      {"::", "unspecified"},
  };
  for (const auto& row : rows) check(row, true);
}

TEST(Guard, AddressText) {
  // Only the mapped form keeps the dotted ending; the next line shows that the same IPv4 address
  // under ::/96 is printed in hexadecimal groups.
  EXPECT_EQ(addr("::ffff:10.0.0.1").text(), "::ffff:10.0.0.1");
  EXPECT_EQ(addr("::10.0.0.1").text(), "::a00:1");
  EXPECT_EQ(addr("10.0.0.1").text(), "10.0.0.1");
  // Printing normalises: letters become lower case and the explicit zero group joins the shortened
  // run.
  EXPECT_EQ(addr("2001:DB8::0:1").text(), "2001:db8::1");
  // A host name is not looked up; only numeric text is accepted.
  EXPECT_FALSE(IpAddress::from_text("example.com"));
}

}  // namespace
}  // namespace veltrani::tools
