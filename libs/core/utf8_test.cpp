#include "core/utf8.h"

#include <gtest/gtest.h>

namespace veltrani::core {
namespace {

TEST(Utf8, Validity) {
  struct Case {
    std::string s;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii text, long enough to cross words", true},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true},  // é € 😀
      {"\xc0\xaf", false},                             // overlong "/"
      {"\xe0\x80\xaf", false},                         // overlong
      {"\xed\xa0\x80", false},                         // surrogate
      {"\xf4\x90\x80\x80", false},                     // above U+10FFFF
      {"abc\xe2\x82", false},                          // cut inside a character
      {"\x80", false},
      {"12345678\xff", false},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8::is_valid(c.s), c.valid) << testing::PrintToString(c.s);
}

TEST(Utf8, LossyReplacesMaximalSubparts) {
  // "\xe2\x82" is one truncated sequence (one U+FFFD); "\xc0\xaf" is two.
  EXPECT_EQ(utf8::lossy("a\xe2\x82" "b"), "a\xef\xbf\xbd" "b");
  EXPECT_EQ(utf8::lossy("\xc0\xaf"), "\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(utf8::lossy("ok"), "ok");
}

TEST(Utf8, WhiteSpaceIsTheUnicodeProperty) {
  EXPECT_EQ(utf8::trim("\xe3\x80\x80 \t\xc2\x85x y\xe2\x80\xa8\r\n"), "x y");
  // Zero-width space and BOM are not white space.
  EXPECT_EQ(utf8::trim("\xe2\x80\x8bx\xef\xbb\xbf"), "\xe2\x80\x8bx\xef\xbb\xbf");
  // A stray continuation byte at the end is not trimmed, nor what precedes it.
  EXPECT_EQ(utf8::trim(" x \x80"), "x \x80");
  EXPECT_EQ(utf8::trim(" \t "), "");
}

TEST(Utf8, Counts) {
  struct Case {
    std::string s;
    std::size_t scalars, utf16;
  };
  const Case cases[] = {
      {"", 0, 0},
      {"abc", 3, 3},
      {"\xc3\xa9\xe2\x82\xac", 2, 2},
      {"\xf0\x9f\x98\x80x", 2, 3},
      {"a\xe2\x82", 2, 2},  // the cut sequence counts as one replacement
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::scalar_count(c.s), c.scalars) << testing::PrintToString(c.s);
    EXPECT_EQ(utf8::utf16_length(c.s), c.utf16) << testing::PrintToString(c.s);
  }
}

TEST(Utf8, CharBoundary) {
  std::string s = "a\xc3\xa9z";
  EXPECT_TRUE(utf8::is_char_boundary(s, 0));
  EXPECT_TRUE(utf8::is_char_boundary(s, 1));
  EXPECT_FALSE(utf8::is_char_boundary(s, 2));
  EXPECT_TRUE(utf8::is_char_boundary(s, 3));
  EXPECT_TRUE(utf8::is_char_boundary(s, 4));
  EXPECT_FALSE(utf8::is_char_boundary(s, 5));
}

TEST(Utf8, DebugQuoted) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"a/b", R"("a/b")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {std::string("\n\r\t\0", 4), R"("\n\r\t\0")"},
      {"\x01\x7f", R"("\u{1}\u{7f}")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xff", "\"\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8::debug_quoted(c.in), c.want);
}

}  // namespace
}  // namespace veltrani::core
