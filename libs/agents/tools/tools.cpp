#include "agents/tools/tools.h"

#include <fmt/format.h>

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

}  // namespace veltrani::agents
