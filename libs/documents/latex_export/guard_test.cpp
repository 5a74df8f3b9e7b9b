/*
 * Checks the allow-list from both sides: hand-picked formulas with their expected verdict, then
 * every name in the two tables and every control symbol, each put into a small formula of its own.
 * The character tests pin which coverage a code point gets, and that `check` refuses whatever is
 * not `Default` apart from the highlight sentinels.
 */
#include "documents/latex_export/guard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>

namespace veltrani::documents::latex_export::guard {
namespace {

// One formula and the verdict expected for it.
struct Case {
  std::string_view math;
  // Passed on as `dollars_allowed`.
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
  // The sizes are pinned, so adding or removing a name means updating these numbers too.
  ASSERT_EQ(environments().size(), 32u);
  ASSERT_EQ(commands().size(), 1051u);
  // Binary search needs byte order, capitals first.
  EXPECT_TRUE(std::is_sorted(environments().begin(), environments().end()));
  // Looks for a neighbouring pair that is not strictly ascending. Unlike `std::is_sorted`, this
  // also finds duplicates.
  EXPECT_TRUE(std::adjacent_find(commands().begin(), commands().end(),
                                 [](auto a, auto b) { return !(a < b); }) == commands().end());
  for (auto name : commands()) {
    // The space ends the command name, so the "x" after it is not read as part of it.
    EXPECT_EQ(check("\\" + std::string(name) + " x", false), name != "show") << name;
  }
  for (auto name : environments()) {
    const std::string env(name);
    EXPECT_TRUE(check("\\begin{" + env + "}x\\end{" + env + "}", false)) << name;
  }
  // "begin" and "end" fail because no brace follows them, the others because the table lacks them.
  // "Sum" and "alphax" show that case and the full length of a name count.
  for (std::string_view unlisted : {"begin", "end", "newcommand", "include", "openout", "csname", "Sum", "alphax"}) {
    EXPECT_FALSE(check("\\" + std::string(unlisted) + " x", false)) << unlisted;
  }
}

TEST(Guard, EveryControlSymbol) {
  const std::string symbols = ",;:! {}|\\#$%&_<>'\"^~=.`-/";
  // Guards this copy of the list against a lost or added character.
  ASSERT_EQ(symbols.size(), 25u);
  // Even a lone brace or dollar passes here, because its backslash keeps it out of the balance.
  for (char c : symbols) EXPECT_TRUE(check(std::string("a\\") + c + "b", false)) << c;
  for (char c : std::string("()[]0@*?\t+")) EXPECT_FALSE(check(std::string("a\\") + c + "b", false)) << c;
}

// Many cases sit in the gaps between ranges: U+3105 lies between kana and Hangul jamo, U+3400 just
// below the unified ideographs. U+3008 is in two tables and must come out as `Default`.
TEST(Guard, CoverageNamesWhatEachCharacterNeeds) {
  const std::pair<char32_t, Coverage> cases[] = {
      {U'a', Coverage::Default},        {U'\u00E9', Coverage::Default},   {U'\u0141', Coverage::Default},
      {U'\u2014', Coverage::Default},   {U'\u3008', Coverage::Default},   {U'\u00F0', Coverage::Latin},
      {U'\u0105', Coverage::Latin},     {U'\u00AB', Coverage::Latin},     {U'\u0391', Coverage::Greek},
      {U'\u03AE', Coverage::Greek},     {U'\u1F00', Coverage::Greek},     {U'\u03D1', Coverage::None},
      {U'\u0416', Coverage::Cyrillic},  {U'\u0491', Coverage::Cyrillic},  {U'\u0500', Coverage::None},
      {U'\u4E2D', Coverage::Han},       {U'\u3042', Coverage::Han},       {U'\u30A2', Coverage::Han},
      {U'\uFF01', Coverage::Han},       {U'\uD55C', Coverage::Hangul},    {U'\u0627', Coverage::None},
      {U'\U0001F600', Coverage::None},  {U'\uE005', Coverage::None},      {U'\u017F', Coverage::None},
      {U'\u0126', Coverage::None},      {U'\uFFFD', Coverage::None},      {U'\U00010144', Coverage::None},
      {U'\u3131', Coverage::Hangul},    {U'\u3105', Coverage::None},      {U'\u3400', Coverage::None},      {U'\U00020000', Coverage::None},
  };
  for (const auto& [c, expected] : cases) {
    // Failures print the code point, which stays readable for characters a terminal cannot show.
    EXPECT_EQ(coverage(c), expected) << code_point(c);
  }
  EXPECT_EQ(code_point(U'\u00F0'), "U+00F0");
  EXPECT_EQ(code_point(U'\U0001F600'), "U+1F600");
}

// Greek, Cyrillic and Han letters have coverage, yet not the default one, so they are refused in
// mathematics. "a\xC3" ends in the middle of a character and tests the decoding failure.
TEST(Guard, RefusesMathWithCharactersBeyondTheFixedFonts) {
  const std::pair<std::string_view, bool> cases[] = {
      {"\\text{\u00E9t\u00E9} \u2192", true},
      {"\u03B1 + \u03B2", false},
      {"\\text{\u041F\u0440\u0438}", false},
      {"\\text{\u4E2D}", false},
      {"x \U0001F600", false},
      {"\\text{\u00F0}", false},
      {"a\xC3", false},
      // Highlight boundaries inside a formula are resolved later.
      {"\uE001x\uE000 + y", true},
  };
  for (const auto& [math, accepted] : cases) EXPECT_EQ(check(math, false), accepted) << math;
}

}  // namespace
}  // namespace veltrani::documents::latex_export::guard
