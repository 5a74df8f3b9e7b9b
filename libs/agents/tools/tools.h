// What the tutor's own tools share: the lenient top-level input schema, the
// text of a refused argument list, and a base for tools that answer at once.
//
// The lenient schema differs from the framework's registry::object_schema
// only in having no "additionalProperties": extra top-level arguments pass
// validation and the tool ignores them, as JSON Schema allows by default.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "tools/framework/registry.h"
#include "tools/framework/tool.h"

namespace veltrani::agents {

using SchemaEntry = tools::registry::PropertyEntry;

// {"type": "object", "properties": {...}, "required": [...]} in entry order;
// "required" is present even when empty. Nested schemas are copied as given.
core::Json object_schema_lenient(const std::vector<SchemaEntry>& entries);

// The refusal of a call's arguments: an error outcome without details whose
// text is "Invalid tool input for tool {name}: " and the problems joined by
// "; " in the order they were found.
tools::ToolOutcome invalid(std::string_view tool_name, const std::vector<std::string>& problems);

// A tool whose call completes without waiting: execute runs `run` at once.
// Tests and callers outside a coroutine call `run` directly.
class InstantTool : public tools::Tool {
 public:
  virtual tools::ToolOutcome run(const core::Json& args) = 0;
  rt::Task<tools::ToolOutcome> execute(core::Json args, tools::ToolContext ctx) final;
};

// A tool whose call reads stores or calls services that read them: execute
// runs `run` on the blocking pool. The job keeps the tool alive when it is
// owned by a shared_ptr (as the registry owns it), so an abandoned call
// finishes safely; tests call `run` directly.
class BlockingTool : public tools::Tool, public std::enable_shared_from_this<BlockingTool> {
 public:
  virtual tools::ToolOutcome run(const core::Json& args) = 0;
  rt::Task<tools::ToolOutcome> execute(core::Json args, tools::ToolContext ctx) final;
};

}  // namespace veltrani::agents
