// What a running turn tells its caller (the core's turn task, which turns it
// into the stream frames of the user interface). Events travel over an
// unbounded channel, so the turn never waits for its reader:
//   Start                      once, first;
//   TextDelta, ThinkingDelta   each delta of the engine, as it arrives;
//   ContextWindow              whenever the engine reports the model's window;
//   MessageAppended            a copy of each message appended to the record,
//                              sent just before it is appended;
//   End                        once, last, after the record was saved.
// The turn does not close the channel; End is the last event it sends. An
// event that cannot be delivered (the reader gone) is dropped and the turn
// goes on unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "engine/message.h"
#include "store/session/message.h"

namespace veltrani::agents::turn {

enum class TurnEndKind : std::uint8_t { Completed, Question, Failed };

// "Completed", "Question", "Failed".
std::string_view name(TurnEndKind kind);

namespace event {
struct Start {};
struct TextDelta {
  std::string text;
};
struct ThinkingDelta {
  std::string text;
};
struct ContextWindow {
  std::uint64_t tokens = 0;
};
struct MessageAppended {
  store::StoredMessage message;
};
struct End {
  TurnEndKind kind = TurnEndKind::Completed;
  // The failure's kind, for a failed turn only.
  std::optional<engine::FailureKind> failure;
};
}  // namespace event

// The tag of an event is its position in this variant.
using TurnEvent = std::variant<event::Start, event::TextDelta, event::ThinkingDelta, event::ContextWindow,
                               event::MessageAppended, event::End>;

}  // namespace veltrani::agents::turn
