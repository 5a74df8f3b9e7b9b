// The URL parser against the web-platform-tests URL data (testdata/wpt, see
// ORIGIN.md there), for the special schemes: http, https, ws, wss, ftp and
// file. Cases of other schemes are not run: the tools never fetch them, and
// links of such schemes are only copied into Markdown as they are written.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "core/fsio.h"
#include "core/json.h"
#include "tools/web/url.h"

namespace veltrani::tools {
namespace {

using core::Json;

// The cases this parser deliberately answers otherwise, each with its
// reason. The test checks that every one of them still differs, so a fixed
// case has to leave the list.
struct Difference {
  const char* input;
  const char* base;  // "" for none
  const char* reason;
};
const Difference kDifferences[] = {
    // Our copy of the data predates the standard's adding "^" to the path
    // percent-encode set; browsers and this parser now write it "%5E".
    {"wss://host/ !\"$%&'()*+,-./:;<=>@[\\]^_`{|}~", "",
     "the data predates \"^\" joining the path percent-encode set"},
};

bool is_checked_scheme(std::string_view scheme) {
  static const std::set<std::string_view> schemes = {"http", "https", "ws", "wss", "ftp", "file"};
  return schemes.contains(scheme);
}

// The scheme an input names, lower-cased, or "" when it names none.
std::string scheme_of(std::string_view input) {
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  std::string out;
  for (char c : input) {
    if (c == ':') return out;
    if (c == '\t' || c == '\n' || c == '\r') continue;
    const bool ok = std::isalpha(static_cast<unsigned char>(c)) ||
                    (!out.empty() && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'));
    if (!ok) return "";
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return "";
}

struct Case {
  std::string input;
  std::optional<std::string> base;
  bool failure = false;
  std::string href, hostname, pathname;
};

std::vector<Case> load_cases(const char* file) {
  auto bytes = core::fsio::read_file(std::string(VELTRANI_TESTDATA_DIR "/wpt/") + file).value();
  auto doc = core::parse_json(bytes).value();
  std::vector<Case> cases;
  for (const auto& item : doc) {
    if (!item.is_object()) continue;  // comments
    Case c;
    c.input = item.at("input").get<std::string>();
    if (item.contains("base") && item.at("base").is_string() && item.at("base") != "about:blank") {
      c.base = item.at("base").get<std::string>();
    }
    c.failure = item.value("failure", false);
    if (!c.failure) {
      c.href = item.at("href").get<std::string>();
      c.hostname = item.at("hostname").get<std::string>();
      c.pathname = item.at("pathname").get<std::string>();
    }
    cases.push_back(std::move(c));
  }
  return cases;
}

// What went wrong with one case, or "" when it was answered as expected.
std::string check(const Case& c) {
  std::optional<Url> base;
  if (c.base) {
    auto b = Url::parse(*c.base);
    if (!b) return c.failure ? "" : "base refused: " + b.error();
    base = std::move(*b);
  }
  auto url = Url::parse(c.input, base ? &*base : nullptr);
  if (c.failure) return url ? "accepted as " + url->href() : "";
  if (!url) return "refused: " + url.error();
  if (url->href() != c.href) return "href " + url->href() + ", expected " + c.href;
  if (url->host() != c.hostname) return "host " + url->host() + ", expected " + c.hostname;
  if (url->path() != c.pathname) return "path " + url->path() + ", expected " + c.pathname;
  return "";
}

TEST(UrlConformance, UrlTestData) {
  int checked = 0;
  std::vector<std::string> faults;
  for (const auto& c : load_cases("urltestdata.json")) {
    std::string scheme = scheme_of(c.input);
    if (scheme.empty() && c.base) scheme = scheme_of(*c.base);
    if (!is_checked_scheme(scheme)) continue;
    ++checked;
    std::string fault = check(c);
    const bool listed = std::any_of(std::begin(kDifferences), std::end(kDifferences), [&](const Difference& d) {
      return c.input == d.input && c.base.value_or("") == d.base;
    });
    if (listed) {
      EXPECT_NE(fault, "") << "answered as the suite says now; take it off the list: " << c.input;
    } else if (!fault.empty()) {
      faults.push_back("input <" + c.input + "> base <" + c.base.value_or("") + ">: " + fault);
    }
  }
  for (const auto& f : faults) ADD_FAILURE() << f;
  EXPECT_EQ(checked, 522);
}

// Cases the data above does not carry (its web-platform-tests copy is from
// 2022 and toascii.json could not be fetched), each a fault that was met.
TEST(UrlConformance, HostsAndPathsBrowsersAgreeOn) {
  const std::pair<const char*, const char*> cases[] = {
      // Capital sharp s keeps its own label (UTS #46 since Unicode 15.1).
      {"http://\xE1\xBA\x9E.com/", "http://xn--zca.com/"},
      {"http://fa\xC3\x9F.de/", "http://xn--fa-hia.de/"},
      // CheckHyphens is off: hyphens at either end of a label pass.
      {"http://-x.xn--zca/", "http://-x.xn--zca/"},
      {"http://x-.xn--zca/", "http://x-.xn--zca/"},
      {"http://ab--c/", "http://ab--c/"},
      {"http://xn--ls8h/", "http://xn--ls8h/"},
      {"http://XN--ZCA.example/", "http://xn--zca.example/"},
      // VerifyDnsLength is off: empty labels and long labels pass.
      {"http://a..b/", "http://a..b/"},
      {"http://x01234567890123456789012345678901234567890123456789012345678901x/",
       "http://x01234567890123456789012345678901234567890123456789012345678901x/"},
      // Extra slashes after a reference's "//" are skipped for network schemes.
      {"///example.org/path", "http://example.org/path"},
      {"\\\\\\example.org/path", "http://example.org/path"},
      {"http://a.test/p^q", "http://a.test/p%5Eq"},
  };
  auto base = Url::parse("http://example.com/dir/page");
  ASSERT_TRUE(base);
  for (const auto& [input, href] : cases) {
    auto url = Url::parse(input, &*base);
    ASSERT_TRUE(url) << input << ": " << url.error();
    EXPECT_EQ(url->href(), href) << input;
  }
  // Punycode that does not decode, in any letter case, and joiners out of
  // context (CheckJoiners), are refused.
  for (const char* input : {"http://xn--a/", "http://a.b.c.Xn--pokxncvks/", "http://10.0.0.xN--pokxncvks/",
                            "http://a\xE2\x80\x8D/", "http://\xD8\xA7\xE2\x80\x8C\xD8\xA8/"}) {
    EXPECT_FALSE(Url::parse(input)) << input;
  }
}

}  // namespace
}  // namespace veltrani::tools
