// What the wake pipeline needs from the program around it, and what it
// reports. The core implements the probe, the consent gate and the wake
// executor; the delivery ledger is the job store's (ledger.h). Tests hand
// in fakes of the same four interfaces.
//
// The probe, the gate and the ledger are synchronous and may be called with
// the pipeline's lock held (the gate in `enqueue`, the ledger when a turn
// settles or a wake ends): none of them may call back into the pipeline or
// wait for anything that does.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agents/turn/steer_queue.h"
#include "platform/rt/task.h"
#include "store/session/message.h"

namespace veltrani::agents::jobs {

class ChatProbe {
 public:
  virtual ~ChatProbe() = default;
  // The session's record exists.
  virtual bool chat_exists(std::string_view session) const = 0;
  // A turn is registered as running for the session.
  virtual bool turn_in_flight(std::string_view session) const = 0;
  // No turn runs and the session waits for nothing from the learner.
  virtual bool is_idle(std::string_view session) const = 0;
  // A message with this id is already in the session's transcript.
  virtual bool marker_delivered(std::string_view session, std::string_view marker_id) const = 0;
};

class ConsentGate {
 public:
  virtual ~ConsentGate() = default;
  // Model work for the session may run without the learner's own request.
  virtual bool background_allowed(std::string_view session) const = 0;
};

class DeliveryLedger {
 public:
  virtual ~DeliveryLedger() = default;
  // The marker counts as delivered from now on.
  virtual void mark_delivered(std::string_view session, const store::MarkerMessage& marker) = 0;
};

// How a wake ended.
struct WakeOutcome {
  // The wake turn ran and settled; the ids of the markers it took into its
  // transcript.
  struct Ran {
    std::vector<std::string> consumed;
  };
  // Another turn holds the session; nothing was started.
  struct Conflict {};
  // Background use is refused for the session.
  struct ConsentRefused {};
  // The wake turn did not start or did not settle.
  struct Rejected {
    std::string reason;
  };
  std::variant<Ran, Conflict, ConsentRefused, Rejected> value;

  // "ran", "conflict", "consent_refused", "rejected".
  std::string_view trace_name() const;
};

class WakeExecutor {
 public:
  virtual ~WakeExecutor() = default;
  // Starts at most one wake turn for the session carrying `markers` and
  // completes once that turn has settled (through WakePipeline::settle), or
  // at once when none was started.
  virtual rt::Task<WakeOutcome> wake(std::string session, std::vector<store::MarkerMessage> markers) = 0;
};

struct WakeHooks {
  std::shared_ptr<const ChatProbe> probe;
  std::shared_ptr<const ConsentGate> consent;
  std::shared_ptr<DeliveryLedger> ledger;
  std::shared_ptr<WakeExecutor> executor;
};

// The pump's waits: after a conflict the next attempt waits the delay at
// the retry index (the last one once the index passes the end; 1 s when the
// list is empty); before a wake fires, the grace lets markers that arrive
// together travel in one wake turn.
struct WakeTiming {
  std::vector<rt::Duration> retry_delays;
  rt::Duration grace{};

  // Delays 0.5, 1, 2 and 5 s; grace 0.75 s.
  static WakeTiming defaults();

  // The delay for `index`, and the index that follows it.
  std::pair<rt::Duration, std::size_t> delay(std::size_t index) const;
};

// What a turn reports when it ends: the ids of the markers it took into its
// transcript, and whether it failed (its record was not saved, or its task
// crashed).
struct SettleReport {
  std::vector<std::string> consumed;
  bool failed = false;
  // The steer queue register_live_run gave the turn. Given, the settle ends
  // that run only: a newer run of the session that registered before this
  // settle stays live and keeps what was handed to it. None settles
  // whatever the session's live run holds.
  std::shared_ptr<turn::SteerQueue> run;
};

}  // namespace veltrani::agents::jobs
