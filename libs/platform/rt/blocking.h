// Moving blocking work (files, hashing, PDF) off the task executor.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "platform/rt/task.h"
#include "platform/rt/task_local.h"
#include "platform/rt/waiter.h"

namespace veltrani::rt {

namespace detail {

// The blocking pool of the Runtime whose executor `task_ex` belongs to; for
// an executor of no Runtime, `task_ex` itself.
Executor blocking_executor_for(const Executor& task_ex);

void post_job(const Executor& ex, std::move_only_function<void()> job);

template <class R>
struct BlockingJob {
  std::shared_ptr<Waiter> waiter = std::make_shared<Waiter>();
  std::move_only_function<void()> work;  // runs the callable, fills value or error
  std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> value;
  std::exception_ptr error;
};

// Posts the job and waits for it; the callable is already inside the job.
template <class R>
Task<R> await_blocking(std::shared_ptr<BlockingJob<R>> job) {
  auto ex = co_await boost::asio::this_coro::executor;
  // The job runs with its caller's task-local value (the log's spans).
  std::shared_ptr<TaskLocal> local;
  if (auto value = current_task_local()->get()) {
    local = std::make_shared<TaskLocal>();
    local->set(std::move(value));
  }
  post_job(blocking_executor_for(ex), [job, local = std::move(local)]() mutable {
    std::optional<EnterTaskLocal> enter;
    if (local) enter.emplace(std::move(local));
    job->work();
    job->work = nullptr;  // what the callable holds goes on the pool's thread, as soon as it is done
    job->waiter->complete(WakeReason::Notified);
  });
  co_await suspend(job->waiter);
  // Taken out, so that the exception dies on this thread, not with the job
  // on the pool's.
  if (job->error) std::rethrow_exception(std::exchange(job->error, nullptr));
  if constexpr (!std::is_void_v<R>) co_return std::move(*job->value);
}

}  // namespace detail

// The blocking pool that spawn_blocking uses from the awaiting task: for
// blocking work that spreads itself over more threads of the pool.
Task<Executor> blocking_pool();

// Queues `job` on `pool` (from blocking_pool()) and returns at once. Nothing
// waits for it: it must own what it uses (or know it is still there) and
// must not let an exception escape. The pool may be busy for a long while,
// so a caller that needs the work done does it too rather than wait for
// the job to start.
void post_blocking(const Executor& pool, std::move_only_function<void()> job);

// Runs `f` on the blocking pool and resumes the caller on its own executor
// with f's result; an exception from f is rethrown here. If the awaiting
// coroutine is abandoned (race.h), the job runs on and its result is
// dropped.
//
// Not a coroutine itself: `f` is moved into the job before this returns, so
// nothing of the caller's argument is needed once the call expression has
// been evaluated. That does not make an inline lambda safe: g++ 12 still
// frees the captures of a lambda written inside a co_await expression twice.
// Name it first (DEVELOPERS.md; scripts/check_co_await.py enforces it).
template <class F>
auto spawn_blocking(F&& f) -> Task<std::invoke_result_t<std::decay_t<F>&>> {
  using Fn = std::decay_t<F>;
  using R = std::invoke_result_t<Fn&>;
  auto job = std::make_shared<detail::BlockingJob<R>>();
  job->work = [raw = job.get(), fn = Fn(std::forward<F>(f))]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        raw->value.emplace(true);
      } else {
        raw->value.emplace(fn());
      }
    } catch (...) {
      raw->error = std::current_exception();
    }
  };
  return detail::await_blocking<R>(std::move(job));
}

}  // namespace veltrani::rt
