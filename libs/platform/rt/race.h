// Racing a task against a time-out and/or a cancellation token.
//
// The task runs as a branch of its own. When the time-out or the token wins,
// the waiting coroutine resumes at once with the error; the branch is
// abandoned, not awaited: it receives Asio's terminal cancellation, so a
// wait of this folder (or an Asio operation) it is parked in ends with
// operation_aborted and the branch unwinds on its own; a spawn_blocking job
// it awaits runs on and its result is dropped. The race state is shared, so
// an abandoned branch never touches freed memory.
//
// A value the branch takes from a channel is never lost to the race: the
// branch runs serialised with the decision, and a wait woken at the moment
// it is abandoned leaves its value in place for the next receiver.
//
// An exception thrown by the task is rethrown in the awaiting coroutine. If
// the awaiting coroutine is itself abandoned, its branch is abandoned too.
// Inside an abandoned branch every later co_await throws operation_aborted
// at once (Asio's default); a branch that must still await its clean-up
// first calls co_await boost::asio::this_coro::reset_cancellation_state().
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/rt/cancellation.h"
#include "platform/rt/task.h"

namespace veltrani::rt {

enum class WaitError { TimedOut, Cancelled };

namespace detail {

class RaceCore : public std::enable_shared_from_this<RaceCore> {
 public:
  enum class Outcome { Pending, Finished, TimedOut, Cancelled };

  virtual ~RaceCore() = default;

  // Runs `branch` and waits for the first of: its end, `timeout`, `token`.
  static Task<Outcome> run(std::shared_ptr<RaceCore> self, Task<void> branch,
                           std::optional<Duration> timeout, const CancellationToken* token);

  // Called by the branch, on its strand, once its result is stored.
  void branch_finished();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

template <class T>
struct RaceState : RaceCore {
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
  std::exception_ptr error;
};

template <class T>
Task<void> race_branch(Task<T> task, std::shared_ptr<RaceState<T>> state) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      state->value.emplace(true);
    } else {
      state->value.emplace(co_await std::move(task));
    }
  } catch (...) {
    state->error = std::current_exception();
  }
  state->branch_finished();
}

template <class T>
Task<std::expected<T, WaitError>> race_impl(Task<T> task, std::optional<Duration> timeout,
                                            CancellationToken token) {
  auto state = std::make_shared<RaceState<T>>();
  auto outcome = co_await RaceCore::run(state, race_branch<T>(std::move(task), state), timeout,
                                        TokenAccess::get(token));
  switch (outcome) {
    case RaceCore::Outcome::TimedOut:
      co_return std::unexpected(WaitError::TimedOut);
    case RaceCore::Outcome::Cancelled:
      co_return std::unexpected(WaitError::Cancelled);
    default:
      break;
  }
  // Taken out, so that the exception dies on this thread, not with the
  // branch on the strand.
  if (state->error) std::rethrow_exception(std::exchange(state->error, nullptr));
  if constexpr (std::is_void_v<T>) {
    co_return std::expected<void, WaitError>{};
  } else {
    co_return std::move(*state->value);
  }
}

}  // namespace detail

// `task`, or TimedOut after `timeout`, or Cancelled once `token` is
// cancelled (at once, without starting the task, if it already is).
template <class T>
Task<std::expected<T, WaitError>> with_timeout(Task<T> task, Duration timeout,
                                               const CancellationToken& token) {
  return detail::race_impl<T>(std::move(task), timeout, token);
}

template <class T>
Task<std::expected<T, WaitError>> with_timeout(Task<T> task, Duration timeout) {
  return detail::race_impl<T>(std::move(task), timeout, detail::TokenAccess::none());
}

// `task`, or Cancelled once `token` is cancelled.
template <class T>
Task<std::expected<T, WaitError>> race(Task<T> task, const CancellationToken& token) {
  return detail::race_impl<T>(std::move(task), std::nullopt, token);
}

}  // namespace veltrani::rt
