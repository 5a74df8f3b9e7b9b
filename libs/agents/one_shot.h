// One engine turn without tools and without a thinking level, for the
// helper calls that answer in one reply (titles, subjects, cram sheets).
// Every event but the terminal one is ignored; a stream that ends without
// one is the failure "the engine stream ended without a terminal event".
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "platform/rt/task.h"

namespace veltrani::agents {

// Why a helper call got no reply: the engine's failure as it reported it.
struct CallFailure {
  std::string message;
  engine::FailureKind kind = engine::FailureKind::Other;
  bool operator==(const CallFailure&) const = default;
};

inline constexpr std::string_view kNoTerminalEvent = "the engine stream ended without a terminal event";

// Runs on the engine's own model; `record_id` (the session or sheet served)
// goes in the request's conversation key. `cancel` (a fresh token unless
// the caller has one) ends the call with the engine's aborted failure.
rt::Task<std::expected<engine::message::AssistantMessage, CallFailure>> call_once(
    std::shared_ptr<engine::Engine> engine, std::string system, std::vector<engine::Message> conversation,
    std::string record_id, rt::CancellationToken cancel = rt::CancellationToken());

}  // namespace veltrani::agents
