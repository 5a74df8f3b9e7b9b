// One pass of a session's wake pump. A pass is made of cycles: it hands
// the waiting background markers to the running turn, parks them when
// background use is refused, or waits for the session to be idle, lets the
// grace gather what arrives together, and asks the wake executor for one
// wake turn with the whole batch, less the markers the session already
// holds; a conflict with another turn starts a new cycle after the next
// retry delay. Every entry the pass takes out of the lists goes back into
// one, is delivered or is dropped before the pass ends.
#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "agents/jobs/pipeline.h"
#include "logging/log.h"
#include "platform/rt/sleep.h"

namespace veltrani::agents::jobs {

namespace {

constexpr std::string_view kTiming = "veltrani::timing";
constexpr std::string_view kTarget = "veltrani_agents::jobs";

long long ms_since(rt::Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(rt::Clock::now() - start).count();
}

bool taken(const std::vector<std::string>& consumed, std::string_view id) {
  return std::find(consumed.begin(), consumed.end(), id) != consumed.end();
}

}  // namespace

struct WakePipeline::Noted {
  bool only_learner = true;
  bool handoff = false;
  std::shared_ptr<turn::SteerQueue> live;
};

WakePipeline::Noted WakePipeline::note_locked(std::string_view session) {
  std::lock_guard lock(mu_);
  ChatState& s = state_locked(session);
  Noted noted;
  noted.only_learner = std::all_of(s.queued.begin(), s.queued.end(), [](const Entry& e) { return e.learner; });
  noted.handoff =
      std::any_of(s.queued.begin(), s.queued.end(), [](const Entry& e) { return is_probe_handoff(e.marker); });
  noted.live = s.live;
  return noted;
}

bool WakePipeline::hand_queued_to_live(std::string_view session) {
  std::lock_guard lock(mu_);
  ChatState& s = state_locked(session);
  // The run noted a moment ago settled meanwhile: its queue would never be
  // read again.
  if (!s.live) return false;
  std::vector<Entry> stay;
  for (auto& e : s.queued) {
    if (is_probe_handoff(e.marker)) {
      stay.push_back(std::move(e));
    } else {
      hand_locked(s, std::move(e));
    }
  }
  s.queued = std::move(stay);
  return true;
}

void WakePipeline::park_queued(std::string_view session) {
  std::lock_guard lock(mu_);
  ChatState& s = state_locked(session);
  std::vector<Entry> learners;
  for (auto& e : s.queued) {
    if (e.learner) {
      learners.push_back(std::move(e));
    } else {
      s.parked.push_back(std::move(e));
    }
  }
  s.queued = std::move(learners);
}

std::vector<Entry> WakePipeline::take_batch(std::string_view session) {
  std::lock_guard lock(mu_);
  ChatState& s = state_locked(session);
  std::vector<Entry> batch;
  std::vector<Entry> learners;
  for (auto& e : s.queued) {
    if (e.learner) {
      learners.push_back(std::move(e));
    } else {
      batch.push_back(std::move(e));
    }
  }
  s.queued = std::move(learners);
  return batch;
}

rt::Duration WakePipeline::before_fire(std::string_view session, bool handoff) {
  std::size_t stalls = 0;
  {
    std::lock_guard lock(mu_);
    stalls = state_locked(session).stalls;
  }
  rt::Duration wait = handoff ? rt::Duration::zero() : timing_.grace;
  if (stalls > 0) wait = std::max(wait, timing_.delay(stalls - 1).first);
  return wait;
}

void WakePipeline::sort_batch(std::string_view session, std::vector<Entry> batch, const WakeOutcome& outcome) {
  std::lock_guard lock(mu_);
  ChatState& s = state_locked(session);
  // While the batch was out, the same marker may have been queued again
  // (the executor re-queues its cargo; a sweep re-queues outcomes): the copy
  // in a list stands for it.
  auto put = [&s](std::vector<Entry>& list, Entry e) {
    if (!duplicate_locked(s, e.marker.id)) list.push_back(std::move(e));
  };
  if (std::holds_alternative<WakeOutcome::Conflict>(outcome.value)) {
    for (auto& e : batch) put(s.queued, std::move(e));
  } else if (std::holds_alternative<WakeOutcome::ConsentRefused>(outcome.value)) {
    for (auto& e : batch) put(s.parked, std::move(e));
  } else if (const auto* rejected = std::get_if<WakeOutcome::Rejected>(&outcome.value)) {
    for (auto& e : batch) {
      if (is_job_marker(e.marker)) {
        put(s.held, std::move(e));
        continue;
      }
      const std::string id = e.marker.id;
      std::erase_if(s.queued, [&](const Entry& q) { return q.marker.id == id; });
      logging::warn(kTarget, "non-job wake cargo rejected; dropped",
                    {{"chat", session}, {"marker", id}, {"reason", rejected->reason}});
    }
  } else {
    const auto& consumed = std::get<WakeOutcome::Ran>(outcome.value).consumed;
    bool any = false;
    for (auto& e : batch) {
      if (taken(consumed, e.marker.id)) {
        hooks_.ledger->mark_delivered(session, e.marker);
        any = true;
      } else if (is_job_marker(e.marker)) {
        put(s.held, std::move(e));
      } else {
        put(s.queued, std::move(e));
      }
    }
    s.stalls = any ? 0 : std::min<std::size_t>(s.stalls + 1, 64);
  }
}

rt::Task<void> WakePipeline::pump(std::string session) {
  std::size_t retry = 0;
  for (;;) {
    if (!hooks_.probe->chat_exists(session)) {
      std::lock_guard lock(mu_);
      auto it = chats_.find(session);
      if (it != chats_.end()) {
        it->second.queued.clear();
        it->second.parked.clear();
        it->second.held.clear();
      }
      co_return;
    }
    const Noted noted = note_locked(session);
    if (noted.only_learner) co_return;
    if (noted.live) {
      if (!hooks_.consent->background_allowed(session)) co_return;
      if (hand_queued_to_live(session)) co_return;
      continue;
    }
    if (!hooks_.consent->background_allowed(session)) {
      park_queued(session);
      co_return;
    }
    if (!hooks_.probe->is_idle(session)) co_return;

    const auto grace_start = rt::Clock::now();
    const rt::Duration wait = before_fire(session, noted.handoff);
    if (wait > rt::Duration::zero()) co_await rt::sleep_for(wait);
    logging::debug(kTiming, "wake.grace",
                   {{"chat", session}, {"grace_ms", ms_since(grace_start)}, {"handoff", noted.handoff}});
    if (hooks_.probe->turn_in_flight(session)) continue;
    if (!hooks_.probe->is_idle(session)) continue;

    std::vector<Entry> batch = take_batch(session);
    // A marker checked when it was queued may have reached the session
    // since (a sweep re-queued a result while the turn carrying it saved and
    // settled): it is acknowledged, never carried a second time, and a batch
    // left empty wakes nobody.
    std::vector<Entry> fresh;
    fresh.reserve(batch.size());
    for (auto& e : batch) {
      if (hooks_.probe->marker_delivered(session, e.marker.id)) {
        hooks_.ledger->mark_delivered(session, e.marker);
      } else {
        fresh.push_back(std::move(e));
      }
    }
    batch = std::move(fresh);
    if (batch.empty()) co_return;
    std::vector<store::MarkerMessage> cargo;
    cargo.reserve(batch.size());
    for (const auto& e : batch) cargo.push_back(e.marker);
    const auto fired = rt::Clock::now();
    logging::debug(kTiming, "wake.fire", {{"chat", session}, {"cargo", cargo.size()}});
    WakeOutcome outcome;
    try {
      std::string who = session;
      auto woken = hooks_.executor->wake(std::move(who), std::move(cargo));
      outcome = co_await std::move(woken);
    } catch (const std::exception& e) {
      // The batch must not be lost with the executor's failure.
      outcome.value = WakeOutcome::Rejected{e.what()};
    }
    logging::debug(kTiming, "wake.done",
                   {{"chat", session}, {"result", outcome.trace_name()}, {"wake_turn_ms", ms_since(fired)}});
    const bool conflict = std::holds_alternative<WakeOutcome::Conflict>(outcome.value);
    sort_batch(session, std::move(batch), outcome);
    if (!conflict) co_return;
    const auto [delay, next] = timing_.delay(retry);
    retry = next;
    co_await rt::sleep_for(delay);
  }
}

}  // namespace veltrani::agents::jobs
