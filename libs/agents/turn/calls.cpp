/*
 * Carries out one tool call of a reply and reports what it means for the turn. `run_call` looks
 * the tool up, stops early if it is unknown or the turn is cancelled, then goes by execution
 * class: job tools pass through `dispatch_call`, the others through the agent's registry. Results
 * are appended to the session record, and the effect is then read back from the record's last
 * message and the tool's name. Failures along the way become error results for the model to read.
 */
#include "agents/turn/calls.h"

#include <chrono>
#include <fmt/format.h>

#include "agents/tools/dispatch.h"
#include "agents/turn/stamp.h"
#include "logging/log.h"
#include "platform/rt/blocking.h"
#include "tools/framework/heal.h"
#include "tools/framework/registry.h"
#include "tools/framework/validate.h"

namespace veltrani::agents::turn {
namespace {

// Emits "turn.tool" when the call's handling ends, however it ends.
class ToolTimer {
 public:
  // Only views are kept, so the chat id and tool name must outlive the timer. In `run_call` they
  // belong to the record and the call, which the caller holds by reference for the whole
  // coroutine.
  ToolTimer(std::string_view chat, std::string_view tool)
      : chat_(chat), tool_(tool), start_(std::chrono::steady_clock::now()) {}
  ~ToolTimer() {
    logging::debug("veltrani::timing", "turn.tool", {{"chat", chat_}, {"tool", tool_}, {"tool_ms", ms_since(start_)}});
  }
  ToolTimer(const ToolTimer&) = delete;
  ToolTimer& operator=(const ToolTimer&) = delete;

