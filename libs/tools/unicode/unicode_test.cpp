#include "tools/unicode/unicode.h"

#include <gtest/gtest.h>

namespace veltrani::tools::unicode {
namespace {

TEST(Unicode, PropertiesBeyondAscii) {
  EXPECT_TRUE(is_alphanumeric(U'é'));
  EXPECT_TRUE(is_alphanumeric(U'Ж'));
  EXPECT_TRUE(is_alphanumeric(U'\u0663'));  // Arabic-Indic digit three (Nd)
  EXPECT_TRUE(is_alphanumeric(U'\u216B'));  // Roman numeral twelve (Nl)
  EXPECT_TRUE(is_alphanumeric(U'\u00BD'));  // vulgar fraction one half (No)
  EXPECT_FALSE(is_alphanumeric(U'\u2019'));
  EXPECT_FALSE(is_alphanumeric(U'-'));
  EXPECT_FALSE(is_alphanumeric(U'\u00A0'));
  EXPECT_FALSE(is_alphabetic(U'7'));
  EXPECT_TRUE(is_alphanumeric(U'7'));
}

TEST(Unicode, FullCaseMappingsInTheRootLocale) {
  EXPECT_EQ(to_lower("ÉTÉ Über"), "été über");
  EXPECT_EQ(to_lower("\u039F\u0394\u039F\u03A3"), "\u03BF\u03B4\u03BF\u03C2");  // final sigma
  EXPECT_EQ(to_lower("\u0130"), "i\u0307");                                    // not the Turkish rule
  EXPECT_EQ(to_lower("Title Case"), "title case");
  EXPECT_EQ(to_upper("ß"), "SS");
  EXPECT_EQ(to_upper("\u01C6"), "\u01C4");
  EXPECT_EQ(to_lower("a\xFF"), "a\xEF\xBF\xBD");
}

TEST(Unicode, WhiteSpaceSplitting) {
  EXPECT_EQ(split_white_space("\u00a0a  b\u3000\tc\n"), (std::vector<std::string_view>{"a", "b", "c"}));
  EXPECT_TRUE(split_white_space(" \n ").empty());
  // A zero-width space is not white space.
  EXPECT_EQ(collapse_white_space("  one \u2028 two\u200b  "), "one two\u200b");
}

}  // namespace
}  // namespace veltrani::tools::unicode
