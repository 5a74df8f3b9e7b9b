/*
 * Checks picking and ordering together through one table of small maps, each case aimed at a
 * single rule or at a clash between two. Results are compared as whole lists, so both the choice
 * and the order must match.
 */
#include "store/review/pick.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veltrani::store {
namespace {

constexpr std::int64_t kDay = 86'400'000;

using Ids = std::vector<std::string>;

TEST(Pick, Ordering) {
  // Fields a candidate leaves out keep their defaults: level 0, not exam-marked, no discipline.
  // Cases without a level therefore share one, and urgency alone orders the pool before arrows and
  // disciplines are considered.
  struct Case {
    std::string what;
    std::vector<Candidate> candidates;
    std::vector<ArrowIds> arrows;
    std::size_t limit;
    Ids want;
  };
  // In the alternating case x1 goes first as the most overdue, y1 follows as the first ready entry
  // of another discipline, then x2 differs from y, and x3 is all that is left. Where y1 depends on
  // x2, it is not ready after x1, so x2 follows although it repeats the discipline. With limit 2,
  // C is cut before the arrows are applied, so A does not wait for it.
  const Case cases[] = {
      {"nothing due", {}, {}, 5, {}},
      {"most overdue first", {{.id = "A", .overdue_ms = 3 * kDay}, {.id = "B", .overdue_ms = kDay}}, {}, 5,
       {"A", "B"}},
      {"a prerequisite before a more overdue node",
       {{.id = "A", .overdue_ms = 3 * kDay}, {.id = "B", .overdue_ms = kDay}}, {{"B", "A"}}, 5, {"B", "A"}},
      {"a prerequisite through nodes that are not picked",
       {{.id = "A", .overdue_ms = 3 * kDay}, {.id = "B", .overdue_ms = kDay}}, {{"B", "imp"}, {"imp", "X"}, {"X", "A"}},
       5, {"B", "A"}},
      {"an exam mark beats any overdue time",
       {{.id = "A", .overdue_ms = 90 * kDay}, {.id = "B", .overdue_ms = 0, .exam_marked = true}}, {}, 5, {"B", "A"}},
      {"ties: shallower level, then smaller id",
       {{.id = "b", .level = 0}, {.id = "d", .level = 1}, {.id = "a", .level = 0}, {.id = "C", .level = 0}}, {}, 5,
       {"C", "a", "b", "d"}},
      {"the pool goes by level", {{.id = "deep", .overdue_ms = 9 * kDay, .level = 2}, {.id = "top", .level = 0}}, {},
       5, {"top", "deep"}},
      {"a cycle takes the pool's head",
       {{.id = "A", .overdue_ms = 3 * kDay}, {.id = "B", .overdue_ms = kDay}}, {{"A", "B"}, {"B", "A"}}, 5,
       {"A", "B"}},
      {"a node on a cycle through itself waits for nothing",
       {{.id = "A", .overdue_ms = 3 * kDay}, {.id = "B", .overdue_ms = kDay}}, {{"A", "A"}}, 5, {"A", "B"}},
      {"disciplines alternate among ready entries",
       {{.id = "x1", .discipline = "x", .overdue_ms = 9 * kDay},
        {.id = "x2", .discipline = "x", .overdue_ms = 8 * kDay},
        {.id = "x3", .discipline = "x", .overdue_ms = 7 * kDay},
        {.id = "y1", .discipline = "y", .overdue_ms = 6 * kDay}},
       {}, 5, {"x1", "y1", "x2", "x3"}},
      {"a missing discipline is a value of its own",
       {{.id = "n1", .overdue_ms = 9 * kDay},
        {.id = "n2", .overdue_ms = 8 * kDay},
        {.id = "x1", .discipline = "x", .overdue_ms = 7 * kDay},
        {.id = "n3", .overdue_ms = 6 * kDay}},
       {}, 5, {"n1", "x1", "n2", "n3"}},
      {"alternation never overrides a prerequisite",
       {{.id = "x1", .discipline = "x", .overdue_ms = 9 * kDay},
        {.id = "x2", .discipline = "x", .overdue_ms = 8 * kDay},
        {.id = "y1", .discipline = "y", .overdue_ms = 7 * kDay}},
       {{"x2", "y1"}}, 5, {"x1", "x2", "y1"}},
      {"limit 5 of 8",
       {{.id = "a", .overdue_ms = 1}, {.id = "b", .overdue_ms = 2}, {.id = "c", .overdue_ms = 3},
        {.id = "d", .overdue_ms = 4}, {.id = "e", .overdue_ms = 5}, {.id = "f", .overdue_ms = 6},
        {.id = "g", .overdue_ms = 7}, {.id = "h", .overdue_ms = 8}},
       {}, 5, {"h", "g", "f", "e", "d"}},
      {"the arrows of unpicked nodes do not reorder",
       {{.id = "A", .overdue_ms = 3 * kDay}, {.id = "B", .overdue_ms = 2 * kDay}, {.id = "C", .overdue_ms = kDay}},
       {{"C", "A"}}, 2, {"A", "B"}},
      {"limit 0", {{.id = "A"}}, {}, 0, {}},
  };
  // A failed case does not stop the loop, so one run reports all the mismatches, each under its
  // description.
  for (const auto& c : cases) EXPECT_EQ(review::pick(c.candidates, c.arrows, c.limit), c.want) << c.what;
}

}  // namespace
}  // namespace veltrani::store
