/*
 * Implements the lock as a flag and a wait list in a shared `State`, both guarded by a short-held
 * std::mutex. Unlocking clears the flag and wakes a waiter without handing it the lock, so
 * `acquire` loops and checks again. Guards and waiting coroutines share the state, which may thus
 * outlive the `AsyncMutex`.
 */
#include "platform/rt/mutex.h"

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

struct AsyncMutex::State : std::enable_shared_from_this<State> {
  std::mutex mutex;
  bool locked = false;
  detail::WaitList waiters;
};

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    // The lock held so far is released first; the move then empties `other`, whose destructor does
    // nothing.
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}

void AsyncMutex::Guard::unlock() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->locked = false;
    state_->waiters.notify_one();
  }
  state_.reset();
}

AsyncMutex::AsyncMutex() : state_(std::make_shared<State>()) {}

Task<std::optional<AsyncMutex::Guard>> AsyncMutex::acquire(std::shared_ptr<State> state,
                                                           CancellationToken token) {
  const CancellationToken* tok = detail::TokenAccess::get(token);
  // Hands a wake-up on only while the lock is free; otherwise the holder's `unlock` will notify.
  const std::function<void()> pass_on = [state] {
    std::lock_guard lock(state->mutex);
    if (!state->locked) state->waiters.notify_one();
  };
  bool woken = false;
  for (;;) {
    if (tok && tok->is_cancelled()) co_return std::nullopt;
    std::shared_ptr<detail::Waiter> waiter;
    {
      std::lock_guard lock(state->mutex);
      if (!state->locked) {
        state->locked = true;
        co_return Guard(state);
      }
      // Queued under the same mutex as the check, so no `unlock` can slip in between and go
      // unnoticed.
      waiter = state->waiters.enqueue(state, state->mutex, woken);
    }
    if (!co_await detail::park(std::move(waiter), tok, pass_on)) co_return std::nullopt;
    woken = true;
  }
}

Task<AsyncMutex::Guard> AsyncMutex::lock() { return unwrap(acquire(state_, detail::TokenAccess::none())); }

Task<std::optional<AsyncMutex::Guard>> AsyncMutex::lock(const CancellationToken& token) {
  return acquire(state_, token);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(state_->mutex);
  if (state_->locked) return std::nullopt;
  state_->locked = true;
  return Guard(state_);
}

}  // namespace veltrani::rt
