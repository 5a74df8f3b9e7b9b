// "plan_init": the tutor authors or rewrites the session's teaching plan as
// one Mermaid block. Every problem of the block comes back in one refusal;
// a sound block becomes the scope's tree (version one above the previous
// tree's, 1 for the first) and the answer confirms the node ids that later
// checks must use. The record is not written here: the turn loop stores the
// scope's dirty tree at the turn's end.
#pragma once

#include <memory>

#include "agents/tools/scope.h"
#include "agents/tools/tools.h"

namespace veltrani::agents {

class PlanInitTool final : public InstantTool {
 public:
  explicit PlanInitTool(std::shared_ptr<TurnScope> scope) : scope_(std::move(scope)) {}

  std::string_view name() const override { return "plan_init"; }
  std::string description() const override;
  core::Json input_schema() const override;
  // Details on success: {"ok": true, "tree": the tree's JSON form}.
  tools::ToolOutcome run(const core::Json& args) override;

 private:
  std::shared_ptr<TurnScope> scope_;
};

}  // namespace veltrani::agents
