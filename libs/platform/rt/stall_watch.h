// StallWatch: ends a transfer that brings fewer bytes than one a second
// over a whole window, so that a host that sends its head and then nothing
// (or a trickle) cannot hold a download for ever.
//
// The watch runs as a task of its own from construction and ends with the
// object; the transfer's owner reports bytes as they arrive and, once the
// transfer fails, asks stalled() whether the watch was what ended it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "platform/rt/cancellation.h"
#include "platform/rt/runtime.h"

namespace veltrani::rt {

class StallWatch {
 public:
  // Cancels `transfer` after a window with fewer bytes than its seconds.
  StallWatch(const Executor& executor, std::chrono::milliseconds window, CancellationToken transfer);
  StallWatch(const StallWatch&) = delete;
  StallWatch& operator=(const StallWatch&) = delete;
  ~StallWatch();

  void received(std::uint64_t bytes) { state_->bytes.fetch_add(bytes); }
  // Ends the watch before the object does (the transfer is over, and what
  // follows it is not the host's to stall).
  void stop() { finished_.cancel(); }
  bool stalled() const { return state_->stalled.load(); }

  struct State {
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<bool> stalled{false};
  };

 private:
  std::shared_ptr<State> state_ = std::make_shared<State>();
  CancellationToken finished_;
};

}  // namespace veltrani::rt
