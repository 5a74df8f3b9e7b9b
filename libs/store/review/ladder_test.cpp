/*
 * Checks the ladder in three parts: what a graded answer does to a node, the cap an exam puts on
 * its due time, and the shaky mark, with a last test that combines them. Instants and zones are
 * fixed in the tests, so no result depends on the machine's clock or time zone. Most tests are
 * tables whose wanted values are worked out by hand from the interval and spreading rules.
 */
#include "store/review/ladder.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "store/review/dates.h"
#include "store/review/testing/test_zones.h"

namespace veltrani::store {
namespace {

using testing::FixedZone;
using testing::kHourMs;

// An unreadable literal makes value() throw, so a typing error in a test fails it instead of
// passing as a missing time.
std::int64_t ms(std::string_view iso) { return review::parse_iso_ms(iso).value(); }

constexpr ReviewGrade kGood = ReviewGrade::Good;
constexpr ReviewGrade kPartial = ReviewGrade::Partial;
constexpr ReviewGrade kMiss = ReviewGrade::Miss;

// The default due time lies years ahead of the instants used here, so the node does not count as
// due by itself. It has been seeded but never reviewed.
NodeReview node_at(std::uint8_t strength, std::string next_due = "2030-01-01T00:00:00.000Z") {
  NodeReview n;
  n.strength = strength;
  n.next_due = std::move(next_due);
  n.seeded_at = "2025-01-01T00:00:00.000Z";
  return n;
}

// Covers both ends of the ladder: good at strength 5 stays at 5 and still earns 30 days, and a
// miss at 0 raises the strength to 1.
TEST(ReviewLadder, FirstAnswerMovesTheStrengthAndCountsTheIntervalFromTheAnswer) {
  struct Case {
    std::uint8_t from;
    ReviewGrade grade;
    std::uint8_t want;
    std::int64_t days;
  };
  const Case cases[] = {
      {0, kGood, 1, 1},    {1, kGood, 2, 3},    {2, kGood, 3, 7},   {3, kGood, 4, 14},  {4, kGood, 5, 30},
      {5, kGood, 5, 30},   {0, kPartial, 0, 0}, {3, kPartial, 3, 7}, {5, kPartial, 5, 30}, {0, kMiss, 1, 1},
      {4, kMiss, 1, 1},    {5, kMiss, 1, 1},
  };
  // Intervals are added to this instant, so good from strength 2 gives 7 days and a due time of
  // 2025-03-12 at 10:00.
  const std::int64_t at = ms("2025-03-05T10:00:00.000Z");
  for (const auto& c : cases) {
    // An old due time far in the past or future must not matter.
    for (const char* old_due : {"2020-01-01T00:00:00.000Z", "2031-01-01T00:00:00.000Z"}) {
      NodeReview n = node_at(c.from, old_due);
      ASSERT_TRUE(review::apply_grade(n, c.grade, 1, at, "chat_1:call_1"));
      const std::string label = std::to_string(c.from) + " " + std::string(review_grade_name(c.grade));
      EXPECT_EQ(n.strength, c.want) << label;
      EXPECT_EQ(n.next_due, review::iso(at + c.days * kDayMs)) << label;
      EXPECT_EQ(n.last_reviewed, "2025-03-05T10:00:00.000Z") << label;
      ASSERT_EQ(n.history.size(), 1u) << label;
      EXPECT_EQ(n.history[0], (HistoryRow{"2025-03-05T10:00:00.000Z", c.grade, 1, "chat_1:call_1"})) << label;
      EXPECT_EQ(n.seeded_at, "2025-01-01T00:00:00.000Z") << label;
    }
  }
}

// As a first attempt, good would raise strength 2 to 3 and a miss would drop it to 1. Both grades
// are tried so that either change would show.
TEST(ReviewLadder, RetryTouchesOnlyHistoryAndLastReviewed) {
  for (std::uint32_t attempt : {2u, 3u}) {
    for (ReviewGrade g : {kGood, kMiss}) {
      NodeReview n = node_at(2, "2025-03-09T00:00:00.000Z");
      n.last_reviewed = "2025-03-01T00:00:00.000Z";
      ASSERT_TRUE(review::apply_grade(n, g, attempt, ms("2025-03-05T10:00:00Z"), ""));
      EXPECT_EQ(n.strength, 2);
      EXPECT_EQ(n.next_due, "2025-03-09T00:00:00.000Z");
      EXPECT_EQ(n.last_reviewed, "2025-03-05T10:00:00.000Z");
      ASSERT_EQ(n.history.size(), 1u);
      EXPECT_EQ(n.history[0].attempt, attempt);
    }
  }
}

// The refused answer has another grade and another time, which shows that the key alone decides.
TEST(ReviewLadder, KeyedAnswerIsAppliedOnceAndAnEmptyKeyEveryTime) {
  NodeReview n = node_at(1);
  EXPECT_TRUE(review::apply_grade(n, kGood, 1, ms("2025-03-05T10:00:00Z"), "chat_1:c1"));
  // A full copy, so the comparison below catches a change to any compared field, not just to
  // strength or history.
  const NodeReview once = n;
  EXPECT_FALSE(review::apply_grade(n, kMiss, 1, ms("2025-03-06T10:00:00Z"), "chat_1:c1"));
  EXPECT_EQ(n, once);

  // The strength was 2 after the keyed answer, and two unkeyed good answers take it to 4.
  EXPECT_TRUE(review::apply_grade(n, kGood, 1, ms("2025-03-07T10:00:00Z"), ""));
  EXPECT_TRUE(review::apply_grade(n, kGood, 1, ms("2025-03-08T10:00:00Z"), ""));
  EXPECT_EQ(n.history.size(), 3u);
  EXPECT_EQ(n.strength, 4);
}

// Of 25 answers the first five are dropped, so the oldest row left is k6. The size is checked
// after every answer, because the limit has to hold throughout and not just at the end.
TEST(ReviewLadder, HistoryKeepsTheLastTwentyRows) {
  NodeReview n = node_at(0);
  for (int i = 1; i <= 25; ++i) {
    ASSERT_TRUE(review::apply_grade(n, kPartial, 1, i * kDayMs, "k" + std::to_string(i)));
    ASSERT_LE(n.history.size(), 20u);
  }
  EXPECT_EQ(n.history.front().key, "k6");
  EXPECT_EQ(n.history.back().key, "k25");
}

// The written answer time is held at the epoch, but the interval is added to the raw -5. One day
// later is therefore 86,399,995 ms, five milliseconds short of midnight, while a partial answer at
// strength 0 adds nothing and its due time is held at the epoch too.
TEST(ReviewLadder, AnswerBeforeTheEpochIsRecordedAtTheEpoch) {
  NodeReview missed = node_at(3);
  ASSERT_TRUE(review::apply_grade(missed, kMiss, 1, -5, ""));
  EXPECT_EQ(missed.history[0].at, "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(missed.last_reviewed, "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(missed.next_due, "1970-01-01T23:59:59.995Z");

  NodeReview partial = node_at(0);
  ASSERT_TRUE(review::apply_grade(partial, kPartial, 1, -5, ""));
  EXPECT_EQ(partial.next_due, "1970-01-01T00:00:00.000Z");
}

// An exam made at the start of local day D for day D+10, in a zone two hours
// east of UTC.
class ExamCap : public ::testing::Test {
 protected:
  const FixedZone zone{2 * kHourMs};
  // Days are whole day numbers, so the exam on 2025-03-20 is d + 10 and its eve d + 9.
  const std::int64_t d = review::parse_date("2025-03-10").value();
  std::int64_t start(std::int64_t day) const { return local_day_start(zone, day); }
  Exam exam(std::string created_at) const {
    return Exam{"exam_1", "Finals", "2025-03-20", ExamScope{{"biology"}, {}}, std::move(created_at)};
  }
  Exam made_on_d() const { return exam(review::iso(start(d))); }
  // Writes the rows straight into the history instead of grading them, so the strength stays as
  // given and can be paired with any answers. Rows must be listed oldest first, since the last one
  // decides whether a miss is open.
  NodeReview answered(std::uint8_t strength, std::vector<std::pair<std::int64_t, ReviewGrade>> answers,
                      std::uint32_t attempt = 1) const {
    NodeReview n = node_at(strength);
    for (const auto& [at, grade] : answers) n.history.push_back(HistoryRow{review::iso(at), grade, attempt, ""});
    return n;
  }
};

TEST_F(ExamCap, SpreadsTheNeededReviewsOverTheDaysBeforeTheEve) {
  // The window opens at the start of day D, when the exam was made, so an answer one hour before
  // that falls outside it although it is on record.
  const std::int64_t now = start(d) + 3 * kHourMs;
  const std::int64_t before_window = start(d) - kHourMs;
  const std::int64_t in_window = start(d) + kHourMs;
  struct Case {
    std::string what;
    NodeReview node;
    std::optional<std::int64_t> want;
  };
  // The span from D to the eve is 9 days. Below strength 3 two reviews are needed, due on D+4 and
  // D+8; from strength 3 one is needed, due on D+8. A last miss caps at the eve, D+9, once the
  // quota is filled. With one miss at strength 0 a review is still owed, so the earlier of D+8 and
  // D+9 wins. Two retry rows fill the quota, and as the last is good there is no cap.
  const Case cases[] = {
      {"strength 0, no answers", answered(0, {}), start(d + 4)},
      {"strength 0, one good answer", answered(0, {{in_window, kGood}}), start(d + 8)},
      {"strength 0, two answers", answered(0, {{in_window, kGood}, {in_window, kPartial}}), std::nullopt},
      {"strength 3, no answers", answered(3, {}), start(d + 8)},
      {"strength 3, one partial answer", answered(3, {{in_window, kPartial}}), std::nullopt},
      {"strength 3, one miss: the eve", answered(3, {{in_window, kMiss}}), start(d + 9)},
      {"strength 0, good then miss: the eve", answered(0, {{in_window, kGood}, {in_window, kMiss}}), start(d + 9)},
      {"strength 0, one miss: the earlier of spread and eve", answered(0, {{in_window, kMiss}}), start(d + 8)},
      {"an answer before the window does not count", answered(0, {{before_window, kGood}}), start(d + 4)},
      {"retries count", answered(0, {{in_window, kMiss}, {in_window, kGood}}, 2), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = exam_cap_ms(made_on_d(), c.node, now, zone);
    EXPECT_EQ(got, c.want) << c.what << ": " << (got ? review::iso(*got) : "none");
  }
}

// On the eve no days are left to spread over, so missing reviews give no cap. A last miss still
// gives the start of the eve, which has already passed and so makes the node due.
TEST_F(ExamCap, OnTheEveOnlyALastMissCaps) {
  const std::int64_t eve = start(d + 9) + kHourMs;
  const std::int64_t earlier = start(d + 2);
  EXPECT_EQ(exam_cap_ms(made_on_d(), answered(0, {}), eve, zone), std::nullopt);
  EXPECT_EQ(exam_cap_ms(made_on_d(), answered(0, {{earlier, kGood}}), eve, zone), std::nullopt);
  EXPECT_EQ(exam_cap_ms(made_on_d(), answered(0, {{earlier, kMiss}}), eve, zone), start(d + 9));
}

// The cut is exact to the millisecond: the last instant of the eve still yields the cap, and the
// first instant of the exam day yields none, even with an open miss.
TEST_F(ExamCap, NothingOnceTheExamDayHasBegun) {
  const NodeReview missed = answered(0, {{start(d + 2), kMiss}});
  EXPECT_EQ(exam_cap_ms(made_on_d(), missed, start(d + 10) - 1, zone), start(d + 9));
  EXPECT_EQ(exam_cap_ms(made_on_d(), missed, start(d + 10), zone), std::nullopt);
  EXPECT_EQ(exam_cap_ms(made_on_d(), answered(0, {}), start(d + 12), zone), std::nullopt);
}

TEST_F(ExamCap, WindowStartAndDateEdges) {
  // Made on the eve itself: the whole window is that one day.
  const std::int64_t on_eve = start(d + 9) + kHourMs;
  // First day and eve coincide, so the span is 0 and the cap is the start of that day. This
  // differs from an older exam reaching its eve, where unanswered nodes get no cap.
  EXPECT_EQ(exam_cap_ms(exam(review::iso(on_eve)), answered(0, {}), on_eve + kHourMs, zone), start(d + 9));
  // An unreadable creation time opens the window now (day D+2: 7 days to
  // the eve, the first of two reviews by ceil(7/2) days in).
  EXPECT_EQ(exam_cap_ms(exam("not a time"), answered(0, {}), start(d + 2) + kHourMs, zone), start(d + 5));
  // A creation time after now counts from now.
  EXPECT_EQ(exam_cap_ms(exam(review::iso(start(d + 5))), answered(0, {}), start(d + 2) + kHourMs, zone),
            start(d + 5));
  Exam bad_date = made_on_d();
  // The month lacks its leading zero, so the date does not parse and the exam sets no cap.
  bad_date.date = "2025-3-20";
  EXPECT_EQ(exam_cap_ms(bad_date, answered(0, {}), start(d) + kHourMs, zone), std::nullopt);
}

// Strictly newer is required: a mark at the very instant of the last review counts as dealt with.
TEST(ShakyMark, MakesANodeDueOnlyWhenNewerThanItsLastTouch) {
  const std::int64_t now = ms("2025-03-05T12:00:00Z");
  const std::int64_t mark = ms("2025-03-05T09:00:00Z");
  struct Case {
    std::string what;
    std::optional<std::string> last_reviewed;
    std::optional<std::string> seeded_at;
    std::string next_due;
    std::optional<std::int64_t> mark;
    std::optional<std::int64_t> want;
  };
  const std::string next_week = "2025-03-12T00:00:00.000Z";
  // The due time must lie after now for a mark to matter, so a node due exactly now gets none, and
  // neither does one whose due time cannot be read. A mark one millisecond ahead of now is cut
  // back to now, which keeps the node due at once.
  const Case cases[] = {
      {"no mark", "2025-03-01T00:00:00Z", std::nullopt, next_week, std::nullopt, std::nullopt},
      {"mark newer than the last review", "2025-03-01T00:00:00Z", std::nullopt, next_week, mark, mark},
      {"mark older than the last review", "2025-03-05T10:00:00Z", std::nullopt, next_week, mark, std::nullopt},
      {"mark at the last review", "2025-03-05T09:00:00Z", std::nullopt, next_week, mark, std::nullopt},
      {"mark after now", "2025-03-01T00:00:00Z", std::nullopt, next_week, now + 1, now},
      {"already due", "2025-03-01T00:00:00Z", std::nullopt, "2025-03-05T12:00:00.000Z", mark, std::nullopt},
      {"unreadable due time", "2025-03-01T00:00:00Z", std::nullopt, "soon", mark, std::nullopt},
      {"seeded after the mark", std::nullopt, "2025-03-05T10:00:00Z", next_week, mark, std::nullopt},
      {"seeded before the mark", std::nullopt, "2025-03-01T00:00:00Z", next_week, mark, mark},
      {"never touched", std::nullopt, std::nullopt, next_week, mark, mark},
      // An unreadable last review is no touch at all; the seeding time is not
      // consulted instead.
      {"unreadable last review", "yesterday", "2025-03-05T10:00:00Z", next_week, mark, mark},
  };
  for (const auto& c : cases) {
    NodeReview n;
    n.last_reviewed = c.last_reviewed;
    n.seeded_at = c.seeded_at;
    n.next_due = c.next_due;
    EXPECT_EQ(mark_due_ms(n, c.mark, now), c.want) << c.what;
  }
}

TEST(EffectiveDue, TheEarliestOfDueTimeExamCapsAndMark) {
  const FixedZone zone(0);
  const std::int64_t now = ms("2025-03-10T12:00:00Z");
  // Strength 3 needs a single review per exam, so each cap falls on the day before that exam's
  // eve.
  const NodeReview n = node_at(3, "2025-04-01T00:00:00.000Z");
  // The scopes have no effect here, because the function applies every exam it is given; choosing
  // the exams is up to the caller.
  const Exam soon{"e1", "Exam", "2025-03-14", ExamScope{{}, {"chat_1"}}, "2025-03-10T00:00:00.000Z"};
  const Exam later{"e2", "Exam", "2025-03-30", ExamScope{{}, {"chat_1"}}, "2025-03-10T00:00:00.000Z"};
  const Exam past{"e3", "Exam", "2025-03-01", ExamScope{{}, {"chat_1"}}, "2025-02-10T00:00:00.000Z"};
  // Strength 3 needs its one review by the day before the exam's eve.
  const std::int64_t soon_cap = ms("2025-03-12T00:00:00Z");
  // The eve is 2025-03-29 and the window opens on the 10th, a span of 19 days, so the target is
  // the 10th + 19 - 1, the 28th.
  const std::int64_t later_cap = ms("2025-03-28T00:00:00Z");
  EXPECT_EQ(effective_due_ms(n, {}, std::nullopt, now, zone), ms("2025-04-01T00:00:00Z"));
  EXPECT_EQ(effective_due_ms(n, {past}, std::nullopt, now, zone), ms("2025-04-01T00:00:00Z"));
  EXPECT_EQ(effective_due_ms(n, {later}, std::nullopt, now, zone), later_cap);
  EXPECT_EQ(effective_due_ms(n, {later, soon, past}, std::nullopt, now, zone), soon_cap);
  // The mark is newer than the seeding time and earlier than both now and the exam cap, so it
  // becomes the due time itself.
  EXPECT_EQ(effective_due_ms(n, {later}, ms("2025-03-10T11:00:00Z"), now, zone), ms("2025-03-10T11:00:00Z"));

  NodeReview unreadable = n;
  // An unreadable stored time reads as the smallest instant, so the node is due at once and no cap
  // can make it earlier.
  unreadable.next_due = "later";
  EXPECT_EQ(effective_due_ms(unreadable, {soon}, std::nullopt, now, zone), std::numeric_limits<std::int64_t>::min());
}

}  // namespace
}  // namespace veltrani::store
