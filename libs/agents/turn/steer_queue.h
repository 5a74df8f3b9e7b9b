// SteerQueue: what reaches a running turn from outside it. The learner's
// steering input and the markers of background jobs and practice events are
// handed to the turn's queue; the turn moves them into its record at its
// start and between model steps (inject_steers), never while the engine
// streams or tools run. Markers handed during the turn's last step stay
// queued for the producer to reclaim.
//
// The queue's mutex is held only for the list operation itself.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "store/session/message.h"
#include "store/session/record.h"

namespace veltrani::agents {
class TurnScope;
}

namespace veltrani::agents::turn {

struct TurnDeps;

class SteerQueue {
 public:
  // Appends the marker, unless one with its id is queued already.
  void hand(store::MarkerMessage marker);
  // Every queued marker, in hand order, leaving the queue empty.
  std::vector<store::MarkerMessage> reclaim();

 private:
  std::mutex mu_;
  std::vector<store::MarkerMessage> queued_;
};

// Takes every queued marker into the record: each id joins `taken`; a marker
// whose id the record already holds is dropped; a "learner-steer" marker
// becomes a learner message (its id, content and timestamp, nothing else),
// which also tells `scope` that the learner spoke; any other marker is
// appended as it is. Appended ids join `ids`.
void inject_steers(store::SessionRecord& record, const TurnDeps& deps, std::vector<std::string>& ids,
                   std::vector<std::string>& taken, TurnScope* scope = nullptr);

}  // namespace veltrani::agents::turn
