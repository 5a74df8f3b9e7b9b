/*
 * Builds JSON schema fragments, reads members out of call arguments, words argument refusals, and
 * supplies the two ways a tool's `run` is reached from the coroutine interface. The schema
 * builders take their JSON by value and move it along, each layering its keys on what `typed`
 * started. InstantTool calls `run` in place, while BlockingTool packs itself and the arguments
 * into a job for the blocking pool.
 */
#include "agents/tools/tools.h"

#include <fmt/format.h>

#include "core/utf8.h"
#include "platform/rt/blocking.h"

namespace veltrani::agents {

// The registry's strict schema without its last key, "additionalProperties".
core::Json object_schema_lenient(std::vector<SchemaEntry> entries) {
  core::Json out = tools::registry::object_schema(std::move(entries));
  out.erase("additionalProperties");
  return out;
}

// The pointer leads into `args`, so it is good only while that value lives unchanged.
const core::Json* find_member(const core::Json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

std::string_view trimmed_text(const core::Json& args, std::string_view key) {
  const core::Json* v = find_member(args, key);
  if (v == nullptr || !v->is_string()) return {};
  // get_ref avoids a copy; trimming a temporary string would leave the returned view dangling.
  return core::utf8::trim(v->get_ref<const std::string&>());
}

namespace json_schema {

core::Json typed(core::Json type) {
  core::Json s = core::Json::object();
  s["type"] = std::move(type);
  return s;
}

core::Json described(core::Json schema, std::string_view description) {
  schema["description"] = description;
  return schema;
}

core::Json text(std::string_view description, bool non_empty) {
  core::Json s = typed("string");
  // A minimum length of 1 still admits a string of spaces; a tool that needs real content can look
  // at `trimmed_text`.
  if (non_empty) s["minLength"] = 1;
  return described(std::move(s), description);
}

core::Json one_of(core::Json type, core::Json values, std::string_view description) {
  core::Json s = typed(std::move(type));
  s["enum"] = std::move(values);
  return described(std::move(s), description);
}

core::Json object(core::Json properties, std::initializer_list<std::string_view> required) {
  core::Json s = typed("object");
  s["properties"] = std::move(properties);
  // Starting from an explicit array makes an empty list come out as [] and not null.
  core::Json names = core::Json::array();
  for (auto r : required) names.push_back(r);
  s["required"] = std::move(names);
  return s;
}

}  // namespace json_schema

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
  // The lock yields null when no shared_ptr owns the tool, instead of throwing as shared_from_this
  // would.
  auto self = weak_from_this().lock();
  if (!self) co_return run(args);  // not shared: the caller keeps it alive for the call
  // The arguments are moved only here, after the unshared path that still reads them.
  auto job = blocking_job(std::move(self), std::move(args));
  auto outcome = co_await rt::spawn_blocking(std::move(job));
  co_return outcome;
}

}  // namespace veltrani::agents
