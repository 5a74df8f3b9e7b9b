// The engine of the provider "claude-cli": a tutoring turn run through the
// learner's own Claude Code program. A turn that ends in tool calls leaves
// the program waiting inside those calls, parked for the next turn of the
// same conversation, which hands it exactly their results instead of
// replaying the conversation into a new program (`run_turn`).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge/config.h"
#include "bridge/error.h"
#include "bridge/records.h"
#include "bridge/turn.h"
#include "engine/engine.h"
#include "platform/rt/task.h"

namespace veltrani::bridge {

class ClaudeCliEngine final : public engine::Engine {
 public:
  // Turns run on `executor`.
  ClaudeCliEngine(ClaudeCliConfig config, std::string model, rt::Executor executor)
      : config_(std::move(config)), model_(std::move(model)), executor_(std::move(executor)) {}

  engine::EngineIdentity identity() const override;
  engine::Capabilities capabilities() const override;
  std::optional<engine::Pricing> pricing() const override { return std::nullopt; }
  engine::EngineEventStream start_turn(engine::TurnRequest request) const override;

 private:
  ClaudeCliConfig config_;
  std::string model_;
  rt::Executor executor_;
};

namespace turn {

// Claims the parked process that the request continues, or launches one;
// reports everything through `events`, then parks or closes the process.
rt::Task<void> run_turn(ClaudeCliConfig config, engine::TurnRequest request, engine::EventSender events);

// Hands the results to the waiting calls and drives the turn on the
// claimed process.
rt::Task<Outcome> continue_turn(LiveProcess& live, std::vector<ResultForCall> results, rt::Clock::time_point start,
                                const ClaudeCliConfig& config, const engine::TurnRequest& request,
                                const engine::EventSender& events, MessageBuilder& builder, TurnTimings& timings);

// Walking back from the last message, the ids of the messages that are
// tool results only (the last message's first); nothing when there are none.
std::optional<std::vector<std::string>> trailing_result_ids(const engine::MessageList& messages);

// Without thinking parts and empty text parts; every message keeps its
// place, even when it loses all its parts.
engine::MessageList normalize(const engine::MessageList& messages);

}  // namespace turn
}  // namespace veltrani::bridge
