/*
 * Checks json::equal on parsed pairs, then on integers built in memory, which reach signed and
 * unsigned combinations that parsing alone does not give.
 */
#include "core/json_equal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace veltrani::core {
namespace {

// value() throws on text that does not parse, so a mistyped case fails the test instead of
// comparing something else.
Json parse(const std::string& text) { return parse_json(text).value(); }

TEST(JsonEqual, ComparesWhatTheValuesSayNotHowTheyAreWritten) {
  struct Case {
    std::string a, b;
    bool equal;
  } cases[] = {
      {R"({"provider":"p","id":"m"})", R"({"id":"m","provider":"p"})", true},
      {R"({"a":{"x":1,"y":[1,{"p":null,"q":true}]}})", R"({"a":{"y":[1,{"q":true,"p":null}],"x":1}})", true},
      {"1", "1.0", false},
      {R"({"n":1})", R"({"n":1.0})", false},
      {"[1,2]", "[2,1]", false},
      {"[1]", "[1,1]", false},
      {R"({"a":1})", R"({"a":1,"b":2})", false},
      {R"({"a":1,"b":2})", R"({"a":1,"c":2})", false},
      {"0", "false", false},
      {"null", "{}", false},
      {"[]", "{}", false},
      {R"("1")", "1", false},
      {"-0.0", "0.0", true},
      {"1e3", "1000.0", true},
      {"18446744073709551615", "18446744073709551615", true},
      {"18446744073709551615", "-1", false},
      {R"("e\u0301")", R"("\u00e9")", false},
      // A repeated key pairs with the other side's repeats in order.
      {R"({"k":1,"k":2})", R"({"k":1,"k":2})", true},
      {R"({"k":1,"k":2,"z":0})", R"({"z":0,"k":1,"k":2})", true},
      {R"({"k":1,"k":1})", R"({"k":1,"k":2})", false},
      {R"({"k":2,"k":1})", R"({"k":1,"k":2})", false},
  };
  // Each pair runs in both directions, because the comparison takes sizes and iteration from its
  // left side and must not depend on which value that is.
  for (const auto& c : cases) {
    const Json a = parse(c.a), b = parse(c.b);
    EXPECT_EQ(json::equal(a, b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(json::equal(b, a), c.equal) << c.b << " vs " << c.a;
  }
}

TEST(JsonEqual, IntegersCompareByValueWhicheverWayTheyAreHeld) {
  // The parser holds 5 unsigned; a built value holds it signed.
  EXPECT_TRUE(json::equal(parse("5"), Json(std::int64_t{5})));
  // Zero is the smallest signed value that may match an unsigned one.
  EXPECT_TRUE(json::equal(Json(std::uint64_t{0}), Json(std::int64_t{0})));
  // Both sides have the same 64 bits, 2^63 read unsigned and -2^63 read signed, so only the sign
  // check keeps them apart.
  EXPECT_FALSE(json::equal(Json(std::uint64_t{1} << 63), Json(std::numeric_limits<std::int64_t>::min())));
  EXPECT_FALSE(json::equal(Json(std::int64_t{5}), Json(5.0)));
}

}  // namespace
}  // namespace veltrani::core
