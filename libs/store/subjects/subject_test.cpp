/*
 * Pins down the discipline catalogue and how a Subject is read from and written to JSON. The
 * lookup tests demand exact ids, while the reading tests show which flaws are forgiven, which cost
 * one member and which reject the whole subject. Later tests write subjects out and read them
 * back, then separate broken JSON from valid JSON that holds no usable subject. The tests share no
 * state, so they can run in any order.
 */
#include "store/subjects/subject.h"

#include <gtest/gtest.h>

#include <set>

namespace veltrani::store {
namespace {

using core::Json;

// Dereferences the result unchecked, so the text must be valid JSON. Texts meant to fail parsing
// go through the deserialize functions, whose results are tested with has_value().
Json parse(std::string_view text) { return *core::parse_json(text); }

TEST(CatalogueTest, TwentyRowsInListingOrderWithUniqueIds) {
  const auto rows = subject::catalogue();
  // ASSERT rather than EXPECT: front(), back() and the fixed indexes below need these rows, so a
  // wrong size has to end the test here.
  ASSERT_EQ(rows.size(), 20u);
  EXPECT_EQ(rows.front().id, "biology");
  EXPECT_EQ(rows[5].label, "Computer science");
  EXPECT_EQ(rows[10].label, "Languages & linguistics");
  EXPECT_EQ(rows.back().id, "other");
  // A set drops repeats, so 20 entries left from 20 rows show that no id occurs twice.
  std::set<std::string_view> ids;
  // Indexed by the enum's numeric value, so the families must stay within 0 to 3; a fifth would
  // need a larger array. The counts below add up to the catalogue: 7 + 5 + 7 + 1 = 20.
  int per_family[4] = {};
  for (const auto& d : rows) {
    ids.insert(d.id);
    ++per_family[static_cast<int>(d.family)];
  }
  EXPECT_EQ(ids.size(), 20u);
  EXPECT_EQ(per_family[0], 7);  // stem
  EXPECT_EQ(per_family[1], 5);  // humanities
  EXPECT_EQ(per_family[2], 7);  // social
  EXPECT_EQ(per_family[3], 1);  // other
}

TEST(CatalogueTest, LookupsAreExact) {
  EXPECT_TRUE(subject::is_known_discipline("law"));
  // Lookups neither trim nor fold case. Since from_value() does accept a padded id, trimming is
  // the reader's work and not the lookup's.
  for (const char* id : {" law", "law ", "Law", "", "biology\n", "maths"}) {
    EXPECT_FALSE(subject::is_known_discipline(id)) << '"' << id << '"';
    EXPECT_EQ(subject::discipline_label(id), std::nullopt);
    EXPECT_EQ(subject::discipline_family(id), std::nullopt);
  }
  EXPECT_EQ(subject::discipline_label("arts-music"), "Arts & music");
  EXPECT_EQ(subject::discipline_family("economics"), DisciplineFamily::Social);
  EXPECT_EQ(subject::family_name(DisciplineFamily::Humanities), "humanities");
}

TEST(SubjectTest, ReadsLeniently) {
  // `expected` is nullopt where the whole subject must be rejected.
  struct Case {
    const char* json;
    std::optional<Subject> expected;
  };
  // Also the expected result for rows with a bad book or kind: the book falls back to none and the
  // kind to Course.
  const Subject bio{"biology", std::nullopt, SubjectKind::Course, SubjectSource::User};
  const Case cases[] = {
      {R"({"discipline": "  biology\t", "source": "user"})", bio},
      {R"({"discipline": "biology", "source": "inferred", "book": " calculus-volume-1 ", "kind": " general "})",
       Subject{"biology", "calculus-volume-1", SubjectKind::General, SubjectSource::Inferred}},
      // Unicode white space trims too.
      {"{\"discipline\": \"\u00a0biology\u3000\", \"source\": \"user\"}", bio},
      // Ids and the source are case-sensitive; the source is not trimmed.
      {R"({"discipline": "Biology", "source": "user"})", std::nullopt},
      {R"({"discipline": "biology", "source": "User"})", std::nullopt},
      {R"({"discipline": "biology", "source": " user"})", std::nullopt},
      {R"({"discipline": "biology"})", std::nullopt},
      {R"({"discipline": "astrology", "source": "user"})", std::nullopt},
      {R"({"discipline": 3, "source": "user"})", std::nullopt},
      {R"({"source": "user"})", std::nullopt},
      // A bad book or kind costs only that member.
      {R"({"discipline": "biology", "source": "user", "book": "   "})", bio},
      {R"({"discipline": "biology", "source": "user", "book": 7})", bio},
      {R"({"discipline": "biology", "source": "user", "kind": "hobby"})", bio},
      {R"({"discipline": "biology", "source": "user", "kind": 1})", bio},
      {R"({"discipline": "biology", "source": "user", "kind": "General"})", bio},
      {R"({"discipline": "biology", "source": "user", "level": "advanced", "x": 1})", bio},
      {"null", std::nullopt},
      {"3", std::nullopt},
      {R"(["biology"])", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Subject::from_value(parse(c.json)), c.expected) << c.json;
}

TEST(SubjectTest, WritesEveryKeyInOrderAndReadsBack) {
  const Subject law{"law", std::nullopt, SubjectKind::Course, SubjectSource::User};
  // Comparing the text fixes the key order as well. A missing book is written as null, not left
  // out.
  EXPECT_EQ(core::dump_compact(law.to_value()).value(),
            R"({"discipline":"law","book":null,"level":null,"kind":"course","source":"user"})");
  EXPECT_EQ(Subject::from_value(law.to_value()), law);

  const Subject with_book{"physics", "university-physics", SubjectKind::General, SubjectSource::Inferred};
  EXPECT_EQ(Subject::from_value(with_book.to_value()), with_book);
  EXPECT_EQ(core::dump_compact(subject::to_value(std::nullopt)).value(), "null");
}

TEST(SubjectTest, UnknownDisciplineLabelsAsOther) {
  // Built directly, because from_value() rejects this id. Where discipline_label() would give
  // nullopt, the member functions fall back to the "other" row.
  const Subject odd{"astrology", std::nullopt, SubjectKind::Course, SubjectSource::User};
  EXPECT_EQ(odd.label(), "Other");
  EXPECT_EQ(odd.family(), DisciplineFamily::Other);
  const Subject chem{"chemistry", std::nullopt, SubjectKind::Course, SubjectSource::User};
  EXPECT_EQ(chem.label(), "Chemistry");
  EXPECT_EQ(chem.family(), DisciplineFamily::Stem);
}

// Two levels of result: has_value() is false only when the text is not JSON, while a value of
// nullopt means the JSON parsed but holds nothing usable.
TEST(SubjectTest, FieldReadersFailOnlyOnBrokenJson) {
  EXPECT_EQ(subject::deserialize_subject(" null ").value(), std::nullopt);
  EXPECT_EQ(subject::deserialize_subject(R"({"discipline":"Law","source":"user"})").value(), std::nullopt);
  EXPECT_EQ(subject::deserialize_subject(R"([1,2])").value(), std::nullopt);
  EXPECT_FALSE(subject::deserialize_subject("nul").has_value());
  EXPECT_FALSE(subject::deserialize_subject("{").has_value());

  EXPECT_EQ(subject::deserialize_discipline(R"("chemistry ")").value(), "chemistry");
  EXPECT_EQ(subject::deserialize_discipline("true").value(), std::nullopt);
  EXPECT_EQ(subject::deserialize_discipline(R"("")").value(), std::nullopt);
  EXPECT_EQ(subject::deserialize_discipline("null").value(), std::nullopt);
  EXPECT_FALSE(subject::deserialize_discipline("nulx").has_value());
}

// parse_kind() does not trim, although from_value() accepts " general ", so a caller with raw
// input has to trim first.
TEST(SubjectTest, KindWordsAreExact) {
  EXPECT_EQ(subject::parse_kind("course"), SubjectKind::Course);
  EXPECT_EQ(subject::parse_kind("general"), SubjectKind::General);
  EXPECT_EQ(subject::parse_kind(" general"), std::nullopt);
  EXPECT_EQ(subject::parse_kind("Course"), std::nullopt);
}

}  // namespace
}  // namespace veltrani::store
