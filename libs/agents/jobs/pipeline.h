// WakePipeline: carries marker messages into their study session at the
// right moment. A background job's result or abort, the probe's hand-off to
// planning and the learner's steers wait here, per session; they are handed
// to the session's running turn through its steer queue, or, when the
// session is idle, a per-session pump task asks the wake executor for a
// wake turn that carries the waiting background markers. The pipeline never
// writes a session: a marker reaches the transcript only when a turn takes
// it, and the turn's settle report says which it took; those go to the
// delivery ledger.
//
// A marker is known by its id, compared whole: while an entry with that id
// waits in one of the session's lists a second copy is dropped. Learner
// steers never start a wake turn, job markers that a turn left behind
// ("held") wait for the session's next turn, and markers refused for lack
// of consent stay "parked" until consent is given.
//
// Thread-safe. One lock over every session's lists, held for list work
// only, never across a wait. Lock order, one way only: the pipeline lock,
// then a steer queue's lock or (through the ledger) a job record's lock.
// Nobody may call the pipeline while holding the session store's guard or a
// job record's lock. At most one pump task runs per session.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/jobs/hooks.h"
#include "agents/turn/steer_queue.h"
#include "platform/rt/task.h"
#include "store/session/message.h"

namespace veltrani::agents::jobs {

// "probe-handoff"; "subagent-steer" or "subagent-abort".
bool is_probe_handoff(const store::MarkerMessage& marker);
bool is_job_marker(const store::MarkerMessage& marker);

struct Entry {
  store::MarkerMessage marker;
  // Handed in by hand_learner_steer.
  bool learner = false;
  // While in `handed`: the run it was handed to.
  std::shared_ptr<turn::SteerQueue> run;
};

struct ChatState {
  // Waiting for a running turn or a wake turn.
  std::vector<Entry> queued;
  // Held back because background use was refused.
  std::vector<Entry> parked;
  // Job markers a turn did not take, kept for the session's next turn.
  std::vector<Entry> held;
  // Handed to a running turn's steer queue and not yet settled.
  std::vector<Entry> handed;
  std::shared_ptr<turn::SteerQueue> live;
  bool pump_running = false;
  bool repump = false;
  // Wake turns in a row that took none of their batch: the next wake waits
  // the retry delay at this index less one instead of the grace, so a wake
  // that keeps failing never fires back to back.
  std::size_t stalls = 0;
};

class WakePipeline : public std::enable_shared_from_this<WakePipeline> {
 public:
  // Pump tasks run on `executor`.
  static std::shared_ptr<WakePipeline> create(WakeHooks hooks, WakeTiming timing, rt::Executor executor);

  // A marker from outside a running turn (a job's outcome, the probe's
  // hand-off). Acknowledged through the ledger instead when the session is
  // gone or the marker is already in its transcript; handed to the running
  // turn at once when background use is allowed (never a probe hand-off);
  // else queued. Always schedules a pump.
  void enqueue(std::string_view session, store::MarkerMessage marker);
  // Starts the session's pump task, or asks the running one for one more
  // pass.
  void schedule_pump(std::string_view session);
  // The session's new running turn: its steer queue, holding the probe
  // hand-off, the learner's steers and (with consent) the background
  // markers that waited. Held markers wait in the queue again first.
  std::shared_ptr<turn::SteerQueue> register_live_run(std::string_view session);
  // False, dropping the marker, when no turn runs; true otherwise (also
  // for a duplicate, which is dropped).
  bool hand_learner_steer(std::string_view session, store::MarkerMessage marker);
  // The turn has ended: what it took is delivered, the rest waits again.
  void settle(std::string_view session, SettleReport report);
  // Consent given releases the parked markers; consent withdrawn takes back
  // the background markers a running turn has not taken yet and parks them
  // with the waiting ones. Learner steers stay where they are.
  void on_consent_changed(std::string_view session, bool allowed);

  // One pass of the session's pump (run only by the task schedule_pump
  // starts).
  rt::Task<void> pump(std::string session);

  const WakeHooks& hooks() const { return hooks_; }
  const WakeTiming& timing() const { return timing_; }
  // A copy of the session's state, none before anything named it.
  std::optional<ChatState> inspect(std::string_view session) const;

  WakePipeline(WakeHooks hooks, WakeTiming timing, rt::Executor executor);

 private:
  ChatState& state_locked(std::string_view session);
  static bool duplicate_locked(const ChatState& s, std::string_view id);
  static void hand_locked(ChatState& s, Entry entry);
  static rt::Task<void> pump_task(std::shared_ptr<WakePipeline> self, std::string session);

  // Pump steps, each its own short locked or hook-calling piece.
  struct Noted;
  Noted note_locked(std::string_view session);
  bool hand_queued_to_live(std::string_view session);
  void park_queued(std::string_view session);
  std::vector<Entry> take_batch(std::string_view session);
  void sort_batch(std::string_view session, std::vector<Entry> batch, const WakeOutcome& outcome);
  rt::Duration before_fire(std::string_view session, bool handoff);

  WakeHooks hooks_;
  WakeTiming timing_;
  rt::Executor executor_;
  mutable std::mutex mu_;
  std::map<std::string, ChatState, std::less<>> chats_;
};

}  // namespace veltrani::agents::jobs
