#include "tools/framework/registry.h"

#include <atomic>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/json_depth.h"
#include "platform/rt/race.h"
#include "platform/rt/runtime.h"
#include "platform/rt/sleep.h"
#include "store/session/nesting.h"
#include "tools/framework/heal.h"
#include "tools/framework/validate.h"

namespace veltrani::tools {

void ToolRegistry::register_tool(std::shared_ptr<Tool> tool) { tools_.push_back(std::move(tool)); }

std::shared_ptr<Tool> ToolRegistry::get(std::string_view name) const {
  for (const auto& tool : tools_) {
    if (tool->name() == name) return tool;
  }
  return nullptr;
}

std::vector<std::string_view> ToolRegistry::names() const {
  std::vector<std::string_view> out;
  out.reserve(tools_.size());
  for (const auto& tool : tools_) out.push_back(tool->name());
  return out;
}

std::vector<engine::ToolDefinition> ToolRegistry::definitions() const {
  std::vector<engine::ToolDefinition> out;
  out.reserve(tools_.size());
  for (const auto& tool : tools_) {
    out.push_back(engine::ToolDefinition{std::string(tool->name()), tool->description(), tool->input_schema()});
  }
  return out;
}

rt::Task<ExecutedTool> ToolRegistry::execute(std::string name, Json args,
                                             rt::CancellationToken cancel) const {
  auto tool = get(name);
  if (!tool) co_return ExecutedTool::error(registry::unknown_tool_text(name));
  if (auto refused = registry::unstorable_arguments_text(tool->name(), args)) co_return ExecutedTool::error(*refused);
  Json schema = tool->input_schema();
  args = heal::heal_arguments(std::move(args), schema);
  if (auto valid = validate::validate_arguments(schema, args); !valid) {
    co_return ExecutedTool::error(fmt::format("Invalid tool input for tool {}: {}", tool->name(),
                                              fmt::join(valid.error(), "; ")));
  }
  co_return co_await registry::execute_guarded(std::move(tool), std::move(args), std::move(cancel));
}

namespace registry {

std::string unknown_tool_text(std::string_view name) {
  return fmt::format("Unknown tool: {}. It is not in this turn's registry.", name);
}

std::optional<std::string> unstorable_arguments_text(std::string_view tool_name, const Json& args) {
  if (core::json_depth(args, store::kMaxToolArgumentsDepth + 1) <= store::kMaxToolArgumentsDepth) return std::nullopt;
  return fmt::format(
      "Invalid tool input for tool {}: the arguments are nested deeper than {} levels, more than a session can "
      "store; send them with less nesting",
      tool_name, store::kMaxToolArgumentsDepth);
}

namespace {

enum class Ending : int { None, TimedOut, Aborted };

// What the watchdog and the call share; the call may end first, so the
// watchdog holds its own reference.
struct Guard {
  rt::CancellationToken abandon;  // cancelled when the tool's time is up
  rt::CancellationToken done;     // cancelled when the call has its result
  rt::CancellationToken exited;   // cancelled when the watchdog is gone
  std::atomic<Ending> ending{Ending::None};
};

// Waits for the first of: the time-out, the caller's cancellation, the end
// of the call. The time-out abandons the tool at once; cancellation only
// after the grace, during which the tool's own time-out no longer applies.
rt::Task<void> watchdog(std::shared_ptr<Guard> guard, rt::CancellationToken cancel,
                        rt::Duration timeout) {
  struct Exit {
    rt::CancellationToken token;
    ~Exit() { token.cancel(); }
  } on_exit{guard->exited};
  auto first = co_await rt::with_timeout(cancel.cancelled(), timeout, guard->done);
  if (guard->done.is_cancelled()) co_return;
  if (!first) {
    if (first.error() != rt::WaitError::TimedOut) co_return;
    guard->ending.store(Ending::TimedOut);
    guard->abandon.cancel();
    co_return;
  }
  if (co_await rt::sleep_for(kCancelGrace, guard->done)) {
    guard->ending.store(Ending::Aborted);
    guard->abandon.cancel();
  }
}

// Keeps the tool alive for as long as its abandoned call may still unwind.
rt::Task<ToolOutcome> run_tool(std::shared_ptr<Tool> tool, Json args, ToolContext ctx) {
  co_return co_await tool->execute(std::move(args), std::move(ctx));
}

}  // namespace

rt::Task<ExecutedTool> execute_guarded(std::shared_ptr<Tool> tool, Json args,
                                       rt::CancellationToken cancel) {
  const auto timeout = tool->timeout();
  const std::string name(tool->name());
  auto guard = std::make_shared<Guard>();
  // The clock starts before the tool's future first runs.
  rt::spawn(co_await boost::asio::this_coro::executor,
            watchdog(guard, cancel, std::chrono::duration_cast<rt::Duration>(timeout)));
  // Ends the watchdog also when this call is itself abandoned.
  struct EndWatch {
    Guard& guard;
    ~EndWatch() { guard.done.cancel(); }
  } end_watch{*guard};
  ToolContext ctx{cancel};
  auto result = co_await rt::race(run_tool(std::move(tool), std::move(args), std::move(ctx)), guard->abandon);
  // A call's timers end with the call, so nothing of it is left pending.
  guard->done.cancel();
  co_await guard->exited.cancelled();
  if (result) co_return map_outcome(std::move(*result));
  if (guard->ending.load() == Ending::TimedOut) {
    co_return ExecutedTool::error(fmt::format(
        "Tool {} timed out after {} s; the call was abandoned and its result discarded.", name,
        std::chrono::duration_cast<std::chrono::seconds>(timeout).count()));
  }
  co_return ExecutedTool::error("operation aborted");
}

ExecutedTool map_outcome(ToolOutcome outcome) {
  ExecutedTool out;
  std::visit(
      [&](auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, ToolContent::Text>) {
          out.content.push_back(engine::TextPart{std::move(c.text)});
        } else if constexpr (std::is_same_v<C, ToolContent::Json>) {
          if (c.value.is_string()) {
            out.content.push_back(engine::TextPart{c.value.template get<std::string>()});
          } else {
            out.content.push_back(engine::TextPart{core::dump_compact(c.value).value_or(std::string())});
          }
        } else {
          out.content.push_back(engine::TextPart{std::move(c.text)});
          for (auto& image : c.images) {
            out.content.push_back(engine::ImagePart{std::move(image.media_type), std::move(image.data)});
          }
        }
      },
      outcome.content.value);
  out.details = std::move(outcome.details);
  out.is_error = outcome.is_error;
  return out;
}

Json object_schema(std::vector<PropertyEntry> entries) {
  Json properties = Json::object();
  Json required = Json::array();
  for (auto& entry : entries) {
    properties[entry.name] = std::move(entry.schema);
    if (entry.required) required.push_back(entry.name);
  }
  Json out = Json::object();
  out["type"] = "object";
  out["properties"] = std::move(properties);
  out["required"] = std::move(required);
  out["additionalProperties"] = false;
  return out;
}

}  // namespace registry
}  // namespace veltrani::tools
