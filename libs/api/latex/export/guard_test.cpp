#include "api/latex/export/guard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace veltrani::api::latex::guard {
namespace {

struct Case {
  std::string_view math;
  bool dollars;
  bool accepted;
};

TEST(Guard, AcceptsOnlyBalancedListedMath) {
  const Case cases[] = {
      {"", false, true},
      {"x \\", false, false},
      {"\\", false, false},
      {"x^2", false, true},
      {"x^^5c", false, false},
      {"^^", true, false},
      {"\\frac{a}{b}", false, true},
      {"\\frac{a}{b", false, false},
      {"a}b{", false, false},
      {"\\begin{pmatrix}a&b\\end{pmatrix}", false, true},
      {"\\begin{cases}\\begin{array}{c}1\\end{array}\\end{cases}", false, true},
      {"\\begin{pmatrix}a\\end{bmatrix}", false, false},
      {"\\begin{array}{c}\\begin{pmatrix}\\end{array}\\end{pmatrix}", false, false},
      {"a\\end{pmatrix}", false, false},
      {"\\begin{tabular}{c}a\\end{tabular}", false, false},
      {"\\begin {pmatrix}a\\end{pmatrix}", false, false},
      {"\\begin{pmatrix}a", false, false},
      {"\\begin{}\\end{}", false, false},
      {"\\begin{pmatrix", false, false},
      {"\\begin{align*}a\\end{align*}", false, true},
      {"50\\% and \\#1", false, true},
      {"50%", false, false},
      {"#1", false, false},
      {"\\label{x}", false, false},
      {"\\def\\x{}", false, false},
      {"\\href{a}{b}", false, false},
      {"\\input{/etc/hostname}", false, false},
      {"\\write18{ls}", false, false},
      {"\\catcode", false, false},
      {"\\show\\x", false, false},
      {"\\sum*_{i}", false, true},
      {"\\alpha\xC3\xA9", false, true},
      {"\\\xC3\xA9", false, false},
      {"\\text{\xC3\xA9t\xC3\xA9}", false, true},
      {"a \\\\ b", false, true},
      {"a\\ b", false, true},
      {"\\{ \\} \\$ \\,", false, true},
      {"\\1", false, false},
      {"\\@x", false, false},
      {"\\(x\\)", false, false},
      {"a\\\nb", false, false},
      {"\\Alpha \\alpha", false, true},
      {"\\ALPHA", false, false},
      {"{H2O $x$}", true, true},
      {"{H2O $x}", true, false},
      {"{H2O $x$}", false, false},
      {"\\$", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check(c.math, c.dollars), c.accepted) << c.math << " dollars " << c.dollars;
  }
}

TEST(Guard, EveryListedNameIsFoundButShow) {
  ASSERT_EQ(environments().size(), 32u);
  ASSERT_EQ(commands().size(), 1051u);
  // Binary search needs byte order, capitals first.
  EXPECT_TRUE(std::is_sorted(environments().begin(), environments().end()));
  EXPECT_TRUE(std::adjacent_find(commands().begin(), commands().end(),
                                 [](auto a, auto b) { return !(a < b); }) == commands().end());
  for (auto name : commands()) {
    EXPECT_EQ(check("\\" + std::string(name) + " x", false), name != "show") << name;
  }
  for (auto name : environments()) {
    const std::string env(name);
    EXPECT_TRUE(check("\\begin{" + env + "}x\\end{" + env + "}", false)) << name;
  }
  for (std::string_view unlisted : {"begin", "end", "newcommand", "include", "openout", "csname", "Sum", "alphax"}) {
    EXPECT_FALSE(check("\\" + std::string(unlisted) + " x", false)) << unlisted;
  }
}

TEST(Guard, EveryControlSymbol) {
  const std::string symbols = ",;:! {}|\\#$%&_<>'\"^~=.`-/";
  ASSERT_EQ(symbols.size(), 25u);
  for (char c : symbols) EXPECT_TRUE(check(std::string("a\\") + c + "b", false)) << c;
  for (char c : std::string("()[]0@*?\t+")) EXPECT_FALSE(check(std::string("a\\") + c + "b", false)) << c;
}

}  // namespace
}  // namespace veltrani::api::latex::guard
