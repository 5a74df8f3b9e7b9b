// BuiltAgent: the tutor for one turn, as agent assembly builds it afresh
// from the session record before every turn; the turn loop runs it once.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agents/citations.h"
#include "agents/tools/scope.h"
#include "agents/turn/kinds.h"
#include "tools/framework/registry.h"

namespace veltrani::agents::turn {

struct BuiltAgent {
  std::string system;
  // Offered to the engine in registration order.
  tools::ToolRegistry tools;
  // Shared with every tutoring tool of the agent.
  std::shared_ptr<TurnScope> scope;
  // The session's known sources, against which reference lists in the
  // model's replies are restored.
  std::vector<citations::KnownCitation> citations;
  JobToolSet jobs;
  AgentKind kind = AgentKind::Prober;
};

}  // namespace veltrani::agents::turn
