// The catalogue of the five read-only knowledge-base tools as an MCP tool
// listing shows them: name, description, input schema and annotations. The
// defaults the descriptions name are the constants the argument checks use,
// so the two cannot drift apart.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace veltrani::kb::tools {

inline constexpr std::string_view kSearchKnowledge = "search_knowledge";
inline constexpr std::string_view kGetNode = "get_node";
inline constexpr std::string_view kListSessions = "list_sessions";
inline constexpr std::string_view kGetSession = "get_session";
inline constexpr std::string_view kGetNotebook = "get_notebook";

inline constexpr std::uint64_t kSearchLimitDefault = 10;
inline constexpr std::uint64_t kSearchLimitMax = 50;
inline constexpr std::uint64_t kSessionsLimitDefault = 20;
inline constexpr std::uint64_t kSessionsLimitMax = 100;
inline constexpr std::uint64_t kMessagesLimitDefault = 30;
inline constexpr std::uint64_t kMessagesLimitMax = 100;
inline constexpr std::uint64_t kFromMessageDefault = 0;

// The hints are the same on every tool: they read, change nothing, answer
// alike when asked twice, and reach nothing outside the learner's data.
struct ToolAnnotations {
  std::string title;
  bool read_only_hint = true;
  bool destructive_hint = false;
  bool idempotent_hint = true;
  bool open_world_hint = false;
};

struct ToolDefinition {
  std::string name;
  std::string description;
  std::shared_ptr<const core::Json> input_schema;
  ToolAnnotations annotations;

  // Under the protocol's key names: name, description, inputSchema,
  // annotations (title and the four hints).
  core::Json to_json() const;
};

// {"type": "object", "properties", "required" (only when some name is
// required), "additionalProperties": false}.
std::shared_ptr<const core::Json> schema(core::Json properties, const std::vector<std::string>& required);

// search_knowledge, get_node, list_sessions, get_session, get_notebook; a
// fresh list on every call.
std::vector<ToolDefinition> definitions();

}  // namespace veltrani::kb::tools
