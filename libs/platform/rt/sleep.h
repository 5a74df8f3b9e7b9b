// Sleeping on the task executor's timers (monotonic clock).
#pragma once

#include "platform/rt/cancellation.h"
#include "platform/rt/task.h"

namespace veltrani::rt {

// Like every wait here, abandoning it (race.h) ends it with
// operation_aborted.
Task<void> sleep_for(Duration d);

// True when the full time passed; false as soon as `token` is cancelled.
Task<bool> sleep_for(Duration d, CancellationToken token);

}  // namespace veltrani::rt
