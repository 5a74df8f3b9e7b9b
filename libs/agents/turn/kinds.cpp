/*
 * Turns the agent and turn-end enums into fixed strings and lists a job tool set's names; the
 * views point at string literals, so they stay valid however long a caller keeps them.
 */
#include "agents/turn/kinds.h"

#include "agents/turn/event.h"

namespace veltrani::agents::turn {

std::string_view name(AgentKind kind) {
  switch (kind) {
    case AgentKind::Prober:
      return "Prober";
    case AgentKind::Teacher:
      return "Teacher";
    case AgentKind::Practice:
      return "Practice";
  }
  // Reached just by a value outside the enumerators, which a cast can produce.
  return "Prober";
}

std::string_view name(TurnEndKind kind) {
  switch (kind) {
    case TurnEndKind::Completed:
      return "Completed";
    case TurnEndKind::Question:
      return "Question";
    case TurnEndKind::Failed:
      return "Failed";
  }
  return "Completed";
}

std::vector<std::string_view> JobToolSet::names() const {
  std::vector<std::string_view> out;
  if (research) out.push_back("`research`");
  if (demo) out.push_back("`demo`");
  if (visual) out.push_back("`visual`");
  if (pdf) out.push_back("`pdf`");
  return out;
}

}  // namespace veltrani::agents::turn
