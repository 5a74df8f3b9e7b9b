/*
 * Checks name splitting, initials, printed forms, list joining and JSON, mostly through tables of
 * input and expected result. Expected names are built by the name helper rather than by
 * Name::create, so the comparisons do not depend on the trimming under test. An expected
 * std::nullopt means that the call must give no name, no initials or a failed read.
 */
#include "tools/citation/names.h"

#include <gtest/gtest.h>

namespace veltrani::tools::citation {
namespace {

// One row of the splitting table; the display text is also printed when the row fails.
struct DisplayCase {
  const char* display;
  std::optional<Name> expected;
};

// Fills the fields as given, without trimming, so tests can build states that create would not
// produce, such as a blank given name.
Name name(std::string family, std::optional<std::string> given = std::nullopt,
          std::optional<std::string> suffix = std::nullopt) {
  return Name{std::move(family), std::move(given), std::move(suffix)};
}

TEST(NameFromDisplay, SplitsDisplayedNames) {
  // Rows differ by how many parts survive. "PhD, Jane" loses its degree part, so "Jane" is read
  // alone and becomes the family name, while "Marsh, Jane, Extra" keeps three parts and ignores
  // the last.
  const DisplayCase cases[] = {
      {"Rosa Ellen Marsh Jr.", name("Marsh", "Rosa Ellen", "Jr.")},
      {"Marsh, Rosa Ellen, Jr.", name("Marsh", "Rosa Ellen", "Jr.")},
      {"Tomas Marsh Jr.", name("Marsh", "Tomas", "Jr.")},
      // Two words never give a suffix.
      {"Marsh Jr.", name("Jr.", "Marsh")},
      {"Pieter van Dalen", name("van Dalen", "Pieter")},
      {"Anna Marie van der Kolk", name("van der Kolk", "Anna Marie")},
      // Particles match in lower case only; the first word is never one.
      {"Pieter Van Dalen", name("Dalen", "Pieter Van")},
      {"de Sousa", name("Sousa", "de")},
      {"Dr. Jane  Marsh, PhD", name("Marsh", "Jane")},
      {"Marsh, Dr. Jane", name("Marsh", "Jane")},
      {"Orvandel", name("Orvandel")},
      {"Open Tutoring Collective", name("Collective", "Open Tutoring")},
      {"Marsh, J. R.", name("Marsh", "J. R.")},
      {"Marsh, , Jane", name("Marsh", "Jane")},
      {"Marsh, Jane, Extra", name("Marsh", "Jane")},
      {"Dr., Marsh", name("Marsh")},
      // A later suffix part replaces an earlier one; a suffix word after
      // three words replaces one found among the parts.
      {"Marsh, Jane, Sr., III", name("Marsh", "Jane", "III")},
      {"Ana Rosa Lima Jr., Sr.", name("Lima", "Ana Rosa", "Jr.")},
      {"\t Rosa\n\u00A0Marsh ", name("Marsh", "Rosa")},
      {"", std::nullopt},
      {"   \u2003", std::nullopt},
      {", ,", std::nullopt},
      {"PhD", std::nullopt},
      {"Dr. PhD", std::nullopt},
      {"PhD, Jane", name("Jane")},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run reports all failing rows.
  for (const auto& c : cases) {
    EXPECT_EQ(Name::from_display(c.display), c.expected) << c.display;
  }
}

TEST(NameCreate, TrimsAndDropsBlankGivenName) {
  EXPECT_EQ(Name::create("  Marsh ", " Rosa\t"), name("Marsh", "Rosa"));
  EXPECT_EQ(Name::create("Marsh", " \n "), name("Marsh"));
}

TEST(NameInitials, Table) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"Anna Beth Clara", "A. B. C."},
      {"Marie-Claire", "M.-C."},
      {"J.R.R.", "J. R. R."},
      {"j.r.r.", "J. R. R."},
      {"J.", "J."},
      {"J", "J."},
      {"Jean-", "J."},
      {"3rd", "R."},
      {"- .", std::nullopt},
      {"   ", std::nullopt},
      {"\u00E9mile", "\u00C9."},
      // Full upper-case mapping: one letter may become two.
      {"\u00DFa", "SS."},
      {"Ed. Ward", "E. W."},
  };
  for (const auto& [given, expected] : cases) {
    // "X" is filler, as initials reads only the given name.
    EXPECT_EQ(name("X", given).initials(), expected) << given;
  }
  // An absent given name is checked apart, since the table's const char* column has to hold a
  // string.
  EXPECT_EQ(name("X").initials(), std::nullopt);
}

