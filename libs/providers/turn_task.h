// Starting an engine's turn task. The task is queued, never started inline,
// so `start_turn` always returns before the task runs: a caller that drops
// the stream at once makes the task's first send fail before any request.
#pragma once

#include "platform/rt/task.h"

namespace veltrani::providers {

void spawn_turn(const rt::Executor& executor, rt::Task<void> task);

}  // namespace veltrani::providers
