#include "platform/rt/join.h"

#include "platform/rt/race.h"
#include "platform/rt/runtime.h"

namespace veltrani::rt {

namespace {

// Fires on every way out of the wrapper, its frame destroyed unfinished by a
// runtime shut-down included.
struct FireOnExit {
  CancellationToken token;
  ~FireOnExit() { token.cancel(); }
};

Task<void> run_joinable(Task<void> task, CancellationToken done, CancellationToken abort) {
  FireOnExit fire{std::move(done)};
  auto raced = race(std::move(task), abort);
  co_await std::move(raced);
}

}  // namespace

JoinHandle::JoinHandle() {
  done_.cancel();
}

Task<void> JoinHandle::join() const { return done_.cancelled(); }

Task<bool> JoinHandle::join_for(Duration limit) const {
  auto waited = co_await with_timeout(done_.cancelled(), limit);
  co_return waited.has_value();
}

JoinHandle spawn_joinable(const Executor& ex, Task<void> task) {
  JoinHandle handle{CancellationToken(), CancellationToken()};
  spawn(ex, run_joinable(std::move(task), handle.done_, handle.abort_));
  return handle;
}

}  // namespace veltrani::rt
