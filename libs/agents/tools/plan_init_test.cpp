/*
 * Tests PlanInitTool through the scope it writes to, comparing the answer's text, its details and
 * the tree left in the scope. Calls within one test share the scope, so versions and node ids
 * carry over from one step to the next.
 */
#include "agents/tools/plan_init.h"

#include <gtest/gtest.h>

#include "agents/tools/testing/test_support.h"

namespace veltrani::agents {
namespace {

using namespace testing;

// Builds the arguments as an object, so the block may contain real line breaks, which JSON text
// would need escaped.
core::Json mermaid(std::string_view block) {
  core::Json args = core::Json::object();
  args["mermaid"] = block;
  return args;
}

TEST(PlanInit, VersionsCountSuccessfulCallsOnly) {
  auto scope = std::make_shared<TurnScope>();
  PlanInitTool tool(scope);

  // `b` is declared by the edge alone and has no title of its own, so its id serves as the title
  // in the details below.
  auto first = tool.run(mermaid("graph TD\na[Alpha] --> b"));
  EXPECT_FALSE(first.is_error) << text_of(first);
  EXPECT_EQ(text_of(first),
            "ok: plan saved with nodes [a, b]. These ids are now the only valid `nodeId` values for every subsequent "
            "check — reference them exactly.");
  EXPECT_EQ(compact(first.details),
            R"({"ok":true,"tree":{"nodes":[{"id":"a","title":"Alpha"},{"id":"b","title":"b"}],)"
            R"("edges":[{"from":"a","to":"b"}],"version":1}})");
  EXPECT_EQ(scope->dirty_tree()->version, 1u);

  // Problems on lines 2 and 5 come back together; the tree stays.
  auto refused = tool.run(mermaid("graph TD\nBad\nc\nd\ne -->"));
  EXPECT_TRUE(refused.is_error);
  // A refusal carries no details, so a reader of the details cannot mistake it for a saved plan.
  EXPECT_TRUE(refused.details.is_null());
  EXPECT_EQ(text_of(refused),
            "Invalid tool input for tool plan_init: line 2: `Bad` is not a valid node id — ids are permanent "
            "lowercase slugs: lowercase letters and digits joined by hyphens or underscores (e.g. `chain-rule`, "
            "`le-chatelier`); line 5: an edge is missing one of its endpoints; accepted forms are a node line (`id`, "
            "`id[Title]`, `id(Title)` or `id(\"Title\")`) or an edge line (`from --> to`, chains allowed; `==>` and "
            "`-.->` also work)");
  EXPECT_EQ(scope->tree()->node_ids(), (std::vector<std::string>{"a", "b"}));

  // The refused call in between did not count, so this is version 2. Node `a` is gone because the
  // new block replaces the tree instead of adding to it.
  auto second = tool.run(mermaid("graph TD\nb --> c"));
  EXPECT_FALSE(second.is_error);
  EXPECT_EQ(scope->dirty_tree()->version, 2u);
  EXPECT_EQ(scope->tree()->node_ids(), (std::vector<std::string>{"b", "c"}));
}

TEST(PlanInit, ContinuesTheStoredVersionAndNeedsText) {
  // The stored tree has version 6. The two refused calls leave no dirty tree behind, and the first
  // sound block becomes version 7.
  auto scope = TurnScope::seed(record("[]", R"("tree":{"nodes":[{"id":"a","title":"A"}],"edges":[],"version":6})"));
  PlanInitTool tool(scope);
  EXPECT_EQ(text_of(tool.run(core::Json::object())),
            "Invalid tool input for tool plan_init: the plan is empty — declare at least one node");
  EXPECT_EQ(text_of(tool.run(json(R"({"mermaid":42})"))),
            "Invalid tool input for tool plan_init: the plan is empty — declare at least one node");
  EXPECT_FALSE(scope->dirty_tree());
  // A `flowchart LR` header is accepted as well as `graph TD`.
  EXPECT_FALSE(tool.run(mermaid("flowchart LR\nx")).is_error);
  EXPECT_EQ(scope->dirty_tree()->version, 7u);
}

TEST(PlanInit, Slots) {
  PlanInitTool tool(std::make_shared<TurnScope>());
  EXPECT_EQ(tool.name(), "plan_init");
  EXPECT_EQ(tool.execution_class(), tools::ExecutionClass::Direct);
  EXPECT_FALSE(tool.sequential());
  EXPECT_TRUE(tool.description().starts_with("Author the session's plan map as one mermaid graph block."));
  EXPECT_EQ(compact(tool.input_schema()),
            R"({"type":"object","properties":{"mermaid":{"type":"string","minLength":1,)"
            R"("description":"The whole map as a mermaid graph block."}},"required":["mermaid"]})");
}

}  // namespace
}  // namespace veltrani::agents
