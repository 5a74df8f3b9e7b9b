/*
 * Checks the licence mapping and its wording, then the collection readers on a small collection
 * file and on fragments. The licence rows go from address and text to the expected record; the
 * reader cases show which match is taken, what is decoded and when nothing is returned. No client
 * is needed, since the readers take plain text.
 */
#include <gtest/gtest.h>

#include "tools/openstax/collection.h"
#include "tools/openstax/license.h"

namespace veltrani::tools::openstax {
namespace {

TEST(MapLicense, RecognisesCreativeCommonsAddresses) {
  using L = std::optional<License>;
  struct Case {
    const char* url;
    const char* name;
    L expected;
  };
  const Case cases[] = {
      {"http://www.creativecommons.org/licenses/by/4.0", "",
       License{"CC BY 4.0", "https://creativecommons.org/licenses/by/4.0/"}},
      {" HTTPS://CreativeCommons.org/Licenses/BY-NC-SA/3.0/ ", "ignored",
       License{"CC BY-NC-SA 3.0", "https://creativecommons.org/licenses/by-nc-sa/3.0/"}},
      {"https://https://www.www.creativecommons.org/licenses/by-nd/2.5//", "",
       License{"CC BY-ND 2.5", "https://creativecommons.org/licenses/by-nd/2.5/"}},
      {"https://creativecommons.org/licenses/by/4.0/legalcode", "",
       License{"CC BY 4.0", "https://creativecommons.org/licenses/by/4.0/"}},
      {"https://creativecommons.org/publicdomain/zero/1.0b/", "",
       License{"CC0 1.0b", "https://creativecommons.org/publicdomain/zero/1.0b/"}},
      // Falls back to the address as declared.
      {" https://creativecommons.org/licenses/by/4.0a ", "CC",
       License{"https://creativecommons.org/licenses/by/4.0a", "https://creativecommons.org/licenses/by/4.0a"}},
      {"https://creativecommons.org/licenses/by-xx/4.0", "",
       License{"https://creativecommons.org/licenses/by-xx/4.0", "https://creativecommons.org/licenses/by-xx/4.0"}},
      {"https://creativecommons.org/licenses/by", "",
       License{"https://creativecommons.org/licenses/by", "https://creativecommons.org/licenses/by"}},
      {"https://example.org/licenses/by/4.0", "",
       License{"https://example.org/licenses/by/4.0", "https://example.org/licenses/by/4.0"}},
      {"  ", "Creative Commons\n   Attribution ", License{"Creative Commons Attribution", ""}},
      {"", " ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(map_license(c.url, c.name), c.expected) << c.url;
}

TEST(MapLicense, ClauseAndAttribution) {
  const License cc{"CC BY 4.0", "https://creativecommons.org/licenses/by/4.0/"};
  EXPECT_EQ(cc.clause(), "licensed CC BY 4.0 (https://creativecommons.org/licenses/by/4.0/)");
  EXPECT_EQ((License{"https://x.org/l", "https://x.org/l"}).clause(), "licensed under https://x.org/l");
  EXPECT_EQ((License{"Some licence", ""}).clause(), "licensed Some licence");
  EXPECT_EQ(attribution("Physics", cc),
            "Source: Physics \u2014 OpenStax, licensed CC BY 4.0 (https://creativecommons.org/licenses/by/4.0/).");
  EXPECT_EQ(attribution("Physics", std::nullopt),
            "Source: Physics \u2014 OpenStax (its license could not be read; check the book's page on openstax.org "
            "before reuse).");
}

TEST(CollectionReaders, FirstMatchOfEachElement) {
  // The book's title is broken over two lines and a module has a title element of its own; the
  // authors attribute holds a blank entry, a suffix, an upper-case "FEATURING" and a lone "PhD".
  const std::string text = R"(<?xml version="1.0"?>
<col:collection xmlns:col="http://cnx.rice.edu/collxml" authors="Ada Rivera, , Ben Osei Jr., FEATURING Cy Lund, PhD">
  <col:metadata>
    <md:title>College
      Physics&#160;2e</md:title>
    <md:slug> college-physics-2e </md:slug>
    <md:license url="http://creativecommons.org/licenses/by/4.0"/>
  </col:metadata>
  <col:content><col:module document="m1"><md:title>Preface</md:title></col:module></col:content>
</col:collection>)";
  // The no-break space from the character reference survives, while the line break and indentation
  // become one space.
  EXPECT_EQ(collection_title(text), "College Physics\u00A02e");
  EXPECT_EQ(collection_slug(text), "college-physics-2e");
  EXPECT_EQ(collection_license(text), (License{"CC BY 4.0", "https://creativecommons.org/licenses/by/4.0/"}));
  // Of the five comma-separated entries two remain: the blank one, the featured one and "PhD" give
  // no author, and "Jr." is kept as a suffix.
  const std::vector<citation::Name> authors = {citation::Name::create("Rivera", "Ada"),
                                               citation::Name{"Osei", "Ben", "Jr."}};
  EXPECT_EQ(collection_authors(text), authors);

  EXPECT_EQ(collection_title("<md:title> \n\t </md:title>"), std::nullopt);
  // Markup inside the title is left in; only the entity is decoded.
  EXPECT_EQ(collection_title("<md:title><b>x</b> &amp; y</md:title>"), "<b>x</b> & y");
  EXPECT_EQ(collection_slug("<md:slug>-physics</md:slug>"), std::nullopt);
  EXPECT_EQ(collection_slug("<md:title>x</md:title>"), std::nullopt);
  // The authors attribute is not read from single quotes, whereas the licence's url is, as the
  // last case shows.
  EXPECT_EQ(collection_authors("<collection x='1' authors='single quoted'>"), std::vector<citation::Name>{});
  // An empty url counts as undeclared, so the element's text, put on one line, names the licence.
  EXPECT_EQ(collection_license(R"(<md:license url="">Creative Commons
  Attribution</md:license>)"),
            (License{"Creative Commons Attribution", ""}));
  EXPECT_EQ(collection_license("<md:license/>"), std::nullopt);
  EXPECT_EQ(collection_license("<md:license url='https://x.org/l?a=1&amp;b=2'>ignored</md:license>"),
            (License{"https://x.org/l?a=1&b=2", "https://x.org/l?a=1&b=2"}));
}

}  // namespace
}  // namespace veltrani::tools::openstax
