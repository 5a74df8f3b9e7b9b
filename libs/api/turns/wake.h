// The core's side of the wake pipeline: the hooks through which the
// pipeline sees the core's sessions and turns (ApiChatProbe), asks whether
// model work may run in the background (ApiConsentGate), and runs a wake
// turn, an ordinary chat turn that starts without learner input to carry
// the markers waiting for an idle session (ApiWakeExecutor).
//
// The hooks are made before the shared state and reach it through a
// LateBound reference, armed once the state exists. Until then, and once
// the state is gone at shut-down, they answer as if nothing existed: no
// session, no turn, not idle, not delivered, no consent, and every wake is
// rejected. A hook never keeps the state alive beyond its own call, never
// takes the session store's guard and never calls the pipeline while the
// pipeline may hold its lock (the executor does, from the pump, which holds
// none across a wake).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agents/jobs/hooks.h"
#include "agents/jobs/pipeline.h"
#include "platform/rt/task.h"
#include "store/session/message.h"

namespace veltrani::api {

class AppState;

using agents::jobs::SettleReport;
using agents::jobs::WakeOutcome;
using agents::jobs::WakePipeline;

inline constexpr std::string_view kWakeShuttingDown = "server is shutting down";
inline constexpr std::string_view kWakeChatNotFound = "chat not found";
inline constexpr std::string_view kWakeCrashed = "the wake turn crashed before settling";

// A write-once weak reference to the shared state.
class LateBound {
 public:
  // The first call stores the state; later ones change nothing.
  void arm(const std::shared_ptr<AppState>& state);
  // The state for the length of one call; none before `arm` or once it is
  // gone.
  std::shared_ptr<AppState> get() const;

 private:
  mutable std::mutex mu_;
  bool armed_ = false;
  std::weak_ptr<AppState> state_;
};

class ApiChatProbe final : public agents::jobs::ChatProbe {
 public:
  void arm(const std::shared_ptr<AppState>& state) { bound_.arm(state); }
  bool chat_exists(std::string_view session) const override;
  bool turn_in_flight(std::string_view session) const override;
  // No turn registered, the record loads, no question waits for the
  // learner and the transcript does not end in a dismissal.
  bool is_idle(std::string_view session) const override;
  bool marker_delivered(std::string_view session, std::string_view marker_id) const override;

 private:
  LateBound bound_;
};

class ApiConsentGate final : public agents::jobs::ConsentGate {
 public:
  void arm(const std::shared_ptr<AppState>& state) { bound_.arm(state); }
  // True unless the session's conversation model is served by the ChatGPT
  // account; then only while the account is signed in and the learner has
  // not switched background use off (never deciding allows it).
  bool background_allowed(std::string_view session) const override;

 private:
  LateBound bound_;
};

// One wake: checks the session and consent, admits the conversation model
// built for background use, runs the compaction gate, takes the session's
// turn slot (else "conflict"), queues the markers again so that the turn's
// registration hands them over, and runs the turn under the chat turn's
// supervisor. "ran" carries the ids the turn took and saved.
class ApiWakeExecutor final : public agents::jobs::WakeExecutor {
 public:
  void arm(const std::shared_ptr<AppState>& state) { bound_.arm(state); }
  rt::Task<WakeOutcome> wake(std::string session, std::vector<store::MarkerMessage> markers) override;

 private:
  LateBound bound_;
};

}  // namespace veltrani::api