 private:
  std::string_view chat_;
  std::string_view tool_;
  std::chrono::steady_clock::time_point start_;
};

// Both the message and its id go through here, which keeps `ids` in step with the record.
// `is_error` is passed apart from `executed` and decides how the message is marked.
void append_result(store::SessionRecord& record, const TurnDeps& deps, std::vector<std::string>& ids,
                   const engine::ToolCall& call, const tools::ExecutedTool& executed, bool is_error) {
  push_message(record, deps, ids, result_message(call.id, call.name, executed, executed.details, is_error, deps.sources));
}

// The record's last message is this call's clean result.
bool succeeded(const store::SessionRecord& record, std::string_view call_id) {
  // Only the last message is looked at, so this must be asked right after the call's own append. A
  // message that is no tool result, or belongs to another call, counts as no success.
  if (record.messages.empty()) return false;
  const auto* r = record.messages.back().tool_result();
  return r != nullptr && r->tool_call_id == call_id && !r->is_error;
}

// Parameters are taken by value so that the job owns the dispatcher and strings while it runs on
// another thread. The result is the job id, or the reason the dispatch failed.
std::expected<std::string, std::string> dispatch_blocking(std::shared_ptr<JobDispatcher> dispatcher, std::string kind,
                                                          std::string chat, std::string call_id, core::Json input) {
  return dispatcher->dispatch(kind, chat, call_id, std::move(input));
}

// Through the registry. The arguments are named copies: g++ 12 destroys
// parameters built inside a co_await expression twice.
rt::Task<tools::ExecutedTool> execute(const BuiltAgent& agent, const TurnDeps& deps, const engine::ToolCall& call) {
  std::string name = call.name;
  core::Json args = call.arguments;
  rt::CancellationToken cancel = deps.cancel;
  co_return co_await agent.tools.execute(std::move(name), std::move(args), std::move(cancel));
}

}  // namespace

rt::Task<tools::ExecutedTool> dispatch_call(const BuiltAgent& agent, const TurnDeps& deps,
                                            const store::SessionRecord& record, std::string call_id,
                                            std::string tool_name, core::Json arguments) {
  auto tool = agent.tools.get(tool_name);
  if (!tool) co_return tools::ExecutedTool::error(fmt::format("Unknown tool: {}.", tool_name));
  // Depth is checked first, so healing and validation are not run on arguments that could not be
  // stored anyway.
  if (auto refused = tools::registry::unstorable_arguments_text(tool_name, arguments)) {
    co_return tools::ExecutedTool::error(*refused);
  }
  // One copy of the schema serves both steps, so arguments are repaired toward the same shape they
  // are then judged by. Arguments sent as the JSON text of an object, for example, become that
  // object before validation.
  const core::Json schema = tool->input_schema();
  arguments = tools::heal::heal_arguments(std::move(arguments), schema);
  if (auto valid = tools::validate::validate_arguments(schema, arguments); !valid) {
    co_return tools::ExecutedTool::error(
        fmt::format("Invalid tool input for tool {}: {}", tool_name, fmt::join(valid.error(), "; ")));
  }
  // This comes after validation, so malformed arguments are reported as such even when no
  // dispatcher is set.
  if (!deps.dispatcher) {
    co_return tools::ExecutedTool::error(fmt::format(
        "The {} tool is unavailable in this build — background job dispatch is not wired. Say so and continue "
        "without it.",
        tool_name));
  }
  // The job takes copies: a blocking job must not refer to this frame.
  auto job = [dispatcher = deps.dispatcher, kind = tool_name, chat = record.id, id = call_id,
              input = std::move(arguments)]() mutable {
    // The captures are moved out, which is why the lambda is mutable and good for a single run.
    return dispatch_blocking(std::move(dispatcher), std::move(kind), std::move(chat), std::move(id), std::move(input));
  };
  auto dispatched = co_await rt::spawn_blocking(std::move(job));
  if (!dispatched) {
    co_return tools::ExecutedTool::error(fmt::format("Could not dispatch the {} job: {}", tool_name, dispatched.error()));
  }
  tools::ExecutedTool ok;
  ok.content.push_back(engine::TextPart{fmt::format(
      "Dispatched {} job {}. It runs in the background — keep teaching; the result arrives later as a new message. "
      "Do not wait, poll, or invent its outcome.",
      tool_name, *dispatched)});
  ok.details = core::Json::object();
  // The job id is given twice: in the text for the model, and here as structured data that goes
  // into the record with the result.
  ok.details["jobId"] = *dispatched;
  co_return ok;
}

rt::Task<CallEffect> run_call(const BuiltAgent& agent, const TurnDeps& deps, store::SessionRecord& record,
                              const engine::ToolCall& call, std::vector<std::string>& ids) {
  std::optional<std::string> message_text;
  if (call.name == "send_to_user" && call.arguments.is_object()) {
    // A message that is missing or not a string leaves the text unset without refusing the call;
    // whether it is accepted is up to the tool.
    if (auto it = call.arguments.find("message"); it != call.arguments.end() && it->is_string()) {
      message_text = it->get<std::string>();
    }
  }
  const ToolTimer timer(record.id, call.name);

  // The lookup precedes the cancellation check, so an unknown tool is reported as unknown even in
  // a cancelled turn.
  auto tool = agent.tools.get(call.name);
  if (!tool) {
    append_result(record, deps, ids, call, tools::ExecutedTool::error(tools::registry::unknown_tool_text(call.name)),
                  true);
    co_return CallEffect{};
  }
  // This is the last check made here. A cancellation that comes later reaches direct and
  // interactive tools through the token `execute` hands on.
  if (deps.cancel.is_cancelled()) {
    append_result(record, deps, ids, call, tools::ExecutedTool::error(kCallAborted), true);
    co_return CallEffect{};
  }

  CallEffect effect;
  switch (tool->execution_class()) {
    case tools::ExecutionClass::Job: {
      std::string id = call.id;
      std::string name = call.name;
      core::Json args = call.arguments;
      tools::ExecutedTool executed =
          co_await dispatch_call(agent, deps, record, std::move(id), std::move(name), std::move(args));
      append_result(record, deps, ids, call, executed, executed.is_error);
      break;
    }
    case tools::ExecutionClass::Interactive: {
      tools::ExecutedTool executed = co_await execute(agent, deps, call);
      // A refused question must leave a result, since no learner's answer will come to complete
      // the call. The effect stays Nothing, so the turn does not take a question to be open.
      if (executed.is_error) {
        append_result(record, deps, ids, call, executed, true);
        co_return CallEffect{};
      }
      effect.kind = CallEffect::Kind::QuestionPosed;
      if (call.name == "problem") append_result(record, deps, ids, call, executed, false);
      break;
    }
    case tools::ExecutionClass::Direct: {
      tools::ExecutedTool executed = co_await execute(agent, deps, call);
      append_result(record, deps, ids, call, executed, executed.is_error);
      break;
    }
  }

  // Special effects hang on the tool's name and need a clean result: a refused "plan_init" stays
  // Nothing, as does a successful tool with any other name. QuestionPosed is already settled and
  // is not overwritten.
  if (effect.kind == CallEffect::Kind::Nothing && succeeded(record, call.id)) {
    if (call.name == "plan_init") {
      effect.kind = CallEffect::Kind::PlanInit;
    } else if (call.name == "probe_done") {
      effect.kind = CallEffect::Kind::ProbeDone;
    } else if (call.name == "send_to_user") {
      effect.kind = CallEffect::Kind::Delivered;
      effect.delivered_text = std::move(message_text);
    } else if (call.name == "conclude") {
      effect.kind = CallEffect::Kind::Concluded;
    }
  }
  co_return effect;
}

}  // namespace veltrani::agents::turn
