/*
 * Pins the exact output of the page-text functions and the summary figures of PdfDocInfo. Most
 * tests run a table of inputs through one function and print the input when a case fails. Whole
 * strings are compared, so a change to a heading, marker or separator shows up here.
 */
#include "tools/pdf/page_text.h"

#include <gtest/gtest.h>

namespace veltrani::tools {
namespace {

using Pages = std::vector<std::uint32_t>;

TEST(ParsePageSpec, Selections) {
  struct Case {
    std::string spec;
    std::uint32_t count;
    Pages want;
  };
  const Case cases[] = {
      {"ALL", 5, {1, 2, 3, 4, 5}}, {" all ", 5, {1, 2, 3, 4, 5}}, {"all", 0, {}},
      {"3,1,3", 5, {1, 3}},        {"2-5", 3, {2, 3}},             {"0", 3, {}},
      {"9", 3, {}},                {"5-2", 9, {}},                 {"0-2", 3, {1, 2}},
      {"+2", 3, {2}},              {" 1 - 3 ", 5, {1, 2, 3}},      {"1,,2,", 5, {1, 2}},
      {"", 5, {}},                 {"\u00a01,7-9\u2003", 9, {1, 7, 8, 9}},
      {"18446744073709551615", 3, {}},
      {"1-18446744073709551615", 3, {1, 2, 3}},
  };
  for (const auto& c : cases) {
    auto got = parse_page_spec(c.spec, c.count);
    ASSERT_TRUE(got) << c.spec << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.spec;
  }
}

TEST(ParsePageSpec, PartsThatDoNotReadFailTheWholeSpec) {
  struct Case {
    std::string spec;
    std::string want;
  };
  // The error quotes only the part that failed, trimmed: "1,x" names "x". "all" is accepted only
  // as the whole selection, and "1 2" fails because trimming does not touch inner spaces. The long
  // number is one above the 64-bit maximum.
  const Case cases[] = {
      {"-3", "invalid page spec part: \"-3\""},
      {"3-", "invalid page spec part: \"3-\""},
      {"1-2-3", "invalid page spec part: \"1-2-3\""},
      {"1,x", "invalid page spec part: \"x\""},
      {"1, all", "invalid page spec part: \"all\""},
      {"1 2", "invalid page spec part: \"1 2\""},
      {"+", "invalid page spec part: \"+\""},
      {"18446744073709551616", "invalid page spec part: \"18446744073709551616\""},
      {"say \"hi\"", "invalid page spec part: \"say \\\"hi\\\"\""},
  };
  for (const auto& c : cases) {
    auto got = parse_page_spec(c.spec, 10);
    ASSERT_FALSE(got) << c.spec;
    EXPECT_EQ(got.error(), c.want);
  }
}

TEST(FormatExtract, HeadsEachPageAndJoinsWithOneLineBreak) {
  // Pages 2 and 5 show that the heading takes the stored page number, not the position in the
  // list.
  const std::vector<PageText> pages{{2, "a"}, {5, "b"}};
  EXPECT_EQ(format_extract(pages), "--- Page 2 ---\na\n--- Page 5 ---\nb");
  EXPECT_EQ(format_extract({}), "");
}

TEST(SearchPages, LiteralQueriesMatchThemselvesCaseInsensitively) {
  // The lines end in "\r\n", and the expected hits hold no "\r", so it must be stripped with the
  // line break.
  const std::vector<PageText> pages{{1, "f(x) = a+b\r\nENERGY here\r\n(1) item"}};
  struct Case {
    std::string query;
    std::string want;
  };
  // Read as patterns, "f(x)" would look for "fx" and "a+b" for "ab", and neither is in the text.
  // These hits therefore depend on the quoting.
  const Case cases[] = {
      {"f(x)", "Page 1, line 1:\n>>> f(x) = a+b"},
      {"a+b", "Page 1, line 1:\n>>> f(x) = a+b"},
      {"Energy", "Page 1, line 2:\n>>> ENERGY here"},
      {"(1)", "Page 1, line 3:\n>>> (1) item"},
      {"x.y", "no matches found"},
  };
  for (const auto& c : cases) {
    auto got = search_pages(pages, c.query, true, 0);
    ASSERT_TRUE(got) << c.query;
    EXPECT_EQ(*got, c.want) << c.query;
  }
}

TEST(SearchPages, WindowsStayInsideThePage) {
  // The first page has five lines, as its final line break adds none. Three lines after the hit
  // reach "d", and "e" stays out. The second page's window does not reach back into the first.
  const std::vector<PageText> pages{{1, "hit\nb\nc\nd\ne\n"}, {4, "only hit"}};
  auto got = search_pages(pages, "hit", true, 3);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got,
            "Page 1, line 1:\n>>> hit\n    b\n    c\n    d\n\n"
            "Page 4, line 1:\n>>> only hit");

