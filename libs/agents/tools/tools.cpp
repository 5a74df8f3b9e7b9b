#include "agents/tools/tools.h"

#include <fmt/format.h>

#include "platform/rt/blocking.h"

namespace veltrani::agents {

core::Json object_schema_lenient(const std::vector<SchemaEntry>& entries) {
  core::Json properties = core::Json::object();
  core::Json required = core::Json::array();
  for (const auto& entry : entries) {
    properties[entry.name] = entry.schema;
    if (entry.required) required.push_back(entry.name);
  }
  core::Json out = core::Json::object();
  out["type"] = "object";
  out["properties"] = std::move(properties);
  out["required"] = std::move(required);
  return out;
}

tools::ToolOutcome invalid(std::string_view tool_name, const std::vector<std::string>& problems) {
  return tools::ToolOutcome::error(fmt::format("Invalid tool input for tool {}: {}", tool_name, fmt::join(problems, "; ")));
}

rt::Task<tools::ToolOutcome> InstantTool::execute(core::Json args, tools::ToolContext) {
  co_return run(args);
}

namespace {

// Built outside the coroutine: g++ 12 mishandles lambdas with moved
// captures written inside a co_await expression.
std::move_only_function<tools::ToolOutcome()> blocking_job(std::shared_ptr<BlockingTool> tool, core::Json args) {
  return [tool = std::move(tool), args = std::move(args)]() { return tool->run(args); };
}

}  // namespace

rt::Task<tools::ToolOutcome> BlockingTool::execute(core::Json args, tools::ToolContext) {
  auto self = weak_from_this().lock();
  if (!self) co_return run(args);  // not shared: the caller keeps it alive for the call
  auto job = blocking_job(std::move(self), std::move(args));
  auto outcome = co_await rt::spawn_blocking(std::move(job));
  co_return outcome;
}

}  // namespace veltrani::agents
