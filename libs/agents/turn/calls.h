// Running the tool calls of a reply, one at a time, each completely before
// the next. A call of an ordinary tool runs through the agent's registry
// and its result is appended. A call of a learner-facing tool (execution
// class 1) that succeeds leaves no result: the learner's answer becomes its
// result in a later turn ("problem" excepted, whose result is appended at
// once). A job tool's call (class 2) is handed to the job dispatcher. Once
// the turn is cancelled a call is neither run nor dispatched: it gets the
// aborted result.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/turn/agent.h"
#include "agents/turn/deps.h"
#include "core/json.h"
#include "engine/message.h"
#include "platform/rt/task.h"
#include "store/session/record.h"
#include "tools/framework/tool.h"

namespace veltrani::agents::turn {

// The result text of a call the turn's cancellation stopped, as the
// registry words an abandoned call.
inline constexpr std::string_view kCallAborted = "operation aborted";

// What a call did that the turn must know.
struct CallEffect {
  enum class Kind { Nothing, QuestionPosed, PlanInit, ProbeDone, Delivered, Concluded };
  Kind kind = Kind::Nothing;
  // Delivered: the "message" argument when it was a JSON string.
  std::optional<std::string> delivered_text;
};

// Runs one call and appends its result (at most one message). `ids` is the
// turn's list of appended message ids.
rt::Task<CallEffect> run_call(const BuiltAgent& agent, const TurnDeps& deps, store::SessionRecord& record,
                              const engine::ToolCall& call, std::vector<std::string>& ids);

// Hands a job tool's call to the dispatcher: arguments nested too deep to
// store are refused, the others repaired and validated against the tool's
// schema first. The dispatcher runs on the
// blocking pool (it may write the job's record).
rt::Task<tools::ExecutedTool> dispatch_call(const BuiltAgent& agent, const TurnDeps& deps,
                                            const store::SessionRecord& record, std::string call_id,
                                            std::string tool_name, core::Json arguments);

}  // namespace veltrani::agents::turn
