// An in-process engine that plays scripted turns, for tests of code that
// drives engines (turn loops, agents). Each `start_turn` records its request
// and plays the next script: `Started`, then the scripted events in order.
// A script that ends without a terminal event gets `Done` with the text and
// thinking it streamed (or, when it asks, a stream closed without any
// terminal event); a turn without a script fails. Cancelling the
// request's token ends the turn with the aborted failure, keeping the text
// streamed so far, as real engines do.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/engine.h"
#include "platform/rt/task.h"

namespace veltrani::fakes {

struct ScriptedTurn {
  std::vector<engine::EngineEvent> events;
  // Wait for cancellation after the events instead of finishing.
  bool hang = false;
  // Close the stream after the events without a terminal event, as a
  // broken engine would.
  bool close_without_terminal = false;
};

class ScriptedEngine final : public engine::Engine {
 public:
  explicit ScriptedEngine(rt::Executor executor,
                          engine::EngineIdentity identity = {"scripted", "scripted-model", "Scripted"});

  void enqueue(ScriptedTurn turn);
  // The requests of every turn started so far, in order.
  std::vector<engine::TurnRequest> requests() const;

  engine::EngineIdentity identity() const override { return identity_; }
  engine::Capabilities capabilities() const override { return capabilities_; }
  std::optional<engine::Pricing> pricing() const override { return std::nullopt; }
  engine::EngineEventStream start_turn(engine::TurnRequest request) const override;

  engine::Capabilities capabilities_{std::nullopt, std::nullopt, {engine::Modality::Text}, {engine::ThinkingLevel::Off}};

 private:
  struct State {
    std::mutex mutex;
    std::vector<ScriptedTurn> turns;
    std::size_t next = 0;
    std::vector<engine::TurnRequest> requests;
  };
  rt::Executor executor_;
  engine::EngineIdentity identity_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace veltrani::fakes
