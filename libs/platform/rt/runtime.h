// Runtime: one multi-threaded executor for tasks and a separate pool for
// blocking work (files, hashing, PDF). Tasks on the executor may run on any
// of its threads; a task that needs ordering among its parts awaits them in
// turn or uses the primitives in this folder.
//
// Shut-down stops both pools and joins their threads; work still queued is
// dropped. When the Runtime goes, every task still suspended on it is
// destroyed (its frames' destructors run), whether it waits on a timer, a
// socket or one of the primitives of this folder; so a task abandoned just
// before the end, still unwinding, is not leaked. A channel closes when its
// last handle goes, which ends every recv and send still waiting on it; a
// task that waits on a channel while holding a handle of its own keeps it
// open until the Runtime goes, so close it first.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "platform/rt/task.h"

namespace veltrani::rt {

// Receives the text of an exception that escaped a spawned task. The
// default writes one line to stderr; the core points it at the log. Set it
// before spawning; thread-safe.
using SpawnFailureHook = std::function<void(std::string_view what)>;
void set_spawn_failure_hook(SpawnFailureHook hook);

// Starts `task` on `ex`, detached. An exception escaping it goes to the
// spawn-failure hook; it never terminates the process.
void spawn(const Executor& ex, Task<void> task);

namespace detail {
// Starts `task` on `ex` and calls `done` with its exception (or null) once
// it ends.
void spawn_with(const Executor& ex, Task<void> task,
                std::function<void(std::exception_ptr)> done);
}  // namespace detail

class Runtime {
 public:
  // `workers` threads run tasks; `blocking` threads run spawn_blocking jobs.
  // Both at least 1.
  Runtime(std::size_t workers, std::size_t blocking);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Shuts down.
  ~Runtime();

  Executor executor() const;
  Executor blocking_executor() const;

  void spawn(Task<void> task) const { rt::spawn(executor(), std::move(task)); }

  // Runs `task` on the executor and waits for its result on this thread,
  // rethrowing what it threw. For program entries and tests; called from a
  // task of this runtime it throws std::logic_error (it would deadlock).
  template <class T>
  T block_on(Task<T> task) const;

  // Stops both pools and joins their threads. Idempotent.
  void shutdown();

 private:
  bool on_worker() const;

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

template <class T>
T Runtime::block_on(Task<T> task) const {
  if (on_worker()) throw std::logic_error("block_on called from a task of the same runtime");
  std::promise<T> promise;
  auto result = promise.get_future();
  auto body = [](Task<T> t, std::promise<T>& p) -> Task<void> {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(t);
      p.set_value();
    } else {
      p.set_value(co_await std::move(t));
    }
  };
  // The wrapper's own exception is the task's: hand it to the waiting thread.
  detail::spawn_with(executor(), body(std::move(task), promise),
                     [&promise](std::exception_ptr e) {
                       if (e) promise.set_exception(e);
                     });
  return result.get();
}

}  // namespace veltrani::rt
