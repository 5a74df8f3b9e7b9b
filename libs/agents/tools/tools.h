// What the tutor's own tools share: the lenient top-level input schema, the
// text of a refused argument list, and a base for tools that answer at once.
//
// The lenient schema differs from the framework's registry::object_schema
// only in having no "additionalProperties": extra top-level arguments pass
// validation and the tool ignores them, as JSON Schema allows by default.
#pragma once

#include <initializer_list>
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
core::Json object_schema_lenient(std::vector<SchemaEntry> entries);

// The member `key` of the arguments; null when they are no object or lack it.
const core::Json* find_member(const core::Json& args, std::string_view key);
// That member's text trimmed of white space; empty when missing or not a text.
std::string_view trimmed_text(const core::Json& args, std::string_view key);

// Builders of the nested schemas the tools describe their arguments with;
// keys stand in the order the builders take them.
namespace json_schema {

// {"type": type}; `type` is a name or a list of names.
core::Json typed(core::Json type);
// `schema` with "description" added last.
core::Json described(core::Json schema, std::string_view description);
// {"type": "string", "minLength": 1 (when `non_empty`), "description": d}
core::Json text(std::string_view description, bool non_empty = false);
// {"type": type, "enum": values, "description": d}
core::Json one_of(core::Json type, core::Json values, std::string_view description);
// {"type": "object", "properties": properties, "required": [...]}
core::Json object(core::Json properties, std::initializer_list<std::string_view> required);

}  // namespace json_schema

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
