/*
 * Checks how turn state is seeded from a transcript and how it changes under the calls that tools
 * make. The seeding cases build small JSON records and compare a snapshot with the expected flags.
 * The other tests start from a default, hand-filled or seeded scope and follow the tree, the probe
 * budget, the awaited grade and the one-question rule through sequences of calls. The last one
 * poses from several threads at once to show that the rule holds under contention.
 */
#include "agents/tools/scope.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agents/tools/testing/test_support.h"

namespace veltrani::agents {
namespace {

using namespace testing;

// Raw JSON, spliced unquoted into the open_response arguments below, so the rubric arrives there
// as an array and not as text.
const std::string kRubric =
    R"([{"criterion":"Accuracy","levels":[{"label":"Strong","descriptor":"s"},{"label":"Missing","descriptor":"m"}]}])";

TEST(TurnScopeSeed, FromTheTranscript) {
  // messages is the record's JSON message array and more holds further record members as JSON
  // text. The six flags are the expected results, in the order in which the rows list them.
  struct Case {
    const char* name;
    std::string messages;
    std::string more;
    bool pending, waiting, concluded, problem, grade, tree;
  };
  // The rows pair near misses. An open question blocks posing, but with a learner message after it
  // it is pending without blocking; a question in a reply that stopped with an error is not
  // pending at all. A probe_done whose result is an error does not conclude the probe, and a tree
  // without a version does not read as a plan.
  const Case cases[] = {
      {"empty", "[]", "", false, false, false, false, false, false},
      {"question left open", list({reply("a1", call("q1", "quiz"))}), "", true, true, false, false, false, false},
      {"question then a learner message", list({reply("a1", call("q1", "recall")), user("u1", "wait, what?")}), "",
       true, false, false, false, false, false},
      {"question answered", list({reply("a1", call("q1", "probe")), result("q1", "probe")}), "", false, false, false,
       false, false, false},
      {"question in a failed reply", list({reply("a1", call("q1", "quiz"), R"(,"stopReason":"error")")}), "", false,
       false, false, false, false, false},
      {"probe concluded",
       list({reply("a1", call("p1", "probe_done")), result("p1", "probe_done")}), "", false, false, true, false, false,
       false},
      {"probe_done refused", list({reply("a1", call("p1", "probe_done")), result("p1", "probe_done", true)}), "", false,
       false, false, false, false, false},
      {"problem open", list({reply("a1", call("x1", "problem")), result("x1", "problem")}), R"("kind":"practice")",
       false, false, false, true, false, false},
      {"problem concluded",
       list({reply("a1", call("x1", "problem")), result("x1", "problem"), reply("a2", call("c1", "conclude")),
             result("c1", "conclude")}),
       R"("kind":"practice")", false, false, false, false, false, false},
      {"answered open response",
       list({reply("a1", call("o1", "open_response", R"({"kind":"short","rubric":)" + kRubric + "}")),
             result("o1", "open_response", false, R"({"text":"my answer"})")}),
       "", false, false, false, false, true, false},
      {"stored tree", "[]", R"("tree":{"nodes":[{"id":"a","title":"A"}],"edges":[],"version":2})", false, false, false,
       false, false, true},
      {"tree without version", "[]", R"("tree":{"nodes":[{"id":"a","title":"A"}],"edges":[]})", false, false, false,
       false, false, false},
  };
  for (const auto& c : cases) {
    auto scope = TurnScope::seed(record(c.messages, c.more));
    auto s = scope->snapshot();
    EXPECT_EQ(s.question_pending, c.pending) << c.name;
    EXPECT_EQ(s.question_left_waiting, c.waiting) << c.name;
    EXPECT_EQ(s.probe_concluded, c.concluded) << c.name;
    EXPECT_EQ(s.problem_active, c.problem) << c.name;
    EXPECT_EQ(s.awaiting_grade.has_value(), c.grade) << c.name;
    EXPECT_EQ(s.tree.has_value(), c.tree) << c.name;
    // Holds for the stored-tree row too: loading a tree is not a change, so the flag stays false
    // and dirty_tree stays empty.
    EXPECT_FALSE(s.tree_dirty) << c.name;
    EXPECT_FALSE(s.probe_question_budget) << c.name;
    EXPECT_FALSE(s.rubric_style) << c.name;
    EXPECT_FALSE(scope->dirty_tree()) << c.name;
  }
}

TEST(TurnScope, DirtyTreeOnlyAfterSetTree) {
  // A plan without nodes still counts as a tree, so its version is readable.
  auto scope = TurnScope::seed(record("[]", R"("tree":{"nodes":[],"edges":[],"version":2})"));
  EXPECT_EQ(scope->tree_version(), 2u);
  EXPECT_FALSE(scope->dirty_tree());

  scope->set_tree(PlanTree{{PlanNode{"a", "A", std::nullopt}}, {}, 3});
  scope->set_tree(PlanTree{{PlanNode{"b", "B", std::nullopt}}, {}, 4});
  // Asks twice because reading must not use up the mark; both answers are the second tree, version
  // 4, since the later set_tree replaces the earlier one.
  for (int i = 0; i < 2; ++i) {
    auto dirty = scope->dirty_tree();
    ASSERT_TRUE(dirty);
    EXPECT_EQ(dirty->version, 4u);
    EXPECT_EQ(dirty->node_ids(), std::vector<std::string>{"b"});
  }
  EXPECT_EQ(scope->tree(), scope->dirty_tree());
}

TEST(TurnScope, ProbeBudget) {
  TurnScope limited;
  limited.set_probe_question_budget(2);
  std::vector<bool> taken;
  // A budget of 2 goes 2, 1, 0 over the first two calls; the last two are refused and leave it at
  // 0.
  for (int i = 0; i < 4; ++i) taken.push_back(limited.take_probe_question());
  EXPECT_EQ(taken, (std::vector<bool>{true, true, false, false}));
  EXPECT_EQ(limited.probe_question_budget(), 0u);

  TurnScope unlimited;
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(unlimited.take_probe_question());
  // An absent budget stays absent after use; it is not turned into a count.
  EXPECT_FALSE(unlimited.probe_question_budget());
}

TEST(TurnScope, ClearAwaitingGrade) {
  TurnScope empty;
  // Clearing when nothing awaits a grade is allowed and changes nothing.
  empty.clear_awaiting_grade();
  EXPECT_FALSE(empty.awaiting_grade());

  ScopeState s;
  s.awaiting_grade = store::AwaitingGrade{"o1", {}, "", std::nullopt, nullptr, false};
  TurnScope waiting(s);
  EXPECT_EQ(waiting.awaiting_grade()->call_id, "o1");
  waiting.clear_awaiting_grade();
  EXPECT_FALSE(waiting.awaiting_grade());
}

TEST(TurnScope, OneQuestionPerTurn) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> budget;
    bool left_waiting;
    bool from_budget;
    PoseVerdict first, second;
    std::optional<std::uint64_t> budget_after;
  };
  // Each row makes the same call twice. With a budget of 1 the first call poses and lowers it to
  // 0, so the second meets the budget check first and gets BudgetSpent; with 2, one question
  // remains and the second gets AlreadyAsked. A call outside the budget poses even at 0 and leaves
  // it there, and a waiting question refuses both calls with the budget still 3.
  const Case cases[] = {
      {"no budget", std::nullopt, false, true, PoseVerdict::Posed, PoseVerdict::AlreadyAsked, std::nullopt},
      {"budget spends one", 2, false, true, PoseVerdict::Posed, PoseVerdict::AlreadyAsked, 1},
      {"last question", 1, false, true, PoseVerdict::Posed, PoseVerdict::BudgetSpent, 0},
      {"budget spent", 0, false, true, PoseVerdict::BudgetSpent, PoseVerdict::BudgetSpent, 0},
      {"not from the budget", 0, false, false, PoseVerdict::Posed, PoseVerdict::AlreadyAsked, 0},
      {"question left waiting", 3, true, true, PoseVerdict::AlreadyAsked, PoseVerdict::AlreadyAsked, 3},
  };
  for (const auto& c : cases) {
    ScopeState s;
    s.probe_question_budget = c.budget;
    s.question_left_waiting = c.left_waiting;
    // Set along with question_left_waiting because seed sets that flag only when a question is
    // pending.
    s.question_pending = c.left_waiting;
    TurnScope scope(s);
    EXPECT_EQ(scope.pose_question(c.from_budget), c.first) << c.name;
    EXPECT_EQ(scope.pose_question(c.from_budget), c.second) << c.name;
    EXPECT_EQ(scope.probe_question_budget(), c.budget_after) << c.name;
    // A refusal does not touch the flag: it stays false in the spent-budget row and stays true
    // where a question was waiting from the start.
    EXPECT_EQ(scope.question_pending(), c.first == PoseVerdict::Posed || c.left_waiting) << c.name;
  }
}

TEST(TurnScope, LearnerSpeakingReopensALeftQuestionOnly) {
  auto scope = TurnScope::seed(record(list({reply("a1", call("q1", "quiz"))})));
  EXPECT_EQ(scope->pose_question(false), PoseVerdict::AlreadyAsked);
  scope->learner_spoke();
  EXPECT_EQ(scope->pose_question(false), PoseVerdict::Posed);
  // The second call has no waiting question left to release. The refusal below now rests on
  // question_posed, which the learner speaking does not reset.
  scope->learner_spoke();
  EXPECT_EQ(scope->pose_question(false), PoseVerdict::AlreadyAsked);
}

TEST(TurnScope, ConcurrentPosersPoseOnce) {
  TurnScope scope;
  std::atomic<int> posed = 0;
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      // The comparison adds 1 for a posed question and 0 otherwise, so the 800 calls from 8
      // threads must sum to 1.
      for (int k = 0; k < 100; ++k) posed += scope.pose_question(false) == PoseVerdict::Posed;
    });
  }
  // Destroying a jthread joins it, so all the counting is over before posed is read.
  threads.clear();
  EXPECT_EQ(posed, 1);
}

}  // namespace
}  // namespace veltrani::agents
