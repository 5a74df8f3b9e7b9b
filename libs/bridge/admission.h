// Pairs the tool calls the program announces in its output stream (intents)
// with the calls it then makes over the per-turn MCP endpoint. Calls wait
// until the message that announced them has stopped for tool use; each is
// then admitted only when it is exactly one of the announced intents (same
// id, same tool, arguments equal as JSON values, where 1 and 1.0 differ and
// member order does not count). A tool-use id is never accepted twice in
// the life of one process. Every departure is a `Violation`; nothing here
// throws on the program's input.
//
// One record lives with each running program, across the turns it serves;
// only the task that owns the process touches it.
#pragma once

#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/violation.h"
#include "core/json.h"
#include "engine/message.h"

namespace veltrani::bridge {

// A tool_use block of the current message, as its block closed.
struct Intent {
  std::string id;
  std::string name;  // without the MCP prefix
  core::Json input;
};

// An MCP call received and not admitted yet.
struct PendingCall {
  std::string id;  // the call's "claudecode/toolUseId"
  std::string name;
  core::Json arguments;
};

class Admission {
 public:
  // The names of the turn's tool definitions.
  explicit Admission(const std::vector<std::string>& declared_tools);

  // Records one MCP call; nothing is admitted here (try_admit follows).
  std::expected<void, Violation> bridge_call(std::optional<std::string_view> tool_use_id, std::string_view name,
                                             core::Json arguments);
  // Back to collecting, for the next turn on the same process.
  void next_message();
  // The message stopped for tool use.
  std::expected<void, Violation> complete_batch();
  // A tool_result the program wrote itself for `id`.
  std::expected<void, Violation> stream_tool_result_gate(std::string_view id) const;
  // The program cancelled its MCP call `id`.
  void cancel(std::string_view id);
  // The calls admitted by this step (all pending ones, or none).
  std::expected<std::vector<engine::ToolCall>, Violation> try_admit();

  // The batch is complete and every intent has its admitted call.
  bool fully_admitted() const;

  std::set<std::string, std::less<>> declared;
  std::vector<Intent> intents;
  std::vector<PendingCall> pending;
  std::vector<engine::ToolCall> admitted;
  std::set<std::string, std::less<>> cancelled;
  std::set<std::string, std::less<>> bridge_ids;
  bool batch_complete = false;
};

}  // namespace veltrani::bridge
