// One chat turn, from the record its caller stored to the settled stream:
// the agent and engine are prepared, the turn loop runs with its events
// applied to the TurnHandle in order (and the streamed text published at
// most every 100 ms), the record is saved through a carrying save, and the
// turn settles: notices and frames, follow-up work, parked dismissals, the
// release of the session's slot, "turn-settled" and "done".
//
// The caller has registered the turn (the handle) and admitted its model.
// A turn that fails ends settled, its failure in the outcome; only a crash
// of the turn task is different, and `execute_turn_supervised` turns it
// into a notice the learner sees. The slot is released before "done" and
// before the parked dismissals are taken, so a client that sends its next
// input on "done" is admitted and no dismissal is stranded.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "agents/turn/run.h"
#include "agents/turn/steer_queue.h"
#include "api/turns/admission.h"
#include "api/turns/frames.h"
#include "platform/rt/task.h"
#include "store/session/record.h"

namespace veltrani::api {

class AppState;

inline constexpr std::string_view kCrashNotice =
    "the turn failed unexpectedly before it could finish \u2014 nothing was lost from the transcript; send your "
    "message again";
inline constexpr std::string_view kUnsavedNotice = "the reply could not be saved";

struct TurnStart {
  PreparedConversation prepared;
  // As the caller last saved it.
  store::SessionRecord record;
  std::shared_ptr<TurnHandle> handle;
  // The learner asked to retry a failed reply: the failed replies before
  // the input's own `appended` messages are kept from the model and put
  // back in place when the record is saved.
  bool retry = false;
  std::size_t appended = 0;
  // Set by the turn once it registered as the session's live run: the run
  // its settle ends, also after a crash.
  std::shared_ptr<agents::turn::SteerQueue> live_run;
};

// Shared rather than by value: g++ 12 mishandles a coroutine that takes an
// aggregate of handles by value.
rt::Task<agents::turn::TurnOutcome> execute_turn(std::shared_ptr<AppState> state, std::shared_ptr<TurnStart> start);

// None when the turn task crashed.
rt::Task<std::optional<agents::turn::TurnOutcome>> execute_turn_supervised(std::shared_ptr<AppState> state,
                                                                           std::shared_ptr<TurnStart> start);

// The run of failed replies a retry holds back: [first, last) of the
// transcript before its last `appended` messages, found past any trailing
// entries that are not model replies; empty when the last reply did not
// fail.
std::pair<std::size_t, std::size_t> failed_run(const store::SessionRecord& record, std::size_t appended);

}  // namespace veltrani::api
