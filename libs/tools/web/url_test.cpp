/*
 * Each test sends literal texts through Url::parse and compares the result with a written-out
 * answer: the whole written form, single parts of the URL, or the exact error text. The IPv6 test
 * uses the same parser to get the bytes it hands to format_ipv6, and the form coding is checked on
 * its own. A failed ASSERT ends its test at that row, while a failed EXPECT lets the later rows
 * run.
 */
#include "tools/web/url.h"

#include <gtest/gtest.h>

namespace veltrani::tools {
namespace {

struct HrefCase {
  const char* input;
  const char* href;
};

TEST(Url, NormalisedWrittenForm) {
  // The last input is written as two literals because a hex escape takes every hex digit that
  // follows it: the c of "cher" would otherwise become part of \xBC. In the dot-segment rows
  // "%2e%2E" counts as "..", so /a/%2e%2E/b loses its "a" and becomes /b.
  const HrefCase cases[] = {
      {"HTTP://Example.COM", "http://example.com/"},
      {"http://example.com:80/a", "http://example.com/a"},
      {"https://example.com:443/", "https://example.com/"},
      {"https://example.com:8443/", "https://example.com:8443/"},
      {"http://example.com/a/./b/../c", "http://example.com/a/c"},
      {"http://example.com/a/%2e%2E/b", "http://example.com/b"},
      {"http://example.com\\a\\b", "http://example.com/a/b"},
      {"http://example.com/a b?c d#e f", "http://example.com/a%20b?c%20d#e%20f"},
      {"http://example.com/caf\xC3\xA9", "http://example.com/caf%C3%A9"},
      {"  http://example.com/x\t\n  ", "http://example.com/x"},
      {"http://user:pw@example.com/", "http://user:pw@example.com/"},
      {"http:example.com/x", "http://example.com/x"},
      {"http://example.com?q", "http://example.com/?q"},
      {"http://ex%41mple.com/", "http://example.com/"},
      {"http://b\xC3\xBC" "cher.example/", "http://xn--bcher-kva.example/"},
  };
  for (const auto& c : cases) {
    auto url = Url::parse(c.input);
    // This has to stop the test, because using -> on a result that holds an error is undefined
    // behaviour.
    ASSERT_TRUE(url) << c.input << ": " << url.error();
    EXPECT_EQ(url->href(), c.href) << c.input;
  }
}

struct HostCase {
  const char* input;
  HostKind kind;
  const char* host;
};

// Every numeric form a browser reads as an address must come out as that
// address, or a guard could be walked past with "127.1".
TEST(Url, NumericHostsAreLiterals) {
  const HostCase cases[] = {
      {"http://127.1/", HostKind::Ipv4, "127.0.0.1"},
      {"http://0x7f.1/", HostKind::Ipv4, "127.0.0.1"},
      {"http://2130706433/", HostKind::Ipv4, "127.0.0.1"},
      {"http://0177.0.0.1/", HostKind::Ipv4, "127.0.0.1"},
      {"http://10.1.2.3./", HostKind::Ipv4, "10.1.2.3"},
      {"http://%31%32%37.0.0.1/", HostKind::Ipv4, "127.0.0.1"},
      {"http://[::1]/", HostKind::Ipv6, "[::1]"},
      {"http://[::FFFF:10.1.2.3]/", HostKind::Ipv6, "[::ffff:a01:203]"},
      {"http://[2001:DB8:0:0:1:0:0:1]/", HostKind::Ipv6, "[2001:db8::1:0:0:1]"},
      {"http://1.2.3.example/", HostKind::Domain, "1.2.3.example"},
      {"http://0x.example/", HostKind::Domain, "0x.example"},
  };
  for (const auto& c : cases) {
    auto url = Url::parse(c.input);
    ASSERT_TRUE(url) << c.input << ": " << url.error();
    EXPECT_EQ(url->host_kind(), c.kind) << c.input;
    EXPECT_EQ(url->host(), c.host) << c.input;
  }
}

TEST(Url, Errors) {
  // The messages are compared word for word, so rewording one in the parser means changing it
  // here. The numeric rows lie just past a limit or well over it: 256 does not fit a byte, five
  // parts are too many for IPv4, nine groups too many for IPv6, and 99999 exceeds 65535.
  const std::pair<const char*, const char*> cases[] = {
      {"", "relative URL without a base"},
      {"/just/a/path", "relative URL without a base"},
      {"http://", "empty host"},
      {"http://example.com:99999/", "invalid port number"},
      {"http://example.com:8a/", "invalid port number"},
      {"http://256.1.1.1/", "invalid IPv4 address"},
      {"http://1.2.3.4.5/", "invalid IPv4 address"},
      {"http://[::1/", "invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7:8:9]/", "invalid IPv6 address"},
      {"http://exa mple.com/", "invalid domain character"},
      {"http://a<b/", "invalid domain character"},
  };
  for (const auto& [input, error] : cases) {
    auto url = Url::parse(input);
    ASSERT_FALSE(url) << input << " parsed as " << url->href();
    EXPECT_EQ(url.error(), error) << input;
  }
}

TEST(Url, ResolvesReferencesAgainstABase) {
  // The base carries a port, a query and a fragment so that the rows show which of them survive:
  // an empty reference keeps the query but loses the fragment, and "?y=2" keeps only the path.
  // "http:sibling" names the base's own scheme without slashes and is therefore read as relative.
  auto base = Url::parse("http://site.test:8080/dir/page?x=1#frag");
  ASSERT_TRUE(base);
  const HrefCase cases[] = {
      {"/next", "http://site.test:8080/next"},
      {"next", "http://site.test:8080/dir/next"},
      {"../up", "http://site.test:8080/up"},
      {"?y=2", "http://site.test:8080/dir/page?y=2"},
      {"#other", "http://site.test:8080/dir/page?x=1#other"},
      {"", "http://site.test:8080/dir/page?x=1"},
      {"//other.test/p", "http://other.test/p"},
      {"https://secure.test", "https://secure.test/"},
      {"ftp://files.test/a", "ftp://files.test/a"},
      {"http:/rooted", "http://site.test:8080/rooted"},
      {"http:sibling", "http://site.test:8080/dir/sibling"},
      {"http://x.test", "http://x.test/"},
  };
  for (const auto& c : cases) {
    auto url = Url::parse(c.input, &*base);
    ASSERT_TRUE(url) << c.input << ": " << url.error();
    EXPECT_EQ(url->href(), c.href) << c.input;
  }
}

TEST(Url, OtherSchemesKeepTheirShape) {
  // The parse results are temporaries that live until the end of the full expression, so the
  // references returned by href() and scheme() are still valid during the comparison.
  EXPECT_EQ(Url::parse("mailto:a@b.test")->href(), "mailto:a@b.test");
  EXPECT_FALSE(Url::parse("mailto:a@b.test")->has_host());
  EXPECT_EQ(Url::parse("ftp://files.test/a")->scheme(), "ftp");
}

// Only the network schemes read extra slashes as part of the separator; a
// file URL's host sits between exactly two slashes and may be empty, so
// "file:///etc/passwd" names the local path /etc/passwd, not a host "etc".
TEST(Url, FileUrlsKeepAnEmptyHost) {
  struct Case {
    const char* input;
    const char* href;
    const char* host;
    const char* path;
  };
  // With four slashes, the file row takes two as the separator, finds an empty host and keeps
  // "//etc/passwd" as the path. The ftp row skips all four and reads files.test as the host.
  const Case cases[] = {
      {"file:///etc/passwd", "file:///etc/passwd", "", "/etc/passwd"},
      {"file:/etc/passwd", "file:///etc/passwd", "", "/etc/passwd"},
      {"file:////etc/passwd", "file:////etc/passwd", "", "//etc/passwd"},
      {"file://server/share/a", "file://server/share/a", "server", "/share/a"},
      {"file:\\\\server\\a", "file://server/a", "server", "/a"},
      {"http:///example.com/a", "http://example.com/a", "example.com", "/a"},
      {"https:\\\\\\example.com/a", "https://example.com/a", "example.com", "/a"},
      {"ftp:////files.test/a", "ftp://files.test/a", "files.test", "/a"},
  };
  for (const auto& c : cases) {
    auto url = Url::parse(c.input);
    ASSERT_TRUE(url) << c.input << ": " << url.error();
    EXPECT_EQ(url->href(), c.href) << c.input;
    EXPECT_EQ(url->host(), c.host) << c.input;
    EXPECT_EQ(url->path(), c.path) << c.input;
  }
  EXPECT_FALSE(Url::parse("file:///etc/passwd")->has_host());
}

TEST(Url, PortOrDefault) {
  EXPECT_EQ(Url::parse("http://a.test/")->port_or_default(), 80);
  EXPECT_EQ(Url::parse("https://a.test/")->port_or_default(), 443);
  // Port 80 is not the default of https, so it must be kept and win over 443.
  EXPECT_EQ(Url::parse("https://a.test:80/")->port_or_default(), 80);
}

TEST(Ipv6Text, FollowsTheUsualForm) {
  auto v6 = [](const char* text) {
    auto url = Url::parse(std::string("http://[") + text + "]/");
    // An ASSERT cannot be used here: it returns without a value, and this lambda returns the
    // address, as a copy that outlives the local url.
    EXPECT_TRUE(url) << text;
    return url->ipv6();
  };
  // In 1:0:0:1:0:0:0:1 the later run wins because it has three groups against two; with equal runs
  // the first wins, and a single zero group is never shortened.
  const std::tuple<const char*, bool, const char*> cases[] = {
      {"::ffff:10.0.0.1", true, "::ffff:10.0.0.1"},
      {"::ffff:10.0.0.1", false, "::ffff:a00:1"},
      // Compatible addresses are not written dotted (inet_ntop does).
      {"::10.0.0.1", true, "::a00:1"},
      {"::", true, "::"},
      {"::1", true, "::1"},
      {"1:0:0:1:0:0:0:1", true, "1:0:0:1::1"},
      {"1:0:0:1:1:0:0:1", true, "1::1:1:0:0:1"},
      {"1:0:1:0:1:0:1:0", true, "1:0:1:0:1:0:1:0"},
      {"2001:0DB8:0000:0000:0000:0000:0000:0001", true, "2001:db8::1"},
  };
  for (const auto& [in, dotted, out] : cases) EXPECT_EQ(format_ipv6(v6(in), dotted), out) << in;
}

TEST(Form, EncodesAndDecodes) {
  EXPECT_EQ(form::encode("a b&c=d/é*-._~"), "a+b%26c%3Dd%2F%C3%A9*-._%7E");
  // Splitting comes before decoding, so the %3D inside the first value does not end a name. The
  // empty piece between the two "&" gives no pair, which leaves five; "=v" still counts, with an
  // empty name.
  auto pairs = form::decode("uddg=https%3A%2F%2Fx.test%2Fa%3Fb%3D1&rut=abc&q=a+b&flag&&=v");
  ASSERT_EQ(pairs.size(), 5u);
  EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"uddg", "https://x.test/a?b=1"}));
  EXPECT_EQ(pairs[2].second, "a b");
  EXPECT_EQ(pairs[3], (std::pair<std::string, std::string>{"flag", ""}));
  EXPECT_EQ(pairs[4], (std::pair<std::string, std::string>{"", "v"}));
  // The byte FF can never occur in UTF-8, so it comes back as U+FFFD, the three bytes EF BF BD.
  EXPECT_EQ(form::decode("x=%FF")[0].second, "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace veltrani::tools
