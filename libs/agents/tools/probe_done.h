// "probe_done": ends the probe, the first phase of a session, with the
// tutor's assessment of the learner as the call's arguments (one entry per
// knowledge strand, an optional summary). The transcript keeps the call;
// the tool only checks that the probe may end now and sets the scope's
// probe_concluded. It concludes once per session: refused while something
// waits for the learner, and refused once concluded.
#pragma once

#include <memory>

#include "agents/tools/scope.h"
#include "agents/tools/tools.h"

namespace veltrani::agents {

class ProbeDoneTool final : public InstantTool {
 public:
  explicit ProbeDoneTool(std::shared_ptr<TurnScope> scope) : scope_(std::move(scope)) {}

  std::string_view name() const override { return "probe_done"; }
  std::string description() const override;
  core::Json input_schema() const override;
  // Details on success: {"ok": true}.
  tools::ToolOutcome run(const core::Json& args) override;

 private:
  std::shared_ptr<TurnScope> scope_;
};

}  // namespace veltrani::agents