  const std::vector<PageText> middle{{2, "a\nb\nx\nc\nd"}};
  EXPECT_EQ(*search_pages(middle, "x", true, 1), "Page 2, line 3:\n    b\n>>> x\n    c");
  // Neighbouring hits each repeat their own window.
  EXPECT_EQ(*search_pages(middle, "[bc]", false, 1),
            "Page 2, line 2:\n    a\n>>> b\n    x\n\nPage 2, line 4:\n    x\n>>> c\n    d");
}

TEST(SearchPages, EmptyQueryHitsEveryLineAndEmptyTextHasNone) {
  // Even a query that matches everything finds nothing on page 2, because an empty text splits
  // into no lines.
  const std::vector<PageText> pages{{1, "a\nb"}, {2, ""}};
  EXPECT_EQ(*search_pages(pages, "", true, 0), "Page 1, line 1:\n>>> a\n\nPage 1, line 2:\n>>> b");
}

TEST(SearchHits, AHitWhoseContextHoldsABlankLineStaysOneHit) {
  const std::vector<PageText> pages{{3, "alpha\n\nbeta\n\nalpha again"}};
  auto hits = search_hits(pages, "alpha", true, 1);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 2u);
  EXPECT_EQ((*hits)[0], (PageHit{3, "Page 3, line 1:\n>>> alpha\n    "}));
  EXPECT_EQ((*hits)[1], (PageHit{3, "Page 3, line 5:\n    \n>>> alpha again"}));
  // The joined text is the same hits; splitting it at blank lines would not be.
  EXPECT_EQ(*search_pages(pages, "alpha", true, 1), (*hits)[0].text + "\n\n" + (*hits)[1].text);
  EXPECT_TRUE(search_hits(pages, "gamma", true, 1)->empty());
  // A pattern that does not compile is an error, unlike the search above, which succeeds with an
  // empty list.
  EXPECT_FALSE(search_hits(pages, "(", false, 1));
}

TEST(SearchPages, BadPatternIsAnError) {
  // No pages are given, which shows that the pattern is checked before any page is read.
  auto got = search_pages({}, "(", false, 3);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("invalid regex: ")) << got.error();
}

TEST(MathDensity, CountsMathematicalScalars) {
  struct Case {
    std::string text;
    double want;
  };
  const Case cases[] = {
      {"", 0.0},
      {"x \u2264 y", 0.2},
      {"\u03b1\u03b2\u03b3", 1.0},
      {"abc", 0.0},
      {"\xf0\x9d\x90\x80xx", 0.3333},  // U+1D400 counts once, not per byte
      {"a\u00b1b\u00d7c", 0.4},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(math_density(c.text), c.want) << c.text;
}

TEST(PdfDocInfo, MeanFlagsAndSizeClass) {
  // The mean is (10 + 11 + 0) / 3 = 7. Page 2 is flagged for a math share of exactly 0.03, page 3
  // for its one image.
  PdfDocInfo info{3, {{1, 10, 0, 0.0}, {2, 11, 0, 0.03}, {3, 0, 1, 0.0}}};
  EXPECT_EQ(info.mean_text_len(), 7u);
  EXPECT_EQ(info.flagged_pages(), (Pages{2, 3}));
  // Just under the bound, page 2 is no longer flagged, so 0.03 itself belongs to the flagged side.
  info.signals[1].math = 0.0299;
  EXPECT_EQ(info.flagged_pages(), (Pages{3}));
  // A document without pages has a mean of 0 instead of a division by zero.
  EXPECT_EQ(PdfDocInfo{}.mean_text_len(), 0u);

  // The pairs sit on both sides of each bound: 10 is the last "short" count and 40 the last
  // "medium" one.
  const std::pair<std::uint32_t, std::string_view> classes[] = {
      {0, "short"}, {10, "short"}, {11, "medium"}, {40, "medium"}, {41, "long"}};
  for (auto [pages, want] : classes) EXPECT_EQ((PdfDocInfo{pages, {}}.size_class()), want) << pages;
}

TEST(CapOutput, CutsAtTheLimitInScalarsWithANote) {
  // A text exactly at the limit stays whole, and one character more brings the cut and the note.
  EXPECT_EQ(cap_output(std::string(5, 'a'), 5), "aaaaa");
  EXPECT_EQ(cap_output(std::string(6, 'a'), 5), "aaaaa\n[content truncated at 5 characters]");
  // Multi-byte characters are never split.
  EXPECT_EQ(cap_output("\u00e9\u00e9\u00e9", 2), "\u00e9\u00e9\n[content truncated at 2 characters]");
}

}  // namespace
}  // namespace veltrani::tools
