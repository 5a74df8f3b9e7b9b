/*
 * Pins down the text and page-range conventions of references with tables of input and expected
 * output. The first two tests cover closing marks; the third covers how a range is recognised and
 * completed, and the last builds on it by checking how each style then shortens the second number.
 * Each table row carries its input into the failure message.
 */
#include <gtest/gtest.h>

#include "tools/citation/pages.h"
#include "tools/citation/text.h"

namespace veltrani::tools::citation {
namespace {

TEST(Sentence, ClosesOnceLookingPastQuotesAndAsterisks) {
  // Empty and blank input still gets a full stop, and so does "**", since nothing is left to end
  // in a mark once the asterisks are passed over. A closing parenthesis is not passed over, so
  // "(Ed.)" gains a second stop outside it.
  const std::pair<const char*, const char*> cases[] = {
      {"Title", "Title."},
      {"*Title*", "*Title*."},
      {"*Why?*", "*Why?*"},
      {"\u201CTitle.\u201D", "\u201CTitle.\u201D"},
      {"Rivera, A.", "Rivera, A."},
      {"Wow!  \n", "Wow!"},
      {"*Title* ", "*Title*."},
      {"\"Done. \" ", "\"Done. \""},
      {"", "."},
      {"  ", "."},
      {"**", "**."},
      {"(Ed.)", "(Ed.)."},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(sentence(text), expected) << text;
}

TEST(Quoted, PutsTheMarkInsideUnlessTheTitleCloses) {
  EXPECT_EQ(quoted(" Growth of dunes ", U'.'), "\u201CGrowth of dunes.\u201D");
  EXPECT_EQ(quoted("Why?", U'.'), "\u201CWhy?\u201D");
  EXPECT_EQ(quoted("Stop!", U'.'), "\u201CStop!\u201D");
  EXPECT_EQ(quoted("Ends.", U'.'), "\u201CEnds.\u201D");
  // Only a full stop counts as already made by a full stop; a comma is still added after "Ends.".
  EXPECT_EQ(quoted("Ends.", U','), "\u201CEnds.,\u201D");
  EXPECT_EQ(quoted("", U'.'), "\u201C.\u201D");
}

TEST(NumericRange, ReadsAscendingDigitRangesOnly) {
  using R = std::optional<std::pair<std::string, std::string>>;
  // A shorter second number borrows the leading digits of the first: in 1234-56 the "12" is put
  // before "56". Equal or falling ends, a leading zero, letters and a second hyphen all mean no
  // range, as does a number too large for 64 bits.
  const std::pair<const char*, R> cases[] = {
      {"1234-56", R{{"1234", "1256"}}},
      {"123-5", R{{"123", "125"}}},
      {" 3 \u2013 10 ", R{{"3", "10"}}},
      {"7\u20149", R{{"7", "9"}}},
      {"5-5", std::nullopt},
      {"12-10", std::nullopt},
      {"12-05", std::nullopt},
      {"05-12", std::nullopt},
      {"e12-e15", std::nullopt},
      {"12", std::nullopt},
      {"1-2-3", std::nullopt},
      {"-5", std::nullopt},
      {"1-99999999999999999999", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(numeric_range(text), expected) << text;
  EXPECT_EQ(full_range("123-5"), "123\u2013125");
  // Text that is no numeric range comes back unchanged, with its plain hyphen and not an en dash.
  EXPECT_EQ(full_range("S4-S9"), "S4-S9");
}

TEST(StylePages, ShorteningRuleOfEachStyle) {
  struct Case {
    const char* pages;
    const char* apa;
    const char* mla;
    const char* chicago;
  };
  // MLA keeps at least two digits of the second number, so 101-108 ends in "08". Chicago drops
  // that zero to give "8", but repeats the number in full when the first is a multiple of 100, as
  // in 100-104 and 1000-1009. When the hundreds change, 1496-1500 keeps three digits in both.
  const Case cases[] = {
      {"3-10", "3–10", "3–10", "3–10"},
      {"96-117", "96–117", "96–117", "96–117"},
      {"100-104", "100–104", "100–04", "100–104"},
      {"101-108", "101–108", "101–08", "101–8"},
      {"321-328", "321–328", "321–28", "321–28"},
      {"498-532", "498–532", "498–532", "498–532"},
      {"1087-1089", "1087–1089", "1087–89", "1087–89"},
      {"1103-1104", "1103–1104", "1103–04", "1103–4"},
      {"1496-1500", "1496–1500", "1496–500", "1496–500"},
      {"123-5", "123–125", "123–25", "123–25"},
      {"995-1005", "995–1005", "995–1005", "995–1005"},
      {"e12-e15", "e12-e15", "e12-e15", "e12-e15"},
      {"101-110", "101–110", "101–10", "101–10"},
      {"1000-1009", "1000–1009", "1000–09", "1000–1009"},
      {"12-05", "12-05", "12-05", "12-05"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(style_pages(c.pages, CitationStyle::Apa), c.apa) << c.pages;
    EXPECT_EQ(style_pages(c.pages, CitationStyle::Mla), c.mla) << c.pages;
    EXPECT_EQ(style_pages(c.pages, CitationStyle::Chicago), c.chicago) << c.pages;
  }
}

}  // namespace
}  // namespace veltrani::tools::citation
