// The practice-session tools: "problem" poses one practice problem,
// "conclude" ends it. At most one problem is active at a time, kept by the
// scope's problem_active (seeded from the transcript each turn). The problem
// itself and the conclusion's judgement live only in the calls' arguments as
// the transcript stores them.
//
// TargetResolver turns the proposition references the model writes into
// proposition ids of the knowledge map; the core implements it over the map.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agents/tools/scope.h"
#include "agents/tools/tools.h"

namespace veltrani::agents {

class TargetResolver {
 public:
  virtual ~TargetResolver() = default;
  // The id of the proposition that `target` (trimmed) names, or none. Called
  // synchronously from a tool's call; may read the knowledge map.
  virtual std::optional<std::string> resolve(std::string_view target) const = 0;
};

// Execution class 1: a posed problem ends the turn. Details on success:
// {"posed": true, "persist": true, "targets": [...] when any was kept}.
// Without a resolver, targets are kept as written (trimmed).
class ProblemTool final : public BlockingTool {
 public:
  ProblemTool(std::shared_ptr<TurnScope> scope, std::shared_ptr<const TargetResolver> resolver)
      : scope_(std::move(scope)), resolver_(std::move(resolver)) {}

  std::string_view name() const override { return "problem"; }
  std::string description() const override;
  core::Json input_schema() const override;
  tools::ExecutionClass execution_class() const override { return tools::ExecutionClass::Interactive; }
  bool sequential() const override { return true; }
  tools::ToolOutcome run(const core::Json& args) override;

 private:
  std::shared_ptr<TurnScope> scope_;
  std::shared_ptr<const TargetResolver> resolver_;
};

// In a review session (`review`), a "grade" of good, partial or miss is
// required and echoed in the details: {"ok": true, "grade": ...}.
class ConcludeTool final : public InstantTool {
 public:
  ConcludeTool(std::shared_ptr<TurnScope> scope, bool review) : scope_(std::move(scope)), review_(review) {}

  std::string_view name() const override { return "conclude"; }
  std::string description() const override;
  core::Json input_schema() const override;
  bool sequential() const override { return true; }
  tools::ToolOutcome run(const core::Json& args) override;

 private:
  std::shared_ptr<TurnScope> scope_;
  bool review_;
};

}  // namespace veltrani::agents
