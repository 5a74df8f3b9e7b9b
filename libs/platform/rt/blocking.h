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
  std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> value;
  std::exception_ptr error;
};

}  // namespace detail

// Runs `f` on the blocking pool and resumes the caller on its own executor
// with f's result; an exception from f is rethrown here. If the awaiting
// coroutine is abandoned (race.h), the job runs on and its result is
// dropped.
template <class F>
auto spawn_blocking(F f) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto job = std::make_shared<detail::BlockingJob<R>>();
  auto ex = co_await boost::asio::this_coro::executor;
  detail::post_job(detail::blocking_executor_for(ex), [job, f = std::move(f)]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        f();
        job->value.emplace(true);
      } else {
        job->value.emplace(f());
      }
    } catch (...) {
      job->error = std::current_exception();
    }
    job->waiter->complete(detail::WakeReason::Notified);
  });
  co_await detail::suspend(job->waiter);
  // Taken out, so that the exception dies on this thread, not with the job
  // on the pool's.
  if (job->error) std::rethrow_exception(std::exchange(job->error, nullptr));
  if constexpr (!std::is_void_v<R>) co_return std::move(*job->value);
}

}  // namespace veltrani::rt
