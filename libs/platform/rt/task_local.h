// A value that follows one task across its awaits and threads, as a
// thread_local follows a thread. Its one user is the log, which keeps a
// task's open spans here (logging/span.h).
//
// A task started by spawn_scoped gets a slot of its own, empty at the
// start, current while any part of the task runs, on whatever thread; so do
// the tasks it starts with rt::spawn, and its race branches (race.h) and
// spawn_blocking jobs start with its value. Other tasks pay nothing for
// this: their executors stay as they are. Outside scoped tasks (plain
// threads, tasks started by rt::spawn from outside one, coroutines started
// with boost::asio::co_spawn directly) the slot is the calling thread's
// own, so a value set there must not be relied on across a co_await.
#pragma once

#include <memory>
#include <mutex>

#include "platform/rt/task.h"

namespace veltrani::rt {

class TaskLocal {
 public:
  std::shared_ptr<const void> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(std::shared_ptr<const void> value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

 private:
  // Only the task's own steps touch it, one at a time; the lock keeps a
  // handler posted to the task's executor from another thread harmless.
  mutable std::mutex mutex_;
  std::shared_ptr<const void> value_;
};

// The running task's slot, else the calling thread's.
std::shared_ptr<TaskLocal> current_task_local();

// Like rt::spawn (runtime.h), with a task-local slot of the task's own: the
// way to start work that opens log spans (a turn, a job, a route).
void spawn_scoped(const Executor& ex, Task<void> task);

namespace detail {

// Whether `ex` runs its handlers with a task's slot current.
bool has_task_local(const Executor& ex);

// `ex` running every handler with `local` current. An executor that already
// carries a slot is unwrapped first.
Executor with_task_local(const Executor& ex, std::shared_ptr<TaskLocal> local);
// The executor under a slot's wrapper (or `ex` itself).
const Executor& without_task_local(const Executor& ex);

// Makes `local` current on this thread until destroyed.
class EnterTaskLocal {
 public:
  explicit EnterTaskLocal(std::shared_ptr<TaskLocal> local);
  ~EnterTaskLocal();
  EnterTaskLocal(const EnterTaskLocal&) = delete;
  EnterTaskLocal& operator=(const EnterTaskLocal&) = delete;

 private:
  std::shared_ptr<TaskLocal> previous_;
};

}  // namespace detail
}  // namespace veltrani::rt
