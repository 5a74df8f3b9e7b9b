/*
 * Turns a protocol breach into the text shown for it. Undeclared and native tool calls append the
 * stored tool name; the other kinds have fixed wording and ignore `name`.
 */
#include "bridge/violation.h"

namespace veltrani::bridge {

std::string Violation::message() const {
  switch (kind) {
    case Kind::MissingToolUseId:
      return "tool call carried no usable tool-use id (CLI compatibility error)";
    case Kind::ReusedToolUseId:
      return "tool call reused a tool-use id already seen this turn (CLI compatibility error)";
    case Kind::UndeclaredTool:
      return "undeclared tool: " + name;
    case Kind::NativeToolCall:
      return "unsupported native tool call: " + name;
    case Kind::InvalidBatch:
      return "invalid tool batch";
    case Kind::IntentMismatch:
      return "MCP call does not match its streamed tool intent";
    case Kind::MovedOnWhileWaiting:
      return "CLI moved on while harness tool calls were waiting";
    case Kind::MovedOnWithoutAdmitting:
      return "CLI moved on without admitting its tool calls";
    case Kind::RefusedBeforeAdmission:
      return "CLI refused a harness tool call before MCP admission";
    case Kind::IntentArgsNotJson:
      return "tool intent arguments did not parse as JSON";
  }
  // Reached only if `kind` holds a value outside the enumerators. With no default case, the
  // compiler can warn when a new kind lacks a text.
  return {};
}

}  // namespace veltrani::bridge
