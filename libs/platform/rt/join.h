// A spawned task that others can wait for and abort: servers, listeners and
// supervised work whose owner must know when it has ended.
//
// The handle is a pair of tokens, so copies are cheap and any number of
// tasks may wait. `join` completes once the task has returned, thrown (the
// exception goes to the spawn-failure hook, runtime.h) or been aborted.
// Aborting abandons the task as race.h describes: it unwinds at its next
// wait, and joiners resume at once.
#pragma once

#include "platform/rt/cancellation.h"
#include "platform/rt/task.h"

namespace veltrani::rt {

class JoinHandle {
 public:
  // A handle of no task: already finished.
  JoinHandle();

  Task<void> join() const;
  // True when the task ended within `limit`.
  Task<bool> join_for(Duration limit) const;
  bool finished() const { return done_.is_cancelled(); }
  void abort() const { abort_.cancel(); }

 private:
  friend JoinHandle spawn_joinable(const Executor& ex, Task<void> task);
  JoinHandle(CancellationToken done, CancellationToken abort) : done_(std::move(done)), abort_(std::move(abort)) {}

  CancellationToken done_;
  CancellationToken abort_;
};

JoinHandle spawn_joinable(const Executor& ex, Task<void> task);

}  // namespace veltrani::rt