TEST(NameForms, EachStyleShape) {
  // One name with all three fields set goes through the five printed forms, which shows where they
  // differ in order, initials and suffix comma.
  const Name rosa = name("Marsh", "Rosa Ellen", "Jr.");
  EXPECT_EQ(rosa.apa_inverted(), "Marsh, R. E., Jr.");
  EXPECT_EQ(rosa.apa_direct(), "R. E. Marsh");
  EXPECT_EQ(rosa.inverted(), "Marsh, Rosa Ellen, Jr.");
  EXPECT_EQ(rosa.direct(), "Rosa Ellen Marsh, Jr.");
  EXPECT_EQ(rosa.chicago_direct(), "Rosa Ellen Marsh Jr.");

  EXPECT_EQ(name("Marsh", std::nullopt, "Jr.").inverted(), "Marsh, Jr.");
  // A blank given name counts as missing, so no space is left in front of the family name.
  EXPECT_EQ(name("Marsh", "  ", "Jr.").direct(), "Marsh, Jr.");
  EXPECT_EQ(name("Marsh", " Tomas ", "III").direct(), "Tomas Marsh III");
  EXPECT_EQ(name("Marsh", "Tomas", "iv").direct(), "Tomas Marsh iv");
  // An empty suffix is still present and is not Roman, so the comma and space are printed.
  EXPECT_EQ(name("Marsh", "Tomas", "").direct(), "Tomas Marsh, ");
  // The "a" makes the suffix fail the Roman test, which brings the comma back.
  EXPECT_EQ(name("Marsh", "Tomas", "IIa").direct(), "Tomas Marsh, IIa");
  EXPECT_EQ(name("Agency").apa_inverted(), "Agency");
  EXPECT_EQ(name("Agency").apa_direct(), "Agency");
}

TEST(JoinAnd, SerialCommaFromThreeNames) {
  EXPECT_EQ(join_and({}, "and"), "");
  EXPECT_EQ(join_and({"A"}, "and"), "A");
  EXPECT_EQ(join_and({"A", "B"}, "and"), "A and B");
  EXPECT_EQ(join_and({"A", "B", "C"}, "&"), "A, B, & C");
  EXPECT_EQ(join_and({"A", "B", "C", "D"}, "and"), "A, B, C, and D");
}

TEST(NameJson, WritesPresentFieldsAndReadsStrictly) {
  EXPECT_EQ(name("Marsh").to_json().dump(), R"({"family":"Marsh"})");
  // JSON writing asks only whether the field is set, so an empty given name is written although
  // the printed forms skip it.
  EXPECT_EQ(name("Marsh", "", "Jr.").to_json().dump(), R"({"family":"Marsh","given":"","suffix":"Jr."})");

  const std::pair<const char*, std::optional<Name>> reads[] = {
      {R"({"family":"Marsh"})", name("Marsh")},
      {R"({})", name("")},
      {R"({"given":null,"suffix":null,"note":1,"family":"M"})", name("M")},
      {R"({"family":"M","given":"R","suffix":"II"})", name("M", "R", "II")},
      {R"({"family":null})", std::nullopt},
      {R"({"family":3})", std::nullopt},
      {R"({"family":"M","given":7})", std::nullopt},
      {R"("Marsh")", std::nullopt},
  };
  for (const auto& [text, expected] : reads) {
    auto got = Name::from_json(core::Json::parse(text));
    if (expected) {
      // ASSERT rather than EXPECT: the next line dereferences got, which needs a value.
      ASSERT_TRUE(got) << text << ": " << got.error();
      EXPECT_EQ(*got, *expected) << text;
    } else {
      EXPECT_FALSE(got) << text;
    }
  }
  // Pins the wording of the error, which the table above does not compare.
  EXPECT_EQ(Name::from_json(core::Json::parse(R"({"family":null})")).error(),
            "invalid type: null, expected a string");
}

}  // namespace
}  // namespace veltrani::tools::citation
