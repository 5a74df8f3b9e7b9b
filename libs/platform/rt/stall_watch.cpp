/*
 * Samples a shared byte counter around each sleep of one window and cancels the transfer's token
 * when too little arrived; the task shares ownership of the state, so it may outlast its
 * StallWatch.
 */
#include "platform/rt/stall_watch.h"

#include <utility>

#include "platform/rt/sleep.h"

namespace veltrani::rt {

namespace {

Task<void> watch(std::shared_ptr<StallWatch::State> state, std::chrono::milliseconds window, CancellationToken transfer,
                 CancellationToken finished) {
  for (;;) {
    const std::uint64_t before = state->bytes.load();
    const bool full = co_await sleep_for(window, finished);
    if (!full) co_return;
    const std::uint64_t moved = state->bytes.load() - before;
    // With a 30000 ms window, 29 bytes give 29000 < 30000 and count as a stall; 30 bytes do not.
    if (moved * 1000 < static_cast<std::uint64_t>(window.count())) {
      // Stored before the cancel, so whoever the cancel wakes already sees stalled() as true.
      state->stalled.store(true);
      transfer.cancel();
      co_return;
    }
  }
}

}  // namespace

StallWatch::StallWatch(const Executor& executor, std::chrono::milliseconds window, CancellationToken transfer) {
  spawn(executor, watch(state_, window, std::move(transfer), finished_));
}

StallWatch::~StallWatch() { stop(); }

}  // namespace veltrani::rt
