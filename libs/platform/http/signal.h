// A one-waiter wake-up shared between threads: `notify` from anywhere,
// `wait` from the one coroutine that consumes. A notify with nobody waiting
// is remembered, so a wake-up that races the start of a wait is never lost.
// A wait abandoned through Asio cancellation (a lost race) ends with false.
//
// The wait parks on the runtime's own waiters, so it is listed with the
// execution context it resumes on: when that context goes, the waiting
// coroutine goes with it, on the thread that ends the context, and a later
// notify from a foreign thread (a transfer thread) finds the wait already
// ended instead of posting to a freed executor.
#pragma once

#include <memory>
#include <mutex>

#include "platform/rt/task.h"

namespace veltrani::rt::detail {
class Waiter;
}  // namespace veltrani::rt::detail

namespace veltrani::http::detail {

class Signal {
 public:
  static std::shared_ptr<Signal> create() { return std::make_shared<Signal>(); }

  void notify();

  // True when woken, false when the wait was cancelled. The caller keeps
  // the signal alive across the wait.
  rt::Task<bool> wait();

 private:
  std::mutex mu_;
  std::shared_ptr<rt::detail::Waiter> waiter_;
  bool signalled_ = false;
};

}  // namespace veltrani::http::detail
