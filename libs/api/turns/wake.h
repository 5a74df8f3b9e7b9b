// The hand-off between a session's running turn and the markers meant for
// it: the learner's steering, background jobs' results, the probe's
// hand-off to planning. A turn registers as the session's live run and gets
// a steer queue already holding what waited for the session; markers that
// come while it runs go straight into that queue; when it settles, the
// markers it did not persist go back to wait for the next turn (or to the
// session's newer live run, when one registered before the settle). A
// settle ends only the run it names, never a newer one.
//
// WakePipeline is the interface the background-job subsystem implements in
// full (it also starts wake turns for idle sessions). LiveRuns is the
// core's own: the same hand-off, with waiting markers delivered by the
// session's next turn. Thread-safe.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agents/turn/steer_queue.h"
#include "store/session/message.h"

namespace veltrani::api {

// What a settled turn reports: its run (the queue register_live_run gave
// it; none when it never registered), the markers it persisted, and whether
// its record failed to save (or its task crashed).
struct SettleReport {
  std::shared_ptr<agents::turn::SteerQueue> run;
  std::vector<std::string> persisted;
  bool failed = false;
};

class WakePipeline {
 public:
  virtual ~WakePipeline() = default;

  // The session's turn is live from now until its `settle`, or until a
  // newer run registers; its queue holds the markers that waited for the
  // session.
  virtual std::shared_ptr<agents::turn::SteerQueue> register_live_run(std::string_view session) = 0;
  // True when the session has a live run, which then has the marker (a
  // second marker of the same id is skipped); false drops it.
  virtual bool hand_learner_steer(std::string_view session, store::MarkerMessage marker) = 0;
  // For the live run when there is one, else for the session's next turn.
  virtual void enqueue(std::string_view session, store::MarkerMessage marker) = 0;
  virtual void settle(std::string_view session, SettleReport report) = 0;
};

class LiveRuns final : public WakePipeline {
 public:
  std::shared_ptr<agents::turn::SteerQueue> register_live_run(std::string_view session) override;
  bool hand_learner_steer(std::string_view session, store::MarkerMessage marker) override;
  void enqueue(std::string_view session, store::MarkerMessage marker) override;
  void settle(std::string_view session, SettleReport report) override;

 private:
  struct Handed {
    std::shared_ptr<agents::turn::SteerQueue> run;
    store::MarkerMessage marker;
  };
  struct Session {
    std::shared_ptr<agents::turn::SteerQueue> live;
    // Every marker handed to a run that has not settled yet, to take back
    // what that run did not persist.
    std::vector<Handed> handed;
    std::vector<store::MarkerMessage> waiting;
  };
  void hand_locked(Session& s, store::MarkerMessage marker);

  std::mutex mu_;
  std::map<std::string, Session, std::less<>> sessions_;
};

}  // namespace veltrani::api
