// The interface every model provider implements. `start_turn` answers at
// once with the receiving end of a bounded event stream that a task of the
// engine's own fills while the provider streams:
//   - `Started` first; when that send finds the receiver gone, no provider
//     work is done at all;
//   - deltas in provider order, only the new text each time;
//   - exactly one terminal event, `Done` or `Failed`, then nothing.
// Engines never fail `start_turn`: every provider, transport and protocol
// failure is the `Failed` event. Cancellation (the request's token) ends a
// turn with `Failed` of kind `Aborted`, keeping what streamed so far.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/event.h"
#include "engine/stream.h"
#include "engine/message.h"
#include "engine/message_list.h"
#include "engine/model.h"
#include "engine/tool.h"
#include "platform/rt/cancellation.h"

namespace veltrani::engine {

struct TurnRequest {
  std::string model;
  MessageList messages;  // oldest first; copies share the messages
  ToolList tools;  // copies share the definitions
  std::optional<std::string> system;
  // Set by the tutor's turn loop; the API-key engines do not send it.
  std::optional<std::string> conversation_key;
  rt::CancellationToken cancel;
  // Absent and `Off` both mean no reasoning is asked for.
  std::optional<ThinkingLevel> thinking;
};

// Shared by reference between tasks: its operations hold no mutable state.
class Engine {
 public:
  virtual ~Engine() = default;

  virtual EngineIdentity identity() const = 0;
  virtual Capabilities capabilities() const = 0;
  // Absent for subscription engines.
  virtual std::optional<Pricing> pricing() const = 0;
  virtual EngineEventStream start_turn(TurnRequest request) const = 0;
};

}  // namespace veltrani::engine
