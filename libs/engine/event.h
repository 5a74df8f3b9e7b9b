// What an engine reports while a turn streams. `Done` and `Failed` are
// terminal: exactly one of them ends every turn.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "engine/message.h"

namespace veltrani::engine {

namespace event {
struct Started {
  bool operator==(const Started&) const = default;
};
struct TextDelta {
  std::string text;  // only the new characters
  bool operator==(const TextDelta&) const = default;
};
struct ThinkingDelta {
  std::string text;
  bool operator==(const ThinkingDelta&) const = default;
};
// A context-window size the provider reported during the turn.
struct ContextWindow {
  std::uint64_t tokens = 0;
  bool operator==(const ContextWindow&) const = default;
};
struct Done {
  message::AssistantMessage message;
  bool operator==(const Done&) const = default;
};
// The partial message keeps usage, cost and content as far as they got and
// has no stop reason.
struct Failed {
  message::AssistantMessage partial;
  std::string error;
  FailureKind kind = FailureKind::Other;
  bool operator==(const Failed&) const = default;
};
}  // namespace event

using EngineEvent = std::variant<event::Started, event::TextDelta, event::ThinkingDelta, event::ContextWindow,
                                 event::Done, event::Failed>;

inline bool is_terminal(const EngineEvent& e) {
  return std::holds_alternative<event::Done>(e) || std::holds_alternative<event::Failed>(e);
}

}  // namespace veltrani::engine
