// The ways the Claude Code program can break the tool-call protocol: calls
// without a usable or with a reused id, undeclared or native tools, broken
// batches, calls that differ from what was announced, and moving on while
// calls wait. Each ends the turn with its own display text.
#pragma once

#include <string>

namespace veltrani::bridge {

struct Violation {
  enum class Kind {
    MissingToolUseId,
    ReusedToolUseId,
    UndeclaredTool,
    NativeToolCall,
    InvalidBatch,
    IntentMismatch,
    MovedOnWhileWaiting,
    MovedOnWithoutAdmitting,
    RefusedBeforeAdmission,
    IntentArgsNotJson,
  };
  Kind kind;
  std::string name;  // the offending tool, for UndeclaredTool and NativeToolCall

  static Violation undeclared_tool(std::string name) { return {Kind::UndeclaredTool, std::move(name)}; }
  static Violation native_tool_call(std::string name) { return {Kind::NativeToolCall, std::move(name)}; }

  std::string message() const;
  bool operator==(const Violation&) const = default;
};

}  // namespace veltrani::bridge
