/*
 * Checks the bind policy with tables of addresses, interface lists and expected texts. Most cases
 * are given a made-up interface list, so their results do not depend on the machine they run on;
 * only the resolve test asks the system. The rows sit close to the borders of the rules, and the
 * order of entries in a list is part of what is tested. Refusals are compared by their full
 * message, which names the offender.
 */
#include "api/remote/policy.h"

#include <gtest/gtest.h>

#include "core/utf8.h"
#include "platform/rt/runtime.h"

namespace veltrani::api {
namespace {

// A bad literal is recorded as a failure and the test goes on with 0.0.0.0. The fatal ASSERT form
// cannot be used in a function that returns a value.
IpAddress ip(std::string_view text) {
  auto parsed = IpAddress::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(IpAddress{});
}

std::vector<IpAddress> ips(std::initializer_list<std::string_view> texts) {
  std::vector<IpAddress> out;
  for (auto t : texts) out.push_back(ip(t));
  return out;
}

TEST(BindPolicy, PrivateAddresses) {
  for (auto text : {"192.168.1.20", "10.0.0.5", "100.100.1.1", "100.64.0.0", "100.127.255.255", "172.31.255.255",
                    "172.16.0.1", "169.254.3.4", "127.0.0.1", "127.8.9.10", "::1", "fd12::1", "fc00::", "fe80::1",
                    "febf::1", "::ffff:192.168.0.1"}) {
    EXPECT_TRUE(policy::is_private(ip(text))) << text;
  }
  for (auto text : {"172.32.0.1", "172.15.0.1", "100.128.0.1", "100.63.0.1", "8.8.8.8", "0.0.0.0", "::",
                    "::192.168.0.1", "fec0::1", "ff02::1", "2001:db8::1", "::ffff:8.8.8.8", "::2"}) {
    EXPECT_FALSE(policy::is_private(ip(text))) << text;
  }
}

TEST(BindPolicy, AddressTextsFollowTheStandardForms) {
  // The longest run of zero groups is shortened: 2001:0:0:1:0:0:0:1 has runs of two and three,
  // giving 2001:0:0:1::1. Of two equal runs the first is taken, and a single zero group is written
  // out.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"0:0:0:0:0:0:0:0", "::"},
      {"::1", "::1"},
      {"FE80::ABCD", "fe80::abcd"},
      {"::ffff:c0a8:0001", "::ffff:192.168.0.1"},
      {"::192.168.0.1", "::c0a8:1"},
      {"1:0:0:0:0:0:0:0", "1::"},
      {"203.0.113.7", "203.0.113.7"},
  };
  for (const auto& c : cases) EXPECT_EQ(ip(c.in).to_string(), c.out) << c.in;
  EXPECT_FALSE(IpAddress::parse("fe80::1%eth0")) << "no zones";
  EXPECT_FALSE(IpAddress::parse("example.lan"));
  EXPECT_EQ(policy::bracket(ip("::1")), "[::1]");
  EXPECT_EQ(policy::bracket(ip("10.0.0.1")), "10.0.0.1");
}

TEST(BindPolicy, EvaluateJudgesEveryAddressAndTheInterfacesOfAnUnspecifiedOne) {
  auto at = [](std::string_view text) { return SocketAddress{ip(text), 8700}; };
  // Without a value, interfaces means that the list is unknown and allowed means that the bind is
  // refused. An IPv4 bind on a machine with only IPv6 interfaces covers nothing, which is reported
  // like an unknown list. An empty address list with TLS is allowed but still gives false.
  struct Case {
    std::string name;
    std::vector<SocketAddress> addresses;
    InterfaceList interfaces;
    bool tls;
    std::optional<bool> allowed;  // private_only when allowed
    std::string offender;
  } cases[] = {
      {"public", {at("203.0.113.7")}, std::nullopt, false, std::nullopt, "203.0.113.7"},
      {"public with tls", {at("203.0.113.7")}, std::nullopt, true, false, ""},
      {"private", {at("192.168.1.4")}, std::nullopt, false, true, ""},
      {"v4 any, v6 interface ignored", {at("0.0.0.0")}, ips({"127.0.0.1", "192.168.1.4", "2001:db8::5"}), false, true, ""},
      {"v6 any sees every interface", {at("::")}, ips({"127.0.0.1", "192.168.1.4", "2001:db8::5"}), false, std::nullopt,
       ":: (interface 2001:db8::5)"},
      {"v4 any, public v4 interface", {at("0.0.0.0")}, ips({"127.0.0.1", "8.8.4.4", "9.9.9.9"}), false, std::nullopt,
       "0.0.0.0 (interface 8.8.4.4)"},
      {"interfaces unknown", {at("0.0.0.0")}, std::nullopt, false, std::nullopt, "0.0.0.0 (interfaces unknown)"},
      {"only v6 interfaces", {at("0.0.0.0")}, ips({"::1", "fd00::2"}), false, std::nullopt, "0.0.0.0 (interfaces unknown)"},
      {"nothing", {}, std::nullopt, false, std::nullopt, "an unknown address"},
      {"nothing with tls", {}, std::nullopt, true, false, ""},
      {"a name to a private and a public address", {at("192.168.1.4"), at("198.51.100.9")}, std::nullopt, false,
       std::nullopt, "198.51.100.9"},
      {"first offender wins", {at("0.0.0.0"), at("198.51.100.9")}, std::nullopt, false, std::nullopt,
       "0.0.0.0 (interfaces unknown)"},
  };
  for (const auto& c : cases) {
    auto got = policy::evaluate(c.addresses, c.interfaces, c.tls);
    if (c.allowed) {
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(*got, *c.allowed) << c.name;
    } else {
      // Stops before the error is read, which is only valid when there is no value.
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().kind, PolicyError::Kind::NotPrivate);
      EXPECT_EQ(got.error().message(),
                "refusing to serve plain HTTP on " + c.offender +
                    ": it is not a private address. Plain HTTP is allowed only on private networks (LAN, Tailscale, "
                    "localhost); give --tls-cert and --tls-key to serve HTTPS on a public address")
          << c.name;
    }
  }
}

