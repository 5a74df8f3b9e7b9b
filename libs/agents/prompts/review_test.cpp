/*
 * Pins the exact wording of the review prompt, piece by piece and then assembled, and also covers
 * the passage-explaining prompt from explain.h. The item helper supplies predictable items, and
 * each test changes only the fields it is about. Because the expected texts are literals, an edit
 * to a header, an item line or a quoted rule has to be made here as well.
 */
#include "agents/prompts/review.h"

#include <gtest/gtest.h>

#include "agents/prompts/explain.h"

namespace veltrani::agents::prompts {
namespace {

// Name and statement are derived from the id, so an expected line shows which item each part came
// from. The item starts in the map, with no chain and not argued.
ReviewItem item(std::string id, bool outside_course = false) {
  ReviewItem it;
  it.id = id;
  it.name = "N-" + id;
  it.statement = "S-" + id + ".";
  it.outside_course = outside_course;
  return it;
}

TEST(ReviewItemLine, EachShapeOfItem) {
  ReviewItem lone = item("a");
  ReviewItem topic = item("b");
  topic.chain = ChainContext{{"x", "y"}, "cell energy"};
  ReviewItem linked = item("c");
  linked.chain = ChainContext{{"x", "y"}, std::nullopt};
  ReviewItem bare = item("d");
  // The chain is present but holds neither links nor a topic, which differs from having no chain:
  // it must read "a reasoning chain", not "a lone idea".
  bare.chain = ChainContext{};
  ReviewItem argue = item("e");
  argue.argue_it = true;
  // Given a chain on purpose, to show that the argue-it wording takes precedence over it.
  argue.chain = ChainContext{{"x"}, "t"};
  const std::pair<ReviewItem, std::string> cases[] = {
      {lone, "1. [a] N-a: S-a. — a lone idea: ask them to recall it in their own words."},
      {topic, "1. [b] N-b: S-b. — part of the chain on \"cell energy\": ask why it holds or where it applies, set in "
              "that theme."},
      {linked, "1. [c] N-c: S-c. — part of the chain that links it with x, y: ask why it holds or where it applies, "
               "set in that theme."},
      {bare, "1. [d] N-d: S-d. — part of a reasoning chain: ask why it holds or where it applies, set in that theme."},
      {argue, "1. [e] N-e: S-e. — argue it: ask for a short written position on it (`open_response`)."},
      {ReviewItem::missing("gone"), "1. [gone] — no longer in their map; skip it."},
  };
  for (const auto& [it, line] : cases) EXPECT_EQ(item_line(0, it), line);
  // Index 11 prints as 12, which checks the shift from counting at 0 with a two-digit number.
  EXPECT_TRUE(item_line(11, lone).starts_with("12. [a] "));
}

TEST(ReviewProgress, LinePerPassAndGrade) {
  const ReviewItem it = item("n1");
  EXPECT_FALSE(progress_line(it, {0, ""}).has_value());
  EXPECT_EQ(progress_line(it, {1, "partial"}), "[n1] partial");
  EXPECT_EQ(progress_line(it, {1, "miss"}), "[n1] missed, retry owed");
  // The second pass still reports the earlier miss, although the stored grade is now good.
  EXPECT_EQ(progress_line(it, {2, "good"}), "[n1] missed, retried: good");
}

TEST(ReviewFraming, OwnPurposesOnlyWithoutExamAndWhenEveryItemInTheMapIsOutsideACourse) {
  // The missing item has its outside-course flag off, so this passes only if missing items are
  // left out of the decision.
  EXPECT_TRUE(ReviewFraming::of({item("a", true), ReviewItem::missing("b")}, false));
  EXPECT_FALSE(ReviewFraming::of({item("a", true)}, true));
  EXPECT_FALSE(ReviewFraming::of({item("a", true), item("b")}, false));
  EXPECT_FALSE(ReviewFraming::of({ReviewItem::missing("b")}, false)) << "a missing item does not count";
  EXPECT_FALSE(ReviewFraming::of({}, false));
}

TEST(ReviewFragment, HeaderItemsRulesAndProgress) {
  // One progress entry for two items: the second must be padded and then stay out of the progress
  // line.
  const std::string due = review_fragment({item("a"), item("b")}, {{1, "miss"}}, false);
  EXPECT_TRUE(due.starts_with(
      "# Review session\n\nThis session is a spaced review. The learner is revisiting ideas from their knowledge map "
      "that are due today; the items below were picked for them and come in a fixed order. Where these rules and the "
      "practice doctrine disagree, these rules win for this session.\n\nThe items, in order (the bracketed id is the "
      "problem's only `target`):\n\n1. [a] N-a: S-a. — a lone idea: ask them to recall it in their own words.\n2. [b] "
      "N-b: S-b. — a lone idea: ask them to recall it in their own words.\n\nHow to run it:\n\n- One problem per "
      "item"))
      << due;
  EXPECT_NE(due.find("\"N solid, M to revisit tomorrow.\""), std::string::npos);
  // Proves two things at once: the progress line comes last, and nothing stands between it and the
  // run rules when no item is argued.
  EXPECT_TRUE(due.ends_with("Pose nothing after it.\n\nProgress so far: [a] missed, retry owed.")) << due;
  EXPECT_EQ(due.find("\"Argue it\" items are not problems."), std::string::npos);

  const std::string own = review_fragment({item("a", true)}, {}, true);
  EXPECT_TRUE(own.starts_with("# Review session\n\nThis session is a spaced review of ideas the learner picked up "
                              "while learning for their own purposes. Nothing is being prepared for — the point is "
                              "simply to keep these ideas within easy reach. The items below are due today and come "
                              "in a fixed order."));
  EXPECT_EQ(own.find("Progress so far"), std::string::npos);

  // The middle item has no result yet, so the expected text jumps from a to c with a single
  // separator.
  const std::string progress =
      review_fragment({item("a"), item("b"), item("c")}, {{1, "good"}, {0, ""}, {2, "partial"}}, false);
  EXPECT_TRUE(progress.ends_with("Progress so far: [a] good; [c] missed, retried: partial.")) << progress;
}

TEST(ReviewFragment, ArgueItRulesOnceAndOnlyForItemsStillInTheMap) {
  ReviewItem a = item("a");
  a.argue_it = true;
  ReviewItem b = item("b");
  b.argue_it = true;
  ReviewItem gone = ReviewItem::missing("g");
  // Sets the flag on an item no longer in the map, the one combination where being argued must not
  // bring in the extra rules.
  gone.argue_it = true;
  const std::string two = review_fragment({a, b}, {}, false);
  const std::string_view rules = "\n\n\"Argue it\" items are not problems. Pose each as one `open_response`";
  EXPECT_NE(two.find(rules), std::string::npos);
  // The first and last occurrence coincide only if the rules appear once, however many items are
  // argued.
  EXPECT_EQ(two.find(rules), two.rfind(rules));
  EXPECT_TRUE(two.find(rules) > two.find("How to run it:"));
  EXPECT_EQ(review_fragment({gone, item("c")}, {}, false).find(rules), std::string::npos);
}

TEST(ExplainFragment, PassageContextAndTheClosingForEachKind) {
  // Expects outer whitespace to be trimmed, the carriage return to vanish and trailing blank lines
  // to be dropped.
  EXPECT_EQ(block_quote("  one\ntwo\r\nthree\n\n"), "> one\n> two\n> three");
  // An inner blank line survives as a quote mark followed by a space, which keeps both paragraphs
  // in one quote block.
  EXPECT_EQ(block_quote("a\n\nb"), "> a\n> \n> b");

  // The context here is only whitespace and must count as none, so the surrounding-text paragraph
  // is left out. The false flag selects the Repair moment closing.
  const std::string teach = explain_fragment(false, "one\ntwo\nthree", " \n ");
  EXPECT_TRUE(teach.starts_with("# The learner asked you to explain a passage\n\nThe learner selected this passage "
                                "from earlier in the conversation and asked you to explain it:\n\n> one\n> two\n> "
                                "three\n\nTreat this as a Repair moment:"))
      << teach;
  EXPECT_EQ(teach.find("It sits in this surrounding text"), std::string::npos);

  // With true, the closing becomes the short repair detour; a real context is quoted between the
  // passage and that closing.
  const std::string practice = explain_fragment(true, "p", "before p after");
  EXPECT_NE(practice.find("> p\n\nIt sits in this surrounding text:\n\n> before p after\n\nTreat this as a short "
                          "repair detour:"),
            std::string::npos)
      << practice;
}

}  // namespace
}  // namespace veltrani::agents::prompts
