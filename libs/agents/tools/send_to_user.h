// "send_to_user": how the tutor delivers learner-facing prose when it runs
// on a model of the Claude family. The tool only checks that the message is
// not blank and acknowledges it; the message reaches the learner as the
// stored call's "message" argument, and the turn loop recognises the tool by
// its name (delivered text for the restatement filter, visible output).
#pragma once

#include "agents/tools/tools.h"
#include "engine/model.h"

namespace veltrani::agents {

// Provider "anthropic-api" or "claude-cli", or a model id that holds
// "claude" in any letter case.
bool is_claude_family(const engine::EngineIdentity& identity);

// Details on success: {"delivered": true}.
class SendToUserTool final : public InstantTool {
 public:
  std::string_view name() const override { return "send_to_user"; }
  std::string description() const override;
  core::Json input_schema() const override;
  tools::ToolOutcome run(const core::Json& args) override;
};

}  // namespace veltrani::agents