TEST(BindPolicy, DisplayUrls) {
  auto list = ips({"127.0.0.1", "192.168.1.4", "100.101.2.3"});
  // With only loopback or no list at all, an unspecified bind falls back to 127.0.0.1. A name
  // keeps its capitals, while a literal in brackets and spaces is shown through the bound address.
  struct Case {
    std::string host;
    SocketAddress bound;
    bool tls;
    InterfaceList interfaces;
    std::string url;
  } cases[] = {
      {"0.0.0.0", {ip("0.0.0.0"), 8700}, false, list, "http://100.101.2.3:8700"},
      {"0.0.0.0", {ip("0.0.0.0"), 8700}, false, ips({"127.0.0.1", "192.168.1.4"}), "http://192.168.1.4:8700"},
      {"0.0.0.0", {ip("0.0.0.0"), 8700}, false, ips({"127.0.0.1"}), "http://127.0.0.1:8700"},
      {"0.0.0.0", {ip("0.0.0.0"), 8700}, false, std::nullopt, "http://127.0.0.1:8700"},
      {"::", {ip("::"), 8700}, false, ips({"::1", "127.0.0.1", "2001:db8::5"}), "http://[2001:db8::5]:8700"},
      {"0.0.0.0", {ip("0.0.0.0"), 8700}, false, ips({"::1", "2001:db8::5", "203.0.113.1"}), "http://203.0.113.1:8700"},
      {" [::1] ", {ip("::1"), 8443}, true, std::nullopt, "https://[::1]:8443"},
      {"MyBox.Local", {ip("192.168.1.4"), 8700}, false, std::nullopt, "http://MyBox.Local:8700"},
      {"", {ip("10.0.0.2"), 8700}, false, std::nullopt, "http://10.0.0.2:8700"},
  };
  for (const auto& c : cases) EXPECT_EQ(policy::display_url(c.host, c.bound, c.tls, c.interfaces), c.url) << c.host;
}

TEST(BindPolicy, ResolveTakesLiteralsAsTheyAreAndNamesFromTheResolver) {
  rt::Runtime rt{1, 1};
  auto literal = rt.block_on(policy::resolve(" [::1] ", 8443));
  ASSERT_TRUE(literal.has_value());
  EXPECT_EQ(*literal, (std::vector<SocketAddress>{{ip("::1"), 8443}}));
  auto dotted = rt.block_on(policy::resolve("127.0.0.1", 0));
  ASSERT_TRUE(dotted.has_value());
  EXPECT_EQ(dotted->front().to_string(), "127.0.0.1:0");

  auto local = rt.block_on(policy::resolve("localhost", 8700));
  ASSERT_TRUE(local.has_value());
  // The system may answer with IPv4, IPv6 or both, so the test asks only that each address is
  // private.
  for (const auto& a : *local) EXPECT_TRUE(policy::is_private(a.ip)) << a.to_string();

  // The .invalid domain is reserved and does not resolve. The first host starts with a space,
  // which must survive into the message although the lookup uses the trimmed name.
  for (std::string host : {" no-such-host.invalid", "", "say \"hi\".invalid"}) {
    auto missing = rt.block_on(policy::resolve(host, 8700));
    ASSERT_FALSE(missing.has_value()) << host;
    EXPECT_EQ(missing.error().kind, PolicyError::Kind::Unresolvable);
    EXPECT_EQ(missing.error().message(), "could not resolve the host " + core::utf8::debug_quoted(host));
  }
  EXPECT_EQ(rt.block_on(policy::resolve("say \"hi\".invalid", 1)).error().message(),
            "could not resolve the host \"say \\\"hi\\\".invalid\"");
}

TEST(BindPolicy, CoveredAddressesAndInterfaceChoice) {
  auto list = ips({"127.0.0.1", "192.168.1.4", "::1", "2001:db8::5"});
  // A specified address covers itself, so an unknown interface list does no harm.
  EXPECT_EQ(policy::covered_addresses(ip("10.0.0.1"), std::nullopt), ips({"10.0.0.1"}));
  EXPECT_EQ(policy::covered_addresses(ip("0.0.0.0"), list), ips({"127.0.0.1", "192.168.1.4"}));
  EXPECT_EQ(policy::covered_addresses(ip("::"), list), list);
  // A known but empty list gives the same answer as an unknown one.
  EXPECT_FALSE(policy::covered_addresses(ip("::"), std::vector<IpAddress>{}));
  EXPECT_EQ(policy::pick_interface(false, list), ip("192.168.1.4"));
  EXPECT_EQ(policy::pick_interface(true, ips({"::1", "127.0.0.1", "fe80::1"})), ip("fe80::1"));
  // An IPv4 bind cannot be reached at 2001:db8::5, and the other two are loopback or IPv6, so
  // nothing is left.
  EXPECT_FALSE(policy::pick_interface(false, ips({"127.0.0.1", "::1", "2001:db8::5"})));
}

}  // namespace
}  // namespace veltrani::api
