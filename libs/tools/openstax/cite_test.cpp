/*
 * Checks the two pure halves of the citation code without a client: reading a catalogue document
 * into entries, and filling a textbook record from an entry and the book's metadata. The catalogue
 * text mixes good items with malformed ones, and the records are compared as JSON text where their
 * whole shape matters.
 */
#include "tools/openstax/cite.h"

#include <gtest/gtest.h>

namespace veltrani::tools::openstax::cite {
namespace {

using citation::Date;
using citation::Name;

TEST(ParseCatalog, SeniorAuthorsDatesAndSkippedItems) {
  const char* text = R"({"items":[
    {"title":"no meta"},
    {"meta":{"slug":"  "}},
    {"meta":{"slug":7}},
    {"meta":{"slug":" physics "},"publish_date":"2016-06-21",
     "authors":[{"value":{"name":"Ada Rivera","senior_author":true}},
                {"value":{"name":"Ben Osei","senior_author":false}},
                {"value":{"name":"Featuring Cy Lund","senior_author":true}},
                {"value":{"name":"Dee Moss","senior_author":true}}]},
    {"meta":{"slug":"biology"},"publish_date":"someday",
     "authors":[{"value":{"name":"Ben Osei"}},{"value":{"name":" ","senior_author":true}},{"value":{"name":3}},
                {"value":{"name":"FEATURING  Eve","senior_author":true}},{"value":{"name":"Cy Lund","senior_author":"yes"}}]},
    {"meta":{"slug":"chemistry"},"authors":"none","publish_date":20160621}
  ]})";
  // The first three items have no usable slug and vanish. For physics, Ben is dropped as not
  // senior and Cy as "Featuring". In biology each senior mark sits on a blank name, a "FEATURING"
  // entry or is not a boolean, so nobody counts as senior and both real names stay.
  const std::vector<CatalogBook> expected = {
      {"physics", {Name::create("Rivera", "Ada"), Name::create("Moss", "Dee")}, Date{2016, 6, 21}},
      {"biology", {Name::create("Osei", "Ben"), Name::create("Lund", "Cy")}, std::nullopt},
      {"chemistry", {}, std::nullopt},
  };
  auto got = parse_catalog(text);
  // The loop indexes both lists, so a wrong count has to stop the test here. Entries are compared
  // field by field because CatalogBook defines no equality.
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].slug, expected[i].slug);
    EXPECT_EQ(got[i].authors, expected[i].authors) << got[i].slug;
    EXPECT_EQ(got[i].published, expected[i].published) << got[i].slug;
  }
  EXPECT_TRUE(parse_catalog("not json").empty());
  EXPECT_TRUE(parse_catalog(R"({"items":{}})").empty());
}

TEST(BookSource, FillsATextbookRecord) {
  // A date with only a year has to come out as just the year, and the empty licence URL below must
  // leave no "url" key in the JSON.
  const CatalogBook book{"physics", {Name::create("Rivera", "Ada")}, Date{2016, {}, {}}};
  const License cc{"CC BY 4.0", ""};
  const auto source = book_source(" Physics ", std::string("physics"), cc, &book, std::string(" 1.2 Motion "));
  EXPECT_EQ(source.to_json().dump(),
            R"({"kind":"textbook","title":"Physics","authors":[{"family":"Rivera","given":"Ada"}],)"
            R"("date":{"year":2016},"publisher":"OpenStax","url":"https://openstax.org/details/books/physics",)"
            R"("section":"1.2 Motion","license":{"name":"CC BY 4.0"}})");

  // The placeholder is recognised after trimming, so the padded form is dropped like the exact
  // one.
  for (const char* section : {" (untitled section) ", "  ", "(untitled section)"}) {
    EXPECT_EQ(book_source("T", std::nullopt, std::nullopt, nullptr, std::string(section)).section, std::nullopt)
        << section;
  }
  EXPECT_EQ(book_source("T", std::nullopt, std::nullopt, nullptr, std::nullopt).to_json().dump(),
            R"({"kind":"textbook","title":"T","publisher":"OpenStax"})");
}

}  // namespace
}  // namespace veltrani::tools::openstax::cite
