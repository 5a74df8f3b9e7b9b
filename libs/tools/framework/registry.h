// ToolRegistry: the ordered tools of one agent, and the running of one model
// tool call: look-up, argument repair, schema validation, then the tool
// raced against its time-out and the caller's cancellation.
//
// After cancellation a running tool gets 250 ms of grace: an outcome that
// arrives within it counts; otherwise the call is abandoned as "operation
// aborted". Once the grace has begun the tool's own time-out no longer
// applies. execute never fails: every problem is an error result.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/tool.h"
#include "platform/rt/cancellation.h"
#include "platform/rt/task.h"
#include "tools/framework/tool.h"

namespace veltrani::tools {

class ToolRegistry {
 public:
  // Appends; names are not checked, so a second tool of one name is listed
  // but never found by get.
  void register_tool(std::shared_ptr<Tool> tool);

  // The first tool whose name equals `name` byte for byte.
  std::shared_ptr<Tool> get(std::string_view name) const;
  // Borrowed from the tools, in registration order.
  std::vector<std::string_view> names() const;
  // One per tool in registration order, schemas taken fresh.
  std::vector<engine::ToolDefinition> definitions() const;
  const std::vector<std::shared_ptr<Tool>>& tools() const { return tools_; }

  // Runs the model's call of `name` with `args`. The token is the caller's
  // (the turn's or job's); the registry never cancels it. Arguments nested
  // too deep for a session file to hold are refused before anything else
  // (unstorable_arguments_text), so no tool acts on a call whose record
  // could not be saved.
  rt::Task<ExecutedTool> execute(std::string name, Json args, rt::CancellationToken cancel) const;

 private:
  std::vector<std::shared_ptr<Tool>> tools_;
};

namespace registry {

inline constexpr std::chrono::milliseconds kCancelGrace{250};

// The text of a call of a name no tool has.
std::string unknown_tool_text(std::string_view name);

// The error text for arguments nested deeper than a stored tool call may be
// (store::kMaxToolArgumentsDepth), or none when they can be stored. Callers
// that run tools without ToolRegistry::execute check it first too.
std::optional<std::string> unstorable_arguments_text(std::string_view tool_name, const Json& args);

// Builds the call's context and races tool->execute against the tool's
// time-out and `cancel` (with the grace above). For callers that run a
// tool without ToolRegistry::execute; the arguments must be repaired and
// validated already.
rt::Task<ExecutedTool> execute_guarded(std::shared_ptr<Tool> tool, Json args,
                                       rt::CancellationToken cancel);

// Text gives one text part; Json gives its string's own text for a JSON
// string, else compact JSON; TextWithImages gives the text part and then
// one image part per image.
ExecutedTool map_outcome(ToolOutcome outcome);

struct PropertyEntry {
  std::string name;
  Json schema;
  bool required = false;
};

// {"type":"object","properties":{...},"required":[...],
//  "additionalProperties":false}, in that key order; "required" is present
// even when empty. A repeated name replaces the earlier schema in place.
Json object_schema(std::vector<PropertyEntry> entries);

}  // namespace registry
}  // namespace veltrani::tools
