/*
 * Checks how a source record is identified, dated and stored: the style identifiers, the
 * de-duplication key and link, ISO date parsing and the JSON round trip. Tables pair an input with
 * its exact result, so a new rule usually needs just one more row. JSON that should be accepted
 * goes through read(), which reports a failure and carries on with a default record. JSON that
 * should be refused goes straight to Source::from_json, because its table compares the error
 * message word for word.
 */
#include "tools/citation/source.h"

#include <gtest/gtest.h>

namespace veltrani::tools::citation {
namespace {

using core::Json;

TEST(CitationStyle, ParsesExactIdentifiersOnly) {
  EXPECT_EQ(CitationStyle::parse("apa"), CitationStyle::Apa);
  EXPECT_EQ(CitationStyle::parse("mla"), CitationStyle::Mla);
  EXPECT_EQ(CitationStyle::parse("chicago"), CitationStyle::Chicago);
  // Near misses must give none, not the default APA style, so that a caller can tell an unknown
  // word from a stored "apa". "mla9" shows that a matching prefix is not enough.
  for (const char* text : {"Chicago", "APA", "apa ", " apa", "", "mla9"}) {
    EXPECT_EQ(CitationStyle::parse(text), std::nullopt) << text;
  }
  EXPECT_EQ(CitationStyle().label(), "APA 7");
  EXPECT_EQ(CitationStyle(CitationStyle::Mla).label(), "MLA 9");
  EXPECT_EQ(CitationStyle(CitationStyle::Chicago).label(), "Chicago 17");
  EXPECT_EQ(CitationStyle(CitationStyle::Chicago).id(), "chicago");
}

TEST(SourceKey, DoiThenUrlThenTitle) {
  struct Case {
    Source source;
    std::string key;
    std::optional<std::string> link;
  };
  // Key and link treat one DOI differently: " 10.1000/XYZ.Abc " is trimmed for both, but only the
  // key is lower-cased, so the link keeps the case as written. A URL keeps its case even in the
  // key.
  const Case cases[] = {
      {{.doi = " 10.1000/XYZ.Abc ", .url = "https://x.org/a"},
       "doi:10.1000/xyz.abc",
       "https://doi.org/10.1000/XYZ.Abc"},
      // A blank DOI falls through to the URL.
      {{.doi = " \t", .url = " https://x.org/a "}, "url:https://x.org/a#", "https://x.org/a"},
      {{.url = "https://x.org/Book", .section = "1.1 Units"}, "url:https://x.org/Book#1.1 Units",
       "https://x.org/Book"},
      {{.url = "https://x.org/Book", .section = ""}, "url:https://x.org/Book#", "https://x.org/Book"},
      {{.title = "  \u00DCber Wellen "}, "title:\u00FCber wellen#", std::nullopt},
      // Full lower-casing: a final sigma takes its final form.
      {{.title = "\u039F\u0394\u039F\u03A3"}, "title:\u03BF\u03B4\u03BF\u03C2#", std::nullopt},
      // The section is kept as stored, untrimmed.
      {{.title = "Physics", .section = " 2.1 "}, "title:physics# 2.1 ", std::nullopt},
      // Only ASCII letters of a DOI are lower-cased.
      {{.doi = "10.1/\u00C4B"}, "doi:10.1/\u00C4b", "https://doi.org/10.1/\u00C4B"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.source.key(), c.key);
    EXPECT_EQ(c.source.link(), c.link) << c.key;
  }
  // Two sections of one book share a URL, so only the part after "#" keeps them apart; without it,
  // de-duplication would merge them.
  const Source unit1{.url = "https://x.org/b", .section = "1.1 Units"};
  const Source unit2{.url = "https://x.org/b", .section = "1.2 Motion"};
  EXPECT_NE(unit1.key(), unit2.key());
  // An absent and an empty section give the same key, although the two records compare unequal
  // with ==.
  EXPECT_EQ(Source{.url = "https://x.org/b"}.key(), (Source{.url = "https://x.org/b", .section = ""}.key()));
}

TEST(DateParseIso, Table) {
  using D = std::optional<Date>;
  // The day is read from two characters at most: "123" gives 12, and "1x" fails because its second
  // character is no digit. One leading plus sign is accepted in a number, two are not. White space
  // around the hyphens is not trimmed, so "2024 - 03" is none. The two 19-digit rows sit on either
  // side of the largest 64-bit year.
  const std::pair<const char*, D> cases[] = {
      {"2024", Date{2024, {}, {}}},
      {"2024-03", Date{2024, 3, {}}},
      {"2024-3-5", Date{2024, 3, 5}},
      {"2024-03-15T10:20:30Z", Date{2024, 3, 15}},
      {"2024-03-123", Date{2024, 3, 12}},
      {"2024-02-30", Date{2024, 2, 30}},
      {" 1999-12-31 ", Date{1999, 12, 31}},
      {"+2024", Date{2024, {}, {}}},
      {"2024-03-15-junk", Date{2024, 3, 15}},
      {"2024-+3", Date{2024, 3, {}}},
      {"0", Date{0, {}, {}}},
      {"9223372036854775807", Date{9223372036854775807, {}, {}}},
      {"9223372036854775808", std::nullopt},
      {"2024-13-01", std::nullopt},
      {"2024-00", std::nullopt},
      {"2024-", std::nullopt},
      {"2024-03-", std::nullopt},
      {"2024-03-00", std::nullopt},
      {"2024-03-32", std::nullopt},
      {"-2024", std::nullopt},
      {"2024 - 03", std::nullopt},
      {"2024-03-1x", std::nullopt},
      {"2024-256", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++2024", std::nullopt},
      {"twenty", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(Date::parse_iso(text), expected) << text;
  }
}

Source read(const char* text) {
  auto got = Source::from_json(Json::parse(text));
  // This check does not stop the caller. After a failure the function returns a default Source,
  // which equals what "{}" should give, so in the empty-object test this line alone tells a failed
  // read from a good one.
  EXPECT_TRUE(got) << text << ": " << (got ? "" : got.error());
  return got.value_or(Source{});
}

TEST(SourceJson, EmptyObjectIsAnUntitledArticle) {
  const Source s = read("{}");
  EXPECT_EQ(s, Source{});
  // Kind and title are written even at their default values; the empty lists and absent optionals
  // leave no key.
  EXPECT_EQ(s.to_json().dump(), R"({"kind":"article","title":""})");
}

TEST(SourceJson, WritesEveryFieldInOrderAndReadsItBack) {
  const char* full =
      R"({"kind":"chapter","title":"T","authors":[{"family":"Rivera","given":"Ada"}],)"
      R"("editors":[{"family":"Lund"}],"translators":[{"family":"Osei","given":"Ben","suffix":"Jr."}],)"
      R"("date":{"year":2019,"month":3,"day":4},"revised":{"year":2020},"accessed":{"year":2021,"month":5},)"
      R"("originalDate":"1850","container":"C","publisher":"P","place":"Boston","edition":"2nd",)"
      R"("volume":"12","issue":"3","pages":"1-9","doi":"10.1/x","url":"https://x.org","isbn":"978",)"
      R"("section":"","license":{"name":"CC BY 4.0","url":"https://cc.org/by/4.0/"}})";
  const Source s = read(full);
  EXPECT_EQ(s.kind, SourceKind::Chapter);
  EXPECT_EQ(s.section, std::optional<std::string>(""));
  // Comparing dumped text also checks the key order, which == on two records could not see. The
  // expected side is parsed and dumped too, so both sides go through the same writer.
  EXPECT_EQ(s.to_json().dump(), Json::parse(full).dump());
}

TEST(SourceJson, LenientAboutMissingStrictAboutTypes) {
  // Null counts as absent for these optional fields. The failure table below shows where it does
  // not: kind, title, the name lists and the licence URL may be missing but not null.
  const Source nulls = read(R"({"doi":null,"date":null,"license":null,"note":"dropped","kind":"webPage"})");
  EXPECT_EQ(nulls.doi, std::nullopt);
  EXPECT_EQ(nulls.kind, SourceKind::WebPage);
  EXPECT_EQ(nulls.to_json().dump(), R"({"kind":"webPage","title":""})");

  const Source licence = read(R"({"license":{"name":"CC0"}})");
  EXPECT_EQ(licence.to_json().dump(), R"({"kind":"article","title":"","license":{"name":"CC0"}})");

  // Reading JSON checks only that a month fits in eight unsigned bits, so 13 is kept here while
  // 256 fails below. Date::parse_iso would refuse both.
  const Source month13 = read(R"({"date":{"year":2020,"month":13,"day":null}})");
  EXPECT_EQ(month13.date, (Date{2020, 13, {}}));

  const std::pair<const char*, const char*> failures[] = {
      {R"({"authors":null})", "invalid type: null, expected a sequence"},
      {R"({"authors":{"family":"x"}})", "invalid type: map, expected a sequence"},
      {R"({"editors":[{"family":null}]})", "invalid type: null, expected a string"},
      {R"({"kind":"report"})",
       "unknown variant `report`, expected one of `article`, `book`, `chapter`, `editedBook`, `webPage`, "
       "`textbook`, `classic`"},
      {R"({"kind":null})", "invalid type: null, expected a string"},
      {R"({"kind":1})", "invalid type: integer `1`, expected a string"},
      {R"({"title":null})", "invalid type: null, expected a string"},
      {R"({"pages":12})", "invalid type: integer `12`, expected a string"},
      {R"({"license":{"url":"x"}})", "missing field `name`"},
      {R"({"license":{"name":"x","url":null}})", "invalid type: null, expected a string"},
      {R"({"date":{"month":1}})", "missing field `year`"},
      {R"({"date":{"year":"2020"}})", "invalid type: string \"2020\", expected i64"},
      {R"({"date":{"year":9223372036854775808}})", "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"date":{"year":2020,"month":256}})", "invalid value: integer `256`, expected u8"},
      {R"({"date":{"year":2020,"day":-1}})", "invalid value: integer `-1`, expected u8"},
      {R"({"date":{"year":2020.0}})", "invalid type: floating point `2020.0`, expected i64"},
      {R"([])", "invalid type: sequence, expected struct Source"},
  };
  for (const auto& [text, message] : failures) {
    auto got = Source::from_json(Json::parse(text));
    // Must be an ASSERT: the next line calls error(), which is undefined when the result holds a
    // value.
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error(), message) << text;
  }
}

}  // namespace
}  // namespace veltrani::tools::citation
