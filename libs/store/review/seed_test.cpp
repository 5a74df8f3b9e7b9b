/*
 * Checks which strength, kind and due time a node gets, and that entries once made stay as they
 * are. The tests call the seeding directly on in-memory documents, so no file is involved, and
 * share one fixed instant and zone. Whether a document counts as seeded before is steered by
 * setting its stamp by hand or by seeding twice.
 */
#include "store/review/seed.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/review/dates.h"
#include "store/review/testing/test_zones.h"

namespace veltrani::store {
namespace {

using testing::FixedZone;
using testing::kHourMs;

// An unreadable literal throws here and fails the test instead of yielding a wrong instant.
std::int64_t ms(std::string_view iso) { return review::parse_iso_ms(iso).value(); }

class Seeding : public ::testing::Test {
 protected:
  // 23:30 UTC is already the next local day two hours east.
  const FixedZone zone{2 * kHourMs};
  const std::int64_t now = ms("2025-03-05T23:30:00.000Z");
  // The same instant in the exact text form the code writes, because stamps and due times are
  // compared as strings.
  const std::string stamp = "2025-03-05T23:30:00.000Z";
};

// Days are counted from the local Mar 6, not from the UTC date: one day ahead is Mar 7, and its
// midnight at +2h is 22:00 UTC on Mar 6.
TEST_F(Seeding, FirstSeedingSpreadsTheKnownNodesOverTheNextThreeLocalDays) {
  ReviewDoc doc;
  // By their ids' hashes "c" lands one day ahead, "a" two and "beta" three.
  ASSERT_TRUE(review::seed(doc, {{.id = "c"}, {.id = "a"}, {.id = "beta"}, {.id = ""}}, now, zone));
  EXPECT_EQ(doc.initialized_at, stamp);
  const std::pair<const char*, const char*> want[] = {
      {"c", "2025-03-06T22:00:00.000Z"},     // local midnight starting Mar 7
      {"a", "2025-03-07T22:00:00.000Z"},     // Mar 8
      {"beta", "2025-03-08T22:00:00.000Z"},  // Mar 9
      {"", "2025-03-08T22:00:00.000Z"},      // an empty id waits three days
  };
  ASSERT_EQ(doc.nodes.size(), 4u);
  for (const auto& [id, due] : want) {
    const NodeReview& n = doc.nodes.at(id);
    EXPECT_EQ(n, (NodeReview{.strength = 2, .next_due = due, .seeded = Seeded::Existing, .seeded_at = stamp}))
        << id;
  }
}

// The stamp set by hand makes this a later seeding, so unmarked nodes take the branch for new
// ones.
TEST_F(Seeding, LaterNodesAreNewAndDueADayAfterTheirCreation) {
  ReviewDoc doc;
  doc.initialized_at = "2025-03-01T00:00:00.000Z";
  ASSERT_TRUE(review::seed(doc,
                           {{.created_at = "2025-03-04T10:00:00Z", .id = "made"},
                            {.created_at = "Tuesday", .id = "unreadable"},
                            {.id = "undated"}},
                           now, zone));
  EXPECT_EQ(doc.initialized_at, "2025-03-01T00:00:00.000Z");
  // Counted from the creation, not from now: this entry is already 13.5 hours overdue when it is
  // made.
  EXPECT_EQ(doc.nodes.at("made"),
            (NodeReview{
                .strength = 1, .next_due = "2025-03-05T10:00:00.000Z", .seeded = Seeded::New, .seeded_at = stamp}));
  // Without a usable creation time the day is counted from now.
  EXPECT_EQ(doc.nodes.at("unreadable").next_due, "2025-03-06T23:30:00.000Z");
  EXPECT_EQ(doc.nodes.at("undated").next_due, "2025-03-06T23:30:00.000Z");
}

// Both rounds expect the same entries, because the marks are looked at before the question of a
// first seeding.
TEST_F(Seeding, ConfusingBeforeShakyBeforeAnythingElse) {
  for (bool first : {true, false}) {
    ReviewDoc doc;
    if (!first) doc.initialized_at = "2025-03-01T00:00:00.000Z";
    ASSERT_TRUE(review::seed(doc,
                             {{.id = "both", .confusing = true, .shaky = true},
                              {.created_at = "2025-03-01T00:00:00Z", .id = "shaky", .shaky = true},
                              {.id = "confusing", .confusing = true},
                              // A repeated id is seeded by its first occurrence.
                              {.id = "both"}},
                             now, zone));
    // Four nodes were offered, but the repeated id finds the entry its first occurrence just made.
    ASSERT_EQ(doc.nodes.size(), 3u);
    for (const auto& [id, kind] : {std::pair{"both", Seeded::Confusing}, std::pair{"shaky", Seeded::Shaky},
                                   std::pair{"confusing", Seeded::Confusing}}) {
      EXPECT_EQ(doc.nodes.at(id),
                (NodeReview{.strength = 0, .next_due = stamp, .seeded = kind, .seeded_at = stamp}))
          << id << (first ? " at the first seeding" : " later");
    }
  }
}

TEST_F(Seeding, SeedingAgainChangesNothing) {
  ReviewDoc doc;
  const std::vector<SeedNode> nodes = {{.id = "a"}, {.id = "b", .shaky = true}};
  ASSERT_TRUE(review::seed(doc, nodes, now, zone));
  const ReviewDoc once = doc;
  // A day later, so that a recomputed stamp or due time would show up in the comparison below.
  EXPECT_FALSE(review::seed(doc, nodes, now + kDayMs, zone));
  EXPECT_EQ(doc, once);

  // Existing entries are never touched, even when the node's marks changed.
  EXPECT_FALSE(review::seed(doc, {{.id = "a", .confusing = true}}, now, zone));
  EXPECT_EQ(doc, once);
  // One new id is enough for a change to be reported, while the known one beside it stays as it
  // was.
  EXPECT_TRUE(review::seed(doc, {{.id = "a"}, {.id = "c"}}, now, zone));
  EXPECT_EQ(doc.nodes.at("c").seeded, Seeded::New);
  EXPECT_EQ(doc.nodes.at("a"), once.nodes.at("a"));
}

// The stamp alone counts as a change. It has to be kept, since nodes offered afterwards are then
// new rather than already known.
TEST_F(Seeding, FirstSeedingOfNothingStillStampsTheDocument) {
  ReviewDoc doc;
  EXPECT_TRUE(review::seed(doc, {}, now, zone));
  EXPECT_EQ(doc.initialized_at, stamp);
  EXPECT_FALSE(review::seed(doc, {}, now, zone));
}

}  // namespace
}  // namespace veltrani::store
