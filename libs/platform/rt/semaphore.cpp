/*
 * Counts free permits under a mutex and parks tasks in a waiter list while none is left. Both
 * acquire() forms share the loop in take(), which takes a permit or enqueues, parks, and tries
 * again once woken. A release raises the count and wakes a waiter without handing it the permit,
 * so a woken task may find it gone and queue again. Permits share ownership of the state and may
 * outlive the Semaphore.
 */
#include "platform/rt/semaphore.h"

#include <mutex>

#include "platform/rt/waiter.h"

namespace veltrani::rt {

namespace {

// The wait without a token always ends with a value.
template <class T>
Task<T> unwrap(Task<std::optional<T>> wait) {
  co_return std::move(*co_await std::move(wait));
}

}  // namespace

struct Semaphore::State : std::enable_shared_from_this<State> {
  explicit State(std::size_t n) : free(n) {}
  mutable std::mutex mutex;
  std::size_t free;
  detail::WaitList waiters;
};

Semaphore::Permit& Semaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

void Semaphore::Permit::release() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    ++state_->free;
    state_->waiters.notify_one();
  }
  state_.reset();
}

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<State>(permits)) {}

Task<std::optional<Semaphore::Permit>> Semaphore::take(std::shared_ptr<State> state,
                                                       CancellationToken token) {
  const CancellationToken* tok = detail::TokenAccess::get(token);
  // Passes a wake-up on to another waiter while a permit is free, so that one is not lost on a
  // wait that ends without taking it.
  const std::function<void()> pass_on = [state] {
    std::lock_guard lock(state->mutex);
    if (state->free > 0) state->waiters.notify_one();
  };
  bool woken = false;
  for (;;) {
    // Tested before the count, so a cancelled token yields nullopt even with permits free.
    if (tok && tok->is_cancelled()) co_return std::nullopt;
    std::shared_ptr<detail::Waiter> waiter;
    {
      // Checking and enqueueing under one lock keeps a release from slipping between them and
      // leaving this task parked beside a free permit.
      std::lock_guard lock(state->mutex);
      if (state->free > 0) {
        --state->free;
        co_return Permit(state);
      }
      waiter = state->waiters.enqueue(state, state->mutex, woken);
    }
    if (!co_await detail::park(std::move(waiter), tok, pass_on)) co_return std::nullopt;
    woken = true;
  }
}

Task<Semaphore::Permit> Semaphore::acquire() { return unwrap(take(state_, detail::TokenAccess::none())); }

Task<std::optional<Semaphore::Permit>> Semaphore::acquire(const CancellationToken& token) {
  return take(state_, token);
}

std::optional<Semaphore::Permit> Semaphore::try_acquire() {
  std::lock_guard lock(state_->mutex);
  if (state_->free == 0) return std::nullopt;
  --state_->free;
  return Permit(state_);
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(state_->mutex);
  return state_->free;
}

}  // namespace veltrani::rt
