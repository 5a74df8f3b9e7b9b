// Whole entries of the three styles, byte for byte, italics markers
// included. The sample works are shared by the three tables so that a
// change in one field shows up in every style that reads it.
#include <gtest/gtest.h>

#include "tools/citation/apa.h"
#include "tools/citation/chicago.h"
#include "tools/citation/citation.h"
#include "tools/citation/mla.h"

namespace veltrani::tools::citation {
namespace {

// The suffix is set after Name::create, so a test states it outright and does not depend on how a
// name is split.
Name person(const char* family, const char* given, std::optional<std::string> suffix = std::nullopt) {
  Name n = Name::create(family, given);
  n.suffix = std::move(suffix);
  return n;
}
// These names come before the sources because constants at namespace scope in one file are
// initialised in order of definition, and the sources copy them.
const Name kAda = person("Rivera", "Ada");
const Name kBen = person("Osei", "Ben");
const Name kCy = person("Lund", "Cy");
// A group has an empty given name, so the styles print "Tide Watch" whole, with no initials and no
// inverted order.
const Name kTideWatch = Name::create("Tide Watch", "");

// The designated initialisers must follow the field order of Source, or the code does not compile.
// Kind is left out here because Article is the default.
const Source kArticle{.title = "Tidal energy in small bays",
                      .authors = {kAda, kBen},
                      .date = Date{2019, 6, 2},
                      .container = "Journal of Coastal Studies",
                      .volume = "12",
                      .issue = "3",
                      .pages = "45-67"};
// Has no authors, so all three styles let the editor lead the entry, each with its own mark:
// "(Ed.)", "editor" or "ed.".
const Source kEditedBook{.kind = SourceKind::EditedBook,
                         .title = "Coastal systems",
                         .editors = {kAda},
                         .date = Date{2018, {}, {}},
                         .publisher = "Harbor Press"};
// The place shows up only in the Chicago entry, as "Boston: Harbor Press"; the APA and MLA entries
// leave it out.
const Source kTranslatedBook{.kind = SourceKind::Book,
                             .title = "Field guide to dunes",
                             .authors = {kBen},
                             .translators = {kCy},
                             .date = Date{2020, {}, {}},
                             .publisher = "Harbor Press",
                             .place = "Boston",
                             .edition = "2nd"};
// The range 101-118 separates the styles: APA prints it in full as 101–118, while MLA and Chicago
// shorten the end to 101–18.
const Source kChapter{.kind = SourceKind::Chapter,
                      .title = "Salt marsh sediments",
                      .authors = {kBen},
                      .editors = {kAda, kCy},
                      .date = Date{2018, {}, {}},
                      .container = "Coastal systems",
                      .publisher = "Harbor Press",
                      .place = "Boston",
                      .pages = "101-118"};
// Author and site are the same on purpose. APA then leaves the site out, while Chicago prints
// "Tide Watch" twice, before and after the title.
const Source kWebPage{.kind = SourceKind::WebPage,
                      .title = "Spring tides",
                      .authors = {kTideWatch},
                      .date = Date{2021, 3, 3},
                      .accessed = Date{2021, 4, 5},
                      .container = "Tide Watch"};
// With a section set, MLA and Chicago open with the quoted section and then name the book. APA
// cites the book alone. Month and day are set to show that a textbook prints only its year.
const Source kTextbookSection{.kind = SourceKind::Textbook,
                              .title = "Physics for everyone",
                              .date = Date{2022, 9, 1},
                              .publisher = "Harbor Press",
                              .edition = "2nd",
                              .section = "Energy transfer"};

// Takes the sample by value, so each change works on a copy and the shared constants stay as they
// are for the other cases.
Source with(Source s, auto change) {
  change(s);
  return s;
}

std::vector<Name> people(std::size_t n) {
  std::vector<Name> out;
  // Numbering starts at 1, so a family name shows its place in the list and a cut-off can be read
  // straight from the output. The temporary string lives until the whole statement ends, so its
  // c_str() stays valid during the call.
  for (std::size_t i = 0; i < n; ++i) out.push_back(person(("F" + std::to_string(i + 1)).c_str(), "Gil"));
  return out;
}

struct Case {
  const char* what;
  Source source;
  std::string expected;
};

// Uses EXPECT so that one wrong entry does not hide the rest of the table; the style label and the
// case's own words tell which row failed.
void expect_entries(CitationStyle style, const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(citation(c.source, style), c.expected) << style.label() << ": " << c.what;
}

// Who leads decides the layout. Editors lead an edited book without authors, but elsewhere they
// stand in parentheses after the title, as in "(A. Rivera, Ed.)". When nobody leads, the title
// moves in front of the date: "*Field guide to dunes*. (n.d.)." A publisher equal to the group
// author after trimming is dropped, so " Tide Watch " does not appear a second time.
TEST(Apa, Entries) {
  // Some parts depend on others. An article prints volume, issue and pages only with a container,
  // and a container of blanks counts as absent; an issue also needs its volume. A revised date
  // stands in for a missing one, and month 13 reduces Date{2020, 13, 2} to "(2020)". A title that
  // ends in "?" gets no period. The page list "7, 9" takes "pp." although it holds no range.
  expect_entries(
      CitationStyle::Apa,
      {
          {"article", kArticle,
           "Rivera, A., & Osei, B. (2019). Tidal energy in small bays. *Journal of Coastal Studies*, *12*(3), 45–67."},
          {"edited book", with(kEditedBook, [](Source& s) { s.edition = "2nd"; }),
           "Rivera, A. (Ed.). (2018). *Coastal systems* (2nd ed.). Harbor Press."},
          {"two editors lead", with(kEditedBook, [](Source& s) { s.editors = {kAda, kCy}; }),
           "Rivera, A., & Lund, C. (Eds.). (2018). *Coastal systems*. Harbor Press."},
          {"translated book", kTranslatedBook,
           "Osei, B. (2020). *Field guide to dunes* (C. Lund, Trans.; 2nd ed.). Harbor Press."},
          {"book with editors and authors",
           with(kTranslatedBook, [](Source& s) { s.editors = {kAda}; s.translators.clear(); s.edition.reset(); }),
           "Osei, B. (2020). *Field guide to dunes* (A. Rivera, Ed.). Harbor Press."},
          {"chapter", kChapter,
           "Osei, B. (2018). Salt marsh sediments. In A. Rivera & C. Lund (Eds.), *Coastal systems* (pp. 101–118). "
           "Harbor Press."},
          {"chapter, one page and an edition",
           with(kChapter, [](Source& s) { s.editors = {kAda}; s.pages = "7"; s.edition = "3rd"; }),
           "Osei, B. (2018). Salt marsh sediments. In A. Rivera (Ed.), *Coastal systems* (3rd ed., p. 7). Harbor "
           "Press."},
          {"chapter, page list", with(kChapter, [](Source& s) { s.editors.clear(); s.pages = "7, 9"; }),
           "Osei, B. (2018). Salt marsh sediments. In *Coastal systems* (pp. 7, 9). Harbor Press."},
          {"chapter without container",
           with(kChapter, [](Source& s) { s.editors.clear(); s.container.reset(); s.pages.reset(); s.publisher.reset(); }),
           "Osei, B. (2018). Salt marsh sediments. In."},
          {"web page of its own site", kWebPage, "Tide Watch. (2021, March 3). *Spring tides*."},
          {"web page of another site",
           with(kWebPage, [](Source& s) { s.authors = {kAda}; s.date = Date{2021, 3, {}}; s.url = "https://tw.org/s"; }),
           "Rivera, A. (2021, March). *Spring tides*. Tide Watch. https://tw.org/s"},
          {"web page revised, bad month",
           with(kWebPage, [](Source& s) { s.date.reset(); s.revised = Date{2020, 13, 2}; }),
           "Tide Watch. (2020). *Spring tides*."},
          {"book without author or date",
           {.kind = SourceKind::Book, .title = "Field guide to dunes", .publisher = "Harbor Press"},
           "*Field guide to dunes*. (n.d.). Harbor Press."},
          {"textbook editors do not lead", with(kTextbookSection, [](Source& s) { s.editors = {kAda}; }),
           "*Physics for everyone* (A. Rivera, Ed.; 2nd ed.). (2022). Harbor Press."},
          {"group author is the publisher",
           {.kind = SourceKind::Book, .title = "Tides", .authors = {kTideWatch}, .publisher = " Tide Watch "},
           "Tide Watch. (n.d.). *Tides*."},
          {"classic with original date",
           {.kind = SourceKind::Classic,
            .title = "On dunes",
            .authors = {kBen},
            .date = Date{1999, 1, 2},
            .original_date = "1850",
            .publisher = "Harbor Press",
            .doi = "10.1/od"},
           "Osei, B. (1999). *On dunes*. Harbor Press. https://doi.org/10.1/od (Original work published 1850)"},
          {"nothing at all", Source{}, ". (n.d.)."},
          {"title closing itself", {.title = "Why tides?", .date = Date{2001, {}, {}}}, "Why tides? (2001)."},
          {"article without container drops volume and pages",
           with(kArticle, [](Source& s) { s.container = "  "; }),
           "Rivera, A., & Osei, B. (2019). Tidal energy in small bays."},
          {"issue without volume", with(kArticle, [](Source& s) { s.volume.reset(); s.pages.reset(); }),
           "Rivera, A., & Osei, B. (2019). Tidal energy in small bays. *Journal of Coastal Studies*."},
          {"white space collapses, not in the licence",
           with(kArticle,
                [](Source& s) {
                  // The line break and the runs of blanks each become one space and the outer ones
                  // go, which gives "Tidal energy".
                  s.title = "Tidal\n energy  ";
                  // Dropping the container takes volume, issue and pages with it, so the licence
                  // follows the title directly.
                  s.container.reset();
                  // The two blanks inside the name must survive: the licence text is printed as
                  // stored, "CC  BY", unlike the title above.
                  s.license = SourceLicense{"CC  BY", "https://cc.org/by"};
                }),
           "Rivera, A., & Osei, B. (2019). Tidal energy. Licensed under CC  BY (https://cc.org/by)."},
          {"licence with its name as URL",
           with(kEditedBook, [](Source& s) { s.license = SourceLicense{"https://cc.org/by", " https://cc.org/by"}; }),
           "Rivera, A. (Ed.). (2018). *Coastal systems*. Harbor Press. Licensed under https://cc.org/by."},
          {"licence with a blank name", with(kEditedBook, [](Source& s) { s.license = SourceLicense{" ", "https://x"}; }),
           "Rivera, A. (Ed.). (2018). *Coastal systems*. Harbor Press."},
      });
}

TEST(Apa, AuthorLists) {
  EXPECT_EQ(apa::authors({}), "");
  EXPECT_EQ(apa::authors({kAda}), "Rivera, A.");
  // The comma before the ampersand stays, even with just two authors, as the article entry above
  // shows.
  EXPECT_EQ(apa::authors({kAda, kBen, kCy}), "Rivera, A., Osei, B., & Lund, C.");
  // Twenty is the largest number of authors listed in full; one more switches to the shortened
  // form.
  const std::string twenty = apa::authors(people(20));
  EXPECT_TRUE(twenty.ends_with("F18, G., F19, G., & F20, G.")) << twenty;
  // With 21 authors the first 19 are printed, then the dots, then the last one with no ampersand.
  // F20 is the one left out.
  EXPECT_EQ(apa::authors(people(21)),
            "F1, G., F2, G., F3, G., F4, G., F5, G., F6, G., F7, G., F8, G., F9, G., F10, G., F11, G., F12, G., "
            "F13, G., F14, G., F15, G., F16, G., F17, G., F18, G., F19, G., . . . F21, G.");
  // Direct order puts the initials first, the form used for editors and translators inside an
  // entry, as in "In A. Rivera & C. Lund (Eds.)".
  EXPECT_EQ(apa::direct({kAda, kCy, person("Moss", "Dee")}), "A. Rivera, C. Lund, & D. Moss");
}

TEST(Mla, Entries) {
  // Dates run day, month, year with long month names shortened: "3 Mar. 2021", "Sept. 2020", but
  // "2 June 2019". The access date is a sentence of its own after the closing period. Three
  // authors already shrink to the first one and "et al." A publisher that repeats the site name is
  // printed once. The original date of a classic stands between title and publisher.
  expect_entries(
      CitationStyle::Mla,
      {
          {"article", kArticle,
           "Rivera, Ada, and Ben Osei. “Tidal energy in small bays.” *Journal of Coastal Studies*, vol. 12, no. 3, "
           "2 June 2019, pp. 45–67."},
          {"article with only a volume and a year",
           {.title = "Tidal energy", .date = Date{2019, {}, {}}, .volume = "12"}, "“Tidal energy.” Vol. 12, 2019."},
          {"issue without volume", {.title = "Tidal energy", .issue = "4"}, "“Tidal energy.” No. 4."},
          {"question title keeps the list's case", {.title = "Why?", .volume = "12"}, "“Why?” vol. 12."},
          {"book with translator", kTranslatedBook,
           "Osei, Ben. *Field guide to dunes*. Translated by Cy Lund, 2nd ed., Harbor Press, 2020."},
          {"edited book", kEditedBook, "Rivera, Ada, editor. *Coastal systems*. Harbor Press, 2018."},
          {"two editors lead", with(kEditedBook, [](Source& s) { s.editors = {kAda, kCy}; }),
           "Rivera, Ada, and Cy Lund, editors. *Coastal systems*. Harbor Press, 2018."},
          {"chapter", kChapter,
           "Osei, Ben. “Salt marsh sediments.” *Coastal systems*, edited by Ada Rivera and Cy Lund, Harbor Press, "
           "2018, pp. 101–18."},
          {"chapter without container", with(kChapter, [](Source& s) { s.container.reset(); }),
           "Osei, Ben. “Salt marsh sediments.” Edited by Ada Rivera and Cy Lund, Harbor Press, 2018, pp. 101–18."},
          {"web page with access date", with(kWebPage, [](Source& s) { s.authors.clear(); }),
           "“Spring tides.” *Tide Watch*, 3 Mar. 2021. Accessed 5 Apr. 2021."},
          {"web page publisher equal to site",
           with(kWebPage, [](Source& s) { s.authors.clear(); s.publisher = "Tide Watch"; s.accessed.reset(); }),
           "“Spring tides.” *Tide Watch*, 3 Mar. 2021."},
          {"web page revised, url without scheme",
           with(kWebPage,
                [](Source& s) {
                  // Without an author the quoted title leads the entry.
                  s.authors.clear();
                  // Differs from the site name, so both are printed; the case above covers the
                  // equal pair.
                  s.publisher = "Sea Trust";
                  // The publication date has to go, or the revised date set next would not be
                  // used.
                  s.date.reset();
                  s.revised = Date{2020, 9, {}};
                  s.accessed.reset();
                  s.url = " https://tw.org/spring ";
                }),
           "“Spring tides.” *Tide Watch*, Sea Trust, Sept. 2020, tw.org/spring."},
          {"textbook section", kTextbookSection, "“Energy transfer.” *Physics for everyone*, 2nd ed., Harbor Press, 2022."},
          {"textbook section with blank book title", with(kTextbookSection, [](Source& s) { s.title = " "; }),
           "“Energy transfer.” **, 2nd ed., Harbor Press, 2022."},
          {"textbook without section",
           with(kTextbookSection, [](Source& s) { s.section.reset(); s.editors = {kAda}; }),
           "*Physics for everyone*. Edited by Ada Rivera, 2nd ed., Harbor Press, 2022."},
          {"classic with original date",
           {.kind = SourceKind::Classic,
            .title = "On dunes",
            .authors = {kBen},
            .date = Date{1999, {}, {}},
            .original_date = "1850",
            .publisher = "Harbor Press",
            .doi = "10.1/od"},
           "Osei, Ben. *On dunes*. 1850. Harbor Press, 1999, https://doi.org/10.1/od."},
          {"book without title", {.kind = SourceKind::Book, .url = "ftp://x.org/b"}, ". Ftp://x.org/b."},
          {"three authors", with(kArticle, [](Source& s) { s.authors = {kAda, kBen, kCy}; s.container.reset(); }),
           "Rivera, Ada, et al. “Tidal energy in small bays.” Vol. 12, no. 3, 2 June 2019, pp. 45–67."},
      });
}

TEST(Mla, NamesAndPages) {
  // "Jr." follows a comma, while the "III" on the next line follows only a space.
  EXPECT_EQ(mla::authors({kAda, person("Osei", "Ben", "Jr.")}), "Rivera, Ada, and Ben Osei, Jr.");
  EXPECT_EQ(mla::authors({kAda, person("Osei", "Ben", "III")}), "Rivera, Ada, and Ben Osei III");
  // Direct order lists all three names, where mla::authors would cut the same list to "et al."
  EXPECT_EQ(mla::direct({kAda, kBen, kCy}), "Ada Rivera, Ben Osei, and Cy Lund");
  // The end of a range keeps at least two digits, so 104 after 100 becomes "04" and not "4".
  EXPECT_EQ(mla::pages("100-104"), "pp. 100–04");
  EXPECT_EQ(mla::pages("7"), "p. 7");
  // An em dash is left as it is and nothing is shortened, but the text still counts as several
  // pages and takes "pp."
  EXPECT_EQ(mla::pages("S4\u2014S9"), "pp. S4\u2014S9");
}

// An article joins its parts by position: the volume follows the journal directly, the year stands
// in parentheses and the pages come after a colon, "12, no. 3 (2019): 45–67". Without container
// and volume the issue is lost as well, but the year remains. A chapter gives its pages bare,
// without "pp.", before the place and publisher.
TEST(Chicago, Entries) {
  // A web page prints one date only. The publication date comes first, then the revised date as
  // "Last modified", then the access date as "Accessed". The case with all three set therefore
  // ends in "March 3, 2021" alone.
  expect_entries(
      CitationStyle::Chicago,
      {
          {"article", kArticle,
           "Rivera, Ada, and Ben Osei. “Tidal energy in small bays.” *Journal of Coastal Studies* 12, no. 3 (2019): "
           "45–67."},
          {"issue without volume",
           with(kArticle, [](Source& s) { s.volume.reset(); s.container.reset(); s.pages.reset(); }),
           "Rivera, Ada, and Ben Osei. “Tidal energy in small bays.” (2019)."},
          {"article without container part", {.title = "Tidal energy", .issue = "3"}, "“Tidal energy.”"},
          {"book", kTranslatedBook,
           "Osei, Ben. *Field guide to dunes*. Translated by Cy Lund. 2nd ed. Boston: Harbor Press, 2020."},
          {"edited book", kEditedBook, "Rivera, Ada, ed. *Coastal systems*. Harbor Press, 2018."},
          {"two editors lead", with(kEditedBook, [](Source& s) { s.editors = {kAda, kCy}; }),
           "Rivera, Ada, and Cy Lund, eds. *Coastal systems*. Harbor Press, 2018."},
          {"chapter", kChapter,
           "Osei, Ben. “Salt marsh sediments.” In *Coastal systems*, edited by Ada Rivera and Cy Lund, 101–18. "
           "Boston: Harbor Press, 2018."},
          {"chapter without container or facts",
           with(kChapter,
                [](Source& s) {
                  s.container.reset();
                  s.editors.clear();
                  s.pages.reset();
                  // Date, publisher and place together make up the closing facts. A year or a
                  // place alone still prints, as the facts checks below show, so all three are
                  // cleared here.
                  s.date.reset();
                  s.publisher.reset();
                  s.place.reset();
                }),
           "Osei, Ben. “Salt marsh sediments.” In."},
          {"web page revised", with(kWebPage, [](Source& s) { s.authors.clear(); s.date.reset(); s.revised = Date{2021, 3, 3}; }),
           "“Spring tides.” Tide Watch. Last modified March 3, 2021."},
          {"web page dated, revised and accessed", with(kWebPage, [](Source& s) { s.revised = Date{2022, {}, {}}; }),
           "Tide Watch. “Spring tides.” Tide Watch. March 3, 2021."},
          {"web page accessed only",
           with(kWebPage, [](Source& s) { s.authors.clear(); s.date.reset(); s.url = "https://tw.org/s"; }),
           "“Spring tides.” Tide Watch. Accessed April 5, 2021. https://tw.org/s."},
          {"textbook section", kTextbookSection, "“Energy transfer.” In *Physics for everyone*. Harbor Press, 2022."},
          {"textbook section without facts",
           with(kTextbookSection, [](Source& s) { s.date.reset(); s.publisher.reset(); }),
           "“Energy transfer.” In *Physics for everyone*."},
          {"book with only a year", {.kind = SourceKind::Book, .title = "Dunes", .date = Date{2020, 1, 1}},
           "*Dunes*. 2020."},
          {"untitled book", {.kind = SourceKind::Classic, .place = "Boston"}, ". Boston."},
          {"suffixes", with(kEditedBook, [](Source& s) {
             // The same kind of suffix is set off differently by position: the inverted first name
             // gives "Osei, Ben, Jr.", the second name in direct order gives "Cy Lund Sr." without
             // a comma.
             s.authors = {person("Osei", "Ben", "Jr."), person("Lund", "Cy", "Sr.")};
             // The sample's editor is removed, so the two authors are the only people in the
             // entry.
             s.editors.clear();
           }),
           "Osei, Ben, Jr., and Cy Lund Sr. *Coastal systems*. Harbor Press, 2018."},
      });
}

TEST(Chicago, AuthorCutOffAndFacts) {
  // Only the first name is inverted; the others stay in direct order.
  EXPECT_EQ(chicago::authors({kAda, kBen, kCy}), "Rivera, Ada, Ben Osei, and Cy Lund");
  // Ten is the largest number of authors printed in full.
  const std::string ten = chicago::authors(people(10));
  EXPECT_TRUE(ten.ends_with("Gil F9, and Gil F10")) << ten;
  // From eleven on, the list stops after the seventh name. The cut goes well below the limit of
  // ten, so F8 to F11 all disappear.
  EXPECT_EQ(chicago::authors(people(11)),
            "F1, Gil, Gil F2, Gil F3, Gil F4, Gil F5, Gil F6, Gil F7, et al.");
  EXPECT_EQ(chicago::facts(Source{.place = "Boston"}), "Boston.");
  EXPECT_EQ(chicago::facts(Source{.date = Date{2020, {}, {}}}), "2020.");
  // A blank publisher counts as absent, and with no facts left the result is none, not an empty
  // text, so the caller can skip the part.
  EXPECT_EQ(chicago::facts(Source{.publisher = " "}), std::nullopt);
  // Two names in direct order take no comma before "and"; the comma in "Rivera, Ada, and Ben Osei"
  // comes from the inverted first name.
  EXPECT_EQ(chicago::direct({kAda, person("Osei", "Ben", "Jr.")}), "Ada Rivera and Ben Osei Jr.");
}

}  // namespace
}  // namespace veltrani::tools::citation
