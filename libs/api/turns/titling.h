// Automatic session titles. A session is first titled from the learner's
// opening words (title source "prompt"); once the tutor has replied, a
// cheap model names the subject being learned and the name replaces the
// prompt-derived title unless the learner renamed the session meanwhile.
//
// `maybe_schedule` starts at most one round per session at a time (a task
// nobody awaits); `TitleRegistry` remembers which sessions have a round
// started and how many rounds failed. A session whose rounds failed twice
// is not titled again until the program restarts. Every failure ends
// quietly in the log; the session keeps its title.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agents/titles.h"
#include "platform/rt/task.h"

namespace veltrani::api {

class AppState;

class TitleRegistry {
 public:
  TitleRegistry(bool enabled, std::vector<std::chrono::milliseconds> retry_delays)
      : retry_delays_(std::move(retry_delays)), enabled_(enabled) {}

  bool enabled() const { return enabled_; }
  const std::vector<std::chrono::milliseconds>& retry_delays() const { return retry_delays_; }

  // True when the session had no round started and now has one.
  bool try_start(std::string_view session);
  void release(std::string_view session);
  // Counts a failed round; only the first one releases the session, so a
  // second failure ends titling for it in this run.
  void round_failed(std::string_view session);
  bool in_flight(std::string_view session) const;

 private:
  std::vector<std::chrono::milliseconds> retry_delays_;
  mutable std::mutex in_flight_mu_;
  std::set<std::string, std::less<>> in_flight_;
  std::mutex failures_mu_;
  std::map<std::string, std::uint32_t, std::less<>> failures_;
  bool enabled_ = true;
};

namespace titling {

// Synchronous and file-reading (call it off the event loop); starts a
// round when titling is on, the session loads, its title still comes from
// the prompt, the tutor has replied and no round is running for it.
void maybe_schedule(const std::shared_ptr<AppState>& state, std::string_view session);

// One round: consent, the cheap model, up to one attempt more than the
// retry delays, then the write of the title and its usage.
rt::Task<void> run(std::shared_ptr<AppState> state, std::string session, std::string opening, std::string reply);

}  // namespace titling
}  // namespace veltrani::api
