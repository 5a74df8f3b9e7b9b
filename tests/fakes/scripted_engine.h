// An in-process engine that plays scripted turns, for tests of code that
// drives engines (turn loops, agents). Each `start_turn` records its request
// and plays the next script: `Started`, then the scripted events in order.
// A script that ends without a terminal event gets `Done` with the text and
// thinking it streamed (or, when it asks, a stream closed without any
// terminal event); a turn without a script fails. Cancelling the
// request's token ends the turn with the aborted failure, keeping the text
// streamed so far, as real engines do.
#pragma once

#include <functional>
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
  // Whether requests are kept (on by default; benchmarks turn it off).
  void keep_requests(bool keep);
  // Called with the turn's number (from 0) as each turn starts, before any
  // event: a test's way to act while the engine's caller waits on it.
  void on_turn_start(std::function<void(std::size_t turn)> hook);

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
    bool keep = true;
    std::size_t started = 0;
    std::function<void(std::size_t)> on_start;
  };
  rt::Executor executor_;
  engine::EngineIdentity identity_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace veltrani::fakes
