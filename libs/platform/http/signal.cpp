#include "platform/http/signal.h"

#include <boost/system/system_error.hpp>

#include "platform/rt/waiter.h"

namespace veltrani::http::detail {

using rt::detail::WakeReason;

void Signal::notify() {
  std::lock_guard lock(mu_);
  auto waiter = std::move(waiter_);
  waiter_ = nullptr;
  // A wait that already ended (cancelled, or gone with its context) takes
  // nothing: the wake-up is kept for the next wait.
  if (waiter && waiter->complete(WakeReason::Notified)) return;
  signalled_ = true;
}

rt::Task<bool> Signal::wait() {
  auto waiter = std::make_shared<rt::detail::Waiter>();
  {
    std::lock_guard lock(mu_);
    if (signalled_) {
      // Still resumed through the executor, as a fresh wake-up would be, so
      // a busy stream cannot starve the coroutines beside it.
      signalled_ = false;
      waiter->complete(WakeReason::Notified);
    } else {
      waiter_ = waiter;
    }
  }
  bool woken = false;
  try {
    WakeReason why = co_await rt::detail::suspend(waiter);
    woken = why == WakeReason::Notified;
  } catch (const boost::system::system_error&) {
    // The coroutine's cancellation slot ended the wait (a lost race).
  }
  {
    std::lock_guard lock(mu_);
    if (waiter_ == waiter) waiter_ = nullptr;
  }
  co_return woken;
}

}  // namespace veltrani::http::detail
