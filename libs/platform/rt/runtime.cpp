/*
 * Runs coroutine tasks on one thread pool and blocking jobs on another, linked by a service
 * registered in the worker pool's context. Spawning goes through spawn_with, which hands the
 * exception that escaped a task, or null, to a callback; the plain spawn passes a real one to a
 * process-wide hook guarded by a mutex. Code inside a task finds the blocking pool by querying the
 * context of its own executor, so no Runtime has to be passed along.
 */
#include "platform/rt/runtime.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include "platform/rt/blocking.h"
#include "platform/rt/task_local.h"

namespace veltrani::rt {

namespace {

std::mutex hook_mutex;
SpawnFailureHook& hook() {
  static SpawnFailureHook instance;
  return instance;
}

void report_failure(std::exception_ptr error) {
  std::string what;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  SpawnFailureHook target;
  {
    // The hook is copied under the lock and called outside it, so a hook may itself call
    // set_spawn_failure_hook without deadlocking.
    std::lock_guard lock(hook_mutex);
    target = hook();
  }
  if (target) {
    target(what);
  } else {
    fmt::print(stderr, "veltrani: a background task failed: {}\n", what);
  }
}

// Lets a task find the blocking pool of the Runtime that runs it.
class BlockingService : public boost::asio::execution_context::service {
 public:
  using key_type = BlockingService;
  static inline boost::asio::execution_context::id id;

  explicit BlockingService(boost::asio::execution_context& ctx) : service(ctx) {}
  void shutdown() override {}

  Executor pool;
};

}  // namespace

void set_spawn_failure_hook(SpawnFailureHook h) {
  std::lock_guard lock(hook_mutex);
  hook() = std::move(h);
}

namespace detail {

void spawn_with(const Executor& ex, Task<void> task,
                std::function<void(std::exception_ptr)> done) {
  // Spawned from inside a scoped task (task_local.h), the new task gets a
  // slot of its own rather than sharing its spawner's.
  auto on_done = [done = std::move(done)](std::exception_ptr e) { done(e); };
  if (has_task_local(ex)) {
    boost::asio::co_spawn(with_task_local(ex, std::make_shared<TaskLocal>()), std::move(task), std::move(on_done));
  } else {
    boost::asio::co_spawn(ex, std::move(task), std::move(on_done));
  }
}

Executor blocking_executor_for(const Executor& task_ex) {
  auto& ctx = boost::asio::query(task_ex, boost::asio::execution::context);
  // Asking first matters: use_service would create a missing service, whose pool has not been set.
  // On a context without one, blocking jobs go to the task's own executor.
  if (boost::asio::has_service<BlockingService>(ctx)) {
    return boost::asio::use_service<BlockingService>(ctx).pool;
  }
  return task_ex;
}

void post_job(const Executor& ex, std::move_only_function<void()> job) {
  boost::asio::post(ex, std::move(job));
}

}  // namespace detail

Task<Executor> blocking_pool() { co_return detail::blocking_executor_for(co_await boost::asio::this_coro::executor); }

void post_blocking(const Executor& pool, std::move_only_function<void()> job) { detail::post_job(pool, std::move(job)); }

void spawn(const Executor& ex, Task<void> task) {
  detail::spawn_with(ex, std::move(task), [](std::exception_ptr e) {
    if (e) report_failure(e);
  });
}

struct Runtime::Impl {
  // Declared first so that it goes last: task frames dropped at shut-down
  // may still hold its executor.
  boost::asio::thread_pool blocking;
  boost::asio::thread_pool workers;

  // A count of 0 is raised to 1, since a pool without threads would run nothing.
  Impl(std::size_t w, std::size_t b) : blocking(std::max<std::size_t>(b, 1)), workers(std::max<std::size_t>(w, 1)) {
    // This first use_service call creates the service. It is filled before any task can be
    // spawned, so later lookups read the pool without a lock.
    boost::asio::use_service<BlockingService>(workers).pool = blocking.get_executor();
  }
};

Runtime::Runtime(std::size_t workers, std::size_t blocking)
    : impl_(std::make_unique<Impl>(workers, blocking)) {}

Runtime::~Runtime() { shutdown(); }

Executor Runtime::executor() const { return impl_->workers.get_executor(); }

bool Runtime::on_worker() const { return impl_->workers.get_executor().running_in_this_thread(); }

Executor Runtime::blocking_executor() const { return impl_->blocking.get_executor(); }

void Runtime::shutdown() {
  // Both pools are told to stop before either is joined. Stopping does not interrupt a job that is
  // already running, so the joins wait until it returns.
  impl_->workers.stop();
  impl_->blocking.stop();
  impl_->workers.join();
  impl_->blocking.join();
}

}  // namespace veltrani::rt
