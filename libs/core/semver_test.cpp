/*
 * Checks parse, to_string and the comparison operators against fixed tables. The first test
 * requires parsing and writing to give back the same text, the second compares whole error
 * messages, and the third walks a list already in ascending order. A change of wording in the
 * parser therefore breaks the second test even when the same input is still refused.
 */
#include "core/semver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace veltrani::core::semver {
namespace {

TEST(Semver, ReadsAndWritesTheCanonicalForm) {
  // Edge cases among these: the largest 64-bit major, a build number with leading zeros, and
  // "1.0.0--", whose second hyphen is itself the pre-release identifier.
  for (const char* text : {"0.0.0", "2.1.348", "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-0.3.7", "1.0.0-x.7.z.92",
                           "1.0.0+20130313144700", "1.0.0-beta+exp.sha.5114f85", "1.0.0+21AF26D3----117B344092BD",
                           "1.0.0+001", "18446744073709551615.0.0", "1.0.0--"}) {
    auto v = parse(text);
    ASSERT_TRUE(v) << text << ": " << v.error();
    EXPECT_EQ(v->to_string(), text);
  }
  auto v = parse("1.2.3-rc.1+b.7").value();
  EXPECT_EQ(v, (Version{1, 2, 3, {"rc", "1"}, {"b", "7"}}));
}

TEST(Semver, RefusesAnythingElseWithAReason) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "empty string, expected a semver version"},
      {"v2.1.0", "unexpected character 'v' while parsing major version number"},
      {"2.1", "unexpected end of input after minor version number"},
      {"2.1.", "unexpected end of input while parsing patch version number"},
      {"01.1.1", "invalid leading zero in major version number"},
      {"1.01.1", "invalid leading zero in minor version number"},
      {"1.1.1 ", "unexpected character ' ' after patch version number"},
      {" 1.1.1", "unexpected character ' ' while parsing major version number"},
      {"1.1.1-", "empty identifier segment in pre-release identifier"},
      {"1.1.1-a..b", "empty identifier segment in pre-release identifier"},
      {"1.1.1-01", "invalid leading zero in pre-release identifier"},
      {"1.1.1+", "empty identifier segment in build metadata"},
      {"1.1.1+a+b", "unexpected character '+' in build metadata"},
      {"1.1.1-a_b", "unexpected character '_' in pre-release identifier"},
      {"18446744073709551616.0.0", "value of major version number exceeds u64::MAX"},
      {"1.2.3\xff", "unexpected byte 0xff after patch version number"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error(), c.error) << c.text;
  }
}

TEST(Semver, OrdersByPrecedenceThenBuild) {
  // SemVer's own example chain, then build metadata after equal precedence.
  std::vector<std::string> ordered = {"1.0.0-alpha",    "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                                      "1.0.0-beta.2",   "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                                      "1.0.0+2",        "1.0.0+10",      "1.0.0+a",          "1.0.1",
                                      "1.1.0",          "2.0.0",         "10.0.0"};
  // Only neighbours are compared, so the list must stay in ascending order. The run 1.0.0, +2,
  // +10, +a puts the bare release first, then numbers by value, then words.
  for (std::size_t i = 0; i + 1 < ordered.size(); ++i) {
    auto a = parse(ordered[i]).value(), b = parse(ordered[i + 1]).value();
    EXPECT_LT(a, b) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_GT(b, a);
    // != comes from the defaulted == and the two checks above from <=>, so this catches the two
    // disagreeing.
    EXPECT_NE(a, b);
  }
  EXPECT_EQ(parse("1.0.0+x").value(), parse("1.0.0+x").value());
  EXPECT_NE(parse("1.0.0+x").value(), parse("1.0.0").value());
}

}  // namespace
}  // namespace veltrani::core::semver
