// The sub-agent loop: the tool-using conversation a background job runs
// with one model. One user message opens it; each model call carries the
// whole conversation, the registry's tools and the fixed system prompt; the
// calls of a reply that stopped for tool use run one by one through the
// registry and their results go back as one user message. It ends when a
// reply asks for no tool, the turn budget is spent, the job is cancelled or
// the engine fails. The loop never touches the job record: it reports each
// model call's usage and each tool call through the two callbacks, which
// it awaits in order on its own task.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/json.h"
#include "engine/engine.h"
#include "engine/model.h"
#include "platform/rt/cancellation.h"
#include "platform/rt/task.h"
#include "store/session/usage.h"
#include "tools/framework/registry.h"

namespace veltrani::agents::subagents::agent_loop {

// The last reply asked for no tool: its whole text, untrimmed.
struct Finished {
  std::string text;
};
// The budget ran out: the latest reply text that was not blank, if any.
struct OutOfTurns {
  std::optional<std::string> last_text;
};
// The job's token fired, or the engine reported an aborted request.
struct Cancelled {};
// The engine failed with this message.
struct Failed {
  std::string message;
};
using LoopOutcome = std::variant<Finished, OutOfTurns, Cancelled, Failed>;

inline constexpr std::string_view kStreamEnded = "the engine stream ended abruptly";

// (model label "{provider}:{model}", one call's usage)
using UsageCallback = std::function<rt::Task<void>(std::string, store::CallUsage)>;
// (tool name, arguments), before the call runs.
using ActivityCallback = std::function<rt::Task<void>(std::string, core::Json)>;

// Shared pointers and plain values only: g++ 12 mishandles coroutines that
// take aggregates of handles.
rt::Task<LoopOutcome> drive(std::string task, std::shared_ptr<const engine::Engine> engine, std::string system_prompt,
                            std::shared_ptr<const tools::ToolRegistry> registry, rt::CancellationToken cancel,
                            UsageCallback on_usage, ActivityCallback on_activity, std::uint32_t turn_budget,
                            std::optional<engine::ThinkingLevel> thinking);

// One model call of a loop that runs its own conversation: the finished
// reply, or how the call ended instead (Cancelled for an aborted request,
// Failed for a closed stream or another failure), and the usage to fold:
// the reply's, a failure's partial message's, none for an abort.
struct ModelStep {
  std::optional<engine::message::AssistantMessage> reply;
  std::optional<LoopOutcome> end;
  std::optional<store::CallUsage> usage;
};
rt::Task<ModelStep> call_model(std::shared_ptr<const engine::Engine> engine, engine::TurnRequest request);

// The four counts of a finished (or partial) reply, zeros included; no
// one-hour cache-write or reasoning count, no extra keys.
store::CallUsage usage_step(const engine::message::AssistantMessage& message);

// The one-line description of a tool call that a job's activity shows:
// searching "q", searching papers "q", reading paper record {doi},
// fetching {host}, running {name}.
std::string activity_line(std::string_view tool_name, const core::Json& arguments);

// The host of an "https://" or "http://" address: the text after the
// scheme up to the first "/", "?" or "#" (port and user part kept, possibly
// empty); none for any other beginning.
std::optional<std::string> host_of(std::string_view url);

}  // namespace veltrani::agents::subagents::agent_loop
