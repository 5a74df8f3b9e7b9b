// Fakes of the wake pipeline's four hooks, for the pipeline's own tests and
// for anything else that drives a pipeline without the core: a probe and a
// consent gate whose answers the test sets per session, a ledger that
// records what it was told, and a wake executor whose outcome the test
// gives by hand (or that answers on its own with a fixed outcome).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "agents/jobs/hooks.h"
#include "platform/rt/channel.h"

namespace veltrani::agents::jobs::testing {

class FakeProbe final : public ChatProbe {
 public:
  bool chat_exists(std::string_view session) const override {
    std::lock_guard lock(mu_);
    ++exists_calls_;
    return !gone_.contains(std::string(session));
  }
  bool turn_in_flight(std::string_view session) const override {
    std::lock_guard lock(mu_);
    return busy_.contains(std::string(session));
  }
  bool is_idle(std::string_view session) const override {
    std::lock_guard lock(mu_);
    return !busy_.contains(std::string(session)) && !waiting_.contains(std::string(session));
  }
  bool marker_delivered(std::string_view session, std::string_view id) const override {
    std::lock_guard lock(mu_);
    return delivered_.contains({std::string(session), std::string(id)});
  }

  void set_gone(std::string_view session, bool gone = true) { toggle(gone_, session, gone); }
  void set_busy(std::string_view session, bool busy = true) { toggle(busy_, session, busy); }
  // Not idle though no turn runs (a question waits for the learner).
  void set_waiting(std::string_view session, bool waiting = true) { toggle(waiting_, session, waiting); }
  void set_delivered(std::string_view session, std::string_view id) {
    std::lock_guard lock(mu_);
    delivered_.insert({std::string(session), std::string(id)});
  }
  int exists_calls() const {
    std::lock_guard lock(mu_);
    return exists_calls_;
  }

 private:
  void toggle(std::set<std::string>& set, std::string_view session, bool on) {
    std::lock_guard lock(mu_);
    if (on) {
      set.insert(std::string(session));
    } else {
      set.erase(std::string(session));
    }
  }

  mutable std::mutex mu_;
  mutable int exists_calls_ = 0;
  std::set<std::string> gone_, busy_, waiting_;
  std::set<std::pair<std::string, std::string>> delivered_;
};

class FakeConsent final : public ConsentGate {
 public:
  bool background_allowed(std::string_view session) const override {
    std::lock_guard lock(mu_);
    return !refused_.contains(std::string(session));
  }
  void set_allowed(std::string_view session, bool allowed) {
    std::lock_guard lock(mu_);
    if (allowed) {
      refused_.erase(std::string(session));
    } else {
      refused_.insert(std::string(session));
    }
  }

 private:
  mutable std::mutex mu_;
  std::set<std::string> refused_;
};

class FakeLedger final : public DeliveryLedger {
 public:
  void mark_delivered(std::string_view session, const store::MarkerMessage& marker) override {
    std::lock_guard lock(mu_);
    acks_.emplace_back(std::string(session), marker.id);
  }
  std::vector<std::pair<std::string, std::string>> acks() const {
    std::lock_guard lock(mu_);
    return acks_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> acks_;
};

// Each wake is recorded with its cargo's ids and the instant it was called,
// then waits for `answer`, unless an automatic outcome is set.
class FakeExecutor final : public WakeExecutor {
 public:
  struct Call {
    std::string session;
    std::vector<std::string> ids;
    std::chrono::steady_clock::time_point at;
  };

  rt::Task<WakeOutcome> wake(std::string session, std::vector<store::MarkerMessage> markers) override {
    std::optional<WakeOutcome> automatic;
    std::function<void(const std::string&, const std::vector<store::MarkerMessage>&)> during;
    {
      std::lock_guard lock(mu_);
      Call call{session, {}, std::chrono::steady_clock::now()};
      for (const auto& m : markers) call.ids.push_back(m.id);
      calls_.push_back(std::move(call));
      automatic = automatic_;
      during = during_;
    }
    if (during) during(session, markers);
    if (automatic) co_return *automatic;
    auto got = co_await answers_.recv();
    if (!got) co_return WakeOutcome{WakeOutcome::Rejected{"no answer"}};
    co_return std::move(*got);
  }

  void answer(WakeOutcome outcome) { answers_.send(std::move(outcome)); }
  void answer_always(WakeOutcome outcome) {
    std::lock_guard lock(mu_);
    automatic_ = std::move(outcome);
  }
  // Runs inside each wake before it answers, as the core's executor runs
  // its turn (for instance to settle a run).
  void on_wake(std::function<void(const std::string&, const std::vector<store::MarkerMessage>&)> f) {
    std::lock_guard lock(mu_);
    during_ = std::move(f);
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Call> calls_;
  std::optional<WakeOutcome> automatic_;
  std::function<void(const std::string&, const std::vector<store::MarkerMessage>&)> during_;
  rt::UnboundedChannel<WakeOutcome> answers_;
};

inline store::MarkerMessage marker(std::string id, std::string type) {
  store::MarkerMessage m;
  m.id = std::move(id);
  m.custom_type = std::move(type);
  m.content = "marker";
  return m;
}
inline store::MarkerMessage job_marker(std::string id) { return marker(std::move(id), "subagent-steer"); }
inline store::MarkerMessage abort_marker(std::string id) { return marker(std::move(id), "subagent-abort"); }
inline store::MarkerMessage handoff_marker(std::string id) { return marker(std::move(id), "probe-handoff"); }
inline store::MarkerMessage learner_marker(std::string id) { return marker(std::move(id), "learner-steer"); }
inline store::MarkerMessage other_marker(std::string id) { return marker(std::move(id), "practice-next"); }

// Polls until `done` holds; false after `limit`.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

}  // namespace veltrani::agents::jobs::testing
