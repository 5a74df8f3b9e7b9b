// The tutor's tools as the turn runs them: through the framework's
// registry, which repairs and validates the arguments before a tool runs.
#include <gtest/gtest.h>

#include "agents/tools/graphmap.h"
#include "agents/tools/open_response.h"
#include "agents/tools/plan_init.h"
#include "agents/tools/probe_done.h"
#include "agents/tools/question.h"
#include "agents/tools/testing/test_support.h"
#include "platform/rt/runtime.h"
#include "store/graph/store.h"
#include "tools/framework/registry.h"

namespace veltrani::agents {
namespace {

using namespace testing;

// Reads just the first content part: an empty string when there is no content, a marker when that
// part is not text. A failed expectation then prints something readable instead of touching a
// missing part.
std::string text(const tools::ExecutedTool& e) {
  if (e.content.empty()) return "";
  const auto* t = std::get_if<engine::TextPart>(&e.content[0]);
  return t != nullptr ? t->text : "<not text>";
}

// GoogleTest builds a new fixture object for each test, so a test starts with a default scope and
// a registry holding these four tools. The tools share the fixture's scope handle, which lets a
// test see through the scope what a call changed.
class TutorRegistry : public ::testing::Test {
 protected:
  TutorRegistry() {
    registry.register_tool(QuizTool::probe(scope));
    registry.register_tool(AskTool::create(scope));
    registry.register_tool(std::make_shared<ProbeDoneTool>(scope));
    registry.register_tool(std::make_shared<PlanInitTool>(scope));
  }
  // Blocks until the tool has finished, so calls within a test take effect in the order written
  // and the scope can be inspected right after each one.
  tools::ExecutedTool call(std::string name, std::string_view args) {
    return runtime.block_on(registry.execute(std::move(name), json(args), rt::CancellationToken()));
  }

  rt::Runtime runtime{1, 1};
  std::shared_ptr<TurnScope> scope = std::make_shared<TurnScope>();
  tools::ToolRegistry registry;
};

TEST_F(TutorRegistry, RepairedArgumentsReachTheTool) {
  // Options sent as JSON text are repaired into rows before the checks run.
  auto out = call("probe", R"({"question":"q","options":"[{\"label\":\"A\"},{\"label\":\"B\"}]",
                              "explanation":"e","correctAnswer":"B"})");
  EXPECT_FALSE(out.is_error) << text(out);
  EXPECT_EQ(text(out), "Question posed. The learner is answering it now; this turn ends here.");
  EXPECT_EQ(compact(out.details), R"({"posed":true})");
  // The strands list is filled here, unlike the empty one in the next test, so the refusal comes
  // from the tool itself: the probe call above left its question pending in the shared scope.
  EXPECT_EQ(text(call("probe_done", R"({"assessment":{"strands":[{"strand":"s","assessment":"a"}]}})")),
            "A question is still awaiting the learner's answer — resolve it before concluding the probe.");
}

TEST_F(TutorRegistry, SchemaFailuresNeverReachTheTool) {
  auto out = call("probe_done", R"({"assessment":{"strands":[]}})");
  EXPECT_TRUE(out.is_error);
  EXPECT_TRUE(text(out).starts_with("Invalid tool input for tool probe_done: ")) << text(out);
  EXPECT_FALSE(scope->probe_concluded());

  out = call("plan_init", R"({"mermaid":""})");
  EXPECT_TRUE(out.is_error);
  EXPECT_FALSE(scope->tree());
  out = call("plan_init", R"({"mermaid":"graph TD\na --> b","why":"extra keys pass"})");
  EXPECT_FALSE(out.is_error) << text(out);
  // dirty_tree stays absent unless set_tree ran, so reading the nodes through it also shows that
  // the tool stored the tree during this turn.
  EXPECT_EQ(scope->dirty_tree()->node_ids(), (std::vector<std::string>{"a", "b"}));
}

// A title lookup that finds nothing, so the listing below cannot depend on chat titles.
class NoTitles final : public ChatTitles {
 public:
  std::optional<std::string> title(std::string_view) const override { return std::nullopt; }
};

// Tools that read stores run on the blocking pool and keep themselves alive there.
TEST_F(TutorRegistry, StoreReadingToolsRunOnTheBlockingPool) {
  auto store = std::make_shared<store::GraphStore>(
      store::GraphStore::at(std::filesystem::path(VELTRANI_TESTDATA_DIR) / "map"));
  registry.register_tool(std::make_shared<ListPropositionsTool>(StoreMapSource::create(store, std::make_shared<NoTitles>())));
  registry.register_tool(OpenResponseTool::build(false, scope, nullptr));
  EXPECT_EQ(text(call("list_propositions", R"({"session":"src_notes"})")), "- Mitosis");
  auto posed = call("open_response", R"({"kind":"short","prompt":"p","modelAnswer":"m","rubric":"[]"})");
  EXPECT_TRUE(posed.is_error);
  EXPECT_EQ(text(posed),
            "Invalid tool input for tool open_response: rubric must name at least one criterion (or be omitted for "
            "the default)");
  // Posing works here although a turn allows one question, so the refused call above cannot have
  // posed: pose_question would otherwise answer AlreadyAsked now.
  posed = call("open_response", R"({"kind":"essay","prompt":"p","modelAnswer":"m"})");
  EXPECT_FALSE(posed.is_error) << text(posed);
  EXPECT_TRUE(scope->question_pending());
}

}  // namespace
}  // namespace veltrani::agents
