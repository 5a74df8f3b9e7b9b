/*
 * Carries markers to each session's transcript, either through a live turn or through a pump task.
 * A marker enters by enqueue or hand_learner_steer and then moves between four lists of its
 * session: queued, handed (given to a run's steer queue), held (job markers left over by a failed
 * turn) and parked (consent withdrawn). settle decides what becomes of the handed ones and reports
 * the consumed ones to the ledger. One mutex guards all session state, and methods ending in
 * _locked expect it to be held. schedule_pump allows one pump task per session.
 */
#include "agents/jobs/pipeline.h"

#include <algorithm>
#include <utility>

#include "logging/log.h"
#include "platform/rt/runtime.h"

namespace veltrani::agents::jobs {

namespace {

constexpr std::string_view kTiming = "veltrani::timing";

bool contains(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

bool has_id(const std::vector<Entry>& list, std::string_view id) {
  return std::any_of(list.begin(), list.end(), [&](const Entry& e) { return e.marker.id == id; });
}

}  // namespace

bool is_probe_handoff(const store::MarkerMessage& marker) { return marker.custom_type == "probe-handoff"; }

bool is_job_marker(const store::MarkerMessage& marker) {
  return marker.custom_type == "subagent-steer" || marker.custom_type == "subagent-abort";
}

std::string_view WakeOutcome::trace_name() const {
  // The cases follow the order of the variant's alternatives, so reordering those would silently
  // change the names.
  switch (value.index()) {
    case 0: return "ran";
    case 1: return "conflict";
    case 2: return "consent_refused";
    default: return "rejected";
  }
}

WakeTiming WakeTiming::defaults() {
  using std::chrono::milliseconds;
  return WakeTiming{{milliseconds(500), milliseconds(1000), milliseconds(2000), milliseconds(5000)},
                    milliseconds(750)};
}

std::pair<rt::Duration, std::size_t> WakeTiming::delay(std::size_t index) const {
  if (retry_delays.empty()) return {std::chrono::seconds(1), 0};
  rt::Duration d = index < retry_delays.size() ? retry_delays[index] : retry_delays.back();
  // The index stops at the last entry. With the four default delays, index 0 gives 0.5 s and then
  // 1, while index 3 gives 5 s and stays 3.
  return {d, std::min(index + 1, retry_delays.size() - 1)};
}

WakePipeline::WakePipeline(WakeHooks hooks, WakeTiming timing, rt::Executor executor)
    : hooks_(std::move(hooks)), timing_(std::move(timing)), executor_(std::move(executor)) {}

std::shared_ptr<WakePipeline> WakePipeline::create(WakeHooks hooks, WakeTiming timing, rt::Executor executor) {
  return std::make_shared<WakePipeline>(std::move(hooks), std::move(timing), std::move(executor));
}

// Creates empty state on first use. The reference may be used only while the lock is held.
ChatState& WakePipeline::state_locked(std::string_view session) {
  auto it = chats_.find(session);
  if (it == chats_.end()) it = chats_.emplace(std::string(session), ChatState{}).first;
  return it->second;
}

// Checks all four lists, because a marker that is parked or handed is still on its way. One
// already in the transcript is caught by the probe in `enqueue`.
bool WakePipeline::duplicate_locked(const ChatState& s, std::string_view id) {
  return has_id(s.queued, id) || has_id(s.parked, id) || has_id(s.held, id) || has_id(s.handed, id);
}

void WakePipeline::hand_locked(ChatState& s, Entry entry) {
  // Requires a live run. The entry remembers which run took it, so that settle can tell the
  // markers of overlapping runs apart.
  entry.run = s.live;
  s.live->hand(entry.marker);
  s.handed.push_back(std::move(entry));
}

void WakePipeline::enqueue(std::string_view session, store::MarkerMessage marker) {
  logging::debug(kTiming, "wake.enqueue", {{"chat", session}, {"marker", marker.id}, {"kind", marker.custom_type}});
  if (!hooks_.probe->chat_exists(session) || hooks_.probe->marker_delivered(session, marker.id)) {
    hooks_.ledger->mark_delivered(session, marker);
  } else {
    std::lock_guard lock(mu_);
    ChatState& s = state_locked(session);
    if (!duplicate_locked(s, marker.id)) {
      Entry entry{std::move(marker), false, nullptr};
      // A probe hand-off is queued even during a live run; register_live_run gives it to the next
      // run, whatever the consent.
      if (s.live && !is_probe_handoff(entry.marker) && hooks_.consent->background_allowed(session)) {
        hand_locked(s, std::move(entry));
      } else {
        s.queued.push_back(std::move(entry));
      }
    }
  }
  schedule_pump(session);
}

void WakePipeline::schedule_pump(std::string_view session) {
  {
    std::lock_guard lock(mu_);
    ChatState& s = state_locked(session);
    if (s.pump_running) {
      // The running pump may already have looked at the queue, so it is told to go round once more
      // instead of a second one being started.
      s.repump = true;
      return;
    }
    s.pump_running = true;
  }
  // The task owns a reference to the pipeline and a copy of the session name, since it can outlive
  // the caller's view.
  rt::spawn(executor_, pump_task(shared_from_this(), std::string(session)));
}

rt::Task<void> WakePipeline::pump_task(std::shared_ptr<WakePipeline> self, std::string session) {
  for (;;) {
    try {
      co_await self->pump(session);
    } catch (const std::exception& e) {
      // A failed pump is not retried by itself, but the steps below still clear pump_running;
      // otherwise the session could never start a pump again.
      logging::warn("veltrani_agents::jobs", "wake pump failed", {{"chat", session}, {"error", e.what()}});
    }
    bool again = false;
    {
      // Reading `repump` and clearing `pump_running` under one lock leaves no gap: a concurrent
      // schedule_pump either sets the flag in time or finds no pump running and starts one.
      std::lock_guard lock(self->mu_);
      auto it = self->chats_.find(session);
      if (it == self->chats_.end()) co_return;
      if (it->second.repump) {
        it->second.repump = false;
        again = true;
      } else {
        it->second.pump_running = false;
      }
    }
    if (!again) co_return;
  }
}

std::shared_ptr<turn::SteerQueue> WakePipeline::register_live_run(std::string_view session) {
  auto queue = std::make_shared<turn::SteerQueue>();
  const bool allowed = hooks_.consent->background_allowed(session);
  std::lock_guard lock(mu_);
  ChatState& s = state_locked(session);
  // Held markers wait for exactly this, a new run. They join behind the queued ones and then pass
  // the same consent test.
  for (auto& e : s.held) s.queued.push_back(std::move(e));
  s.held.clear();
  s.live = queue;
  std::vector<Entry> stay;
  for (auto& e : s.queued) {
    // Without consent, probe hand-offs and the learner's own markers still go to the run; the rest
    // keep their order in the queue.
    if (is_probe_handoff(e.marker) || e.learner || allowed) {
      hand_locked(s, std::move(e));
    } else {
      stay.push_back(std::move(e));
    }
  }
  s.queued = std::move(stay);
  return queue;
}

bool WakePipeline::hand_learner_steer(std::string_view session, store::MarkerMessage marker) {
  std::lock_guard lock(mu_);
  ChatState& s = state_locked(session);
  // False means that nothing was stored and the caller keeps responsibility for the marker. A
  // duplicate returns true without being handed again.
  if (!s.live) return false;
  if (!duplicate_locked(s, marker.id)) hand_locked(s, Entry{std::move(marker), true, nullptr});
  return true;
}

void WakePipeline::settle(std::string_view session, SettleReport report) {
  {
    std::lock_guard lock(mu_);
    ChatState& s = state_locked(session);
    // If run B registered before run A settles, `live` is B: settling A leaves B live, and the
    // entries handed to B are put aside in `others` and kept.
    if (!report.run || report.run == s.live) s.live.reset();
    std::vector<Entry> others;
    for (auto& e : std::exchange(s.handed, {})) {
      if (report.run && e.run != report.run) {
        others.push_back(std::move(e));
        continue;
      }
      e.run.reset();
      if (contains(report.consumed, e.marker.id)) {
        hooks_.ledger->mark_delivered(session, e.marker);
        s.stalls = 0;
      } else if (e.learner) {
        s.queued.push_back(std::move(e));
      } else if (report.failed && is_job_marker(e.marker)) {
        // Kept out of the queue so that the pump started below does not carry it straight into
        // another turn; it waits for the next live run.
        s.held.push_back(std::move(e));
      } else {
        s.queued.push_back(std::move(e));
      }
    }
    s.handed = std::move(others);
  }
  schedule_pump(session);
}

void WakePipeline::on_consent_changed(std::string_view session, bool allowed) {
  {
    std::lock_guard lock(mu_);
    ChatState& s = state_locked(session);
    if (allowed) {
      // Parked markers go to the back of the queue and are not handed to a run that is already
      // live.
      for (auto& e : s.parked) s.queued.push_back(std::move(e));
      s.parked.clear();
    } else {
      if (s.live) {
        std::vector<std::string> reclaimed;
        // Only markers the steer queue gives back can still be stopped. The others stay handed
        // until their run settles.
        for (auto& m : s.live->reclaim()) reclaimed.push_back(std::move(m.id));
        std::vector<Entry> still;
        for (auto& e : s.handed) {
          if (!contains(reclaimed, e.marker.id)) {
            still.push_back(std::move(e));
          } else if (e.learner) {
            // reclaim took the learner's markers too, so they are handed back: withdrawing consent
            // affects background markers only.
            s.live->hand(e.marker);
            still.push_back(std::move(e));
          } else {
            e.run.reset();
            s.parked.push_back(std::move(e));
          }
        }
        s.handed = std::move(still);
      }
      std::vector<Entry> learners;
      // The same split for markers not yet handed out: the learner's stay queued, the rest are
      // parked until consent returns.
      for (auto& e : s.queued) {
        if (e.learner) {
          learners.push_back(std::move(e));
        } else {
          s.parked.push_back(std::move(e));
        }
      }
      s.queued = std::move(learners);
    }
  }
  schedule_pump(session);
}

std::optional<ChatState> WakePipeline::inspect(std::string_view session) const {
  std::lock_guard lock(mu_);
  auto it = chats_.find(session);
  if (it == chats_.end()) return std::nullopt;
  // Returns a copy made under the lock, so the caller can read it while the pipeline moves on.
  return it->second;
}

}  // namespace veltrani::agents::jobs
