/*
 * Makes a slot follow a task by wrapping the task's executor: each handler run through the wrapper
 * first installs the slot in a thread_local and puts the previous one back afterwards. Lookups
 * read that thread_local and fall back to a slot owned by the thread. spawn_scoped ties this
 * together by spawning on a wrapper with a fresh slot.
 */
#include "platform/rt/task_local.h"

#include "platform/rt/runtime.h"

#include <utility>

#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

namespace veltrani::rt {

namespace {

thread_local std::shared_ptr<TaskLocal> current;     // the running task's, if any
thread_local std::shared_ptr<TaskLocal> thread_own;  // this thread's, made on first use

// Runs every handler of the task with its slot current. Asio resumes a
// coroutine through the executor it was spawned on, so each step of the
// task, on whatever thread, passes through here.
class LocalExecutor {
 public:
  LocalExecutor(Executor inner, std::shared_ptr<TaskLocal> local)
      : inner_(std::move(inner)), local_(std::move(local)) {}

  const Executor& inner() const { return inner_; }

  template <class F>
  void execute(F&& f) const {
    // Each handler carries its own reference to the slot, so the slot lives as long as work is
    // queued, even if this executor is gone.
    inner_.execute([local = local_, f = std::forward<F>(f)]() mutable {
      detail::EnterTaskLocal enter(std::move(local));
      std::move(f)();
    });
  }

  boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept {
    return boost::asio::query(inner_, boost::asio::execution::context);
  }

  // Asio derives new executors through require and prefer; returning the bare inner one would drop
  // the slot from later handlers.
  LocalExecutor require(boost::asio::execution::blocking_t::never_t p) const {
    return LocalExecutor(boost::asio::require(inner_, p), local_);
  }

  template <class Property>
    requires boost::asio::can_prefer<const Executor&, const Property&>::value
  LocalExecutor prefer(const Property& p) const {
    return LocalExecutor(boost::asio::prefer(inner_, p), local_);
  }

  // The slot counts too: executors of two tasks on the same inner executor are not
  // interchangeable.
  friend bool operator==(const LocalExecutor& a, const LocalExecutor& b) noexcept {
    return a.local_ == b.local_ && a.inner_ == b.inner_;
  }

 private:
  Executor inner_;
  std::shared_ptr<TaskLocal> local_;
};

}  // namespace

std::shared_ptr<TaskLocal> current_task_local() {
  if (current) return current;
  if (!thread_own) thread_own = std::make_shared<TaskLocal>();
  return thread_own;
}

void spawn_scoped(const Executor& ex, Task<void> task) {
  spawn(detail::with_task_local(ex, std::make_shared<TaskLocal>()), std::move(task));
}

namespace detail {

bool has_task_local(const Executor& ex) { return ex.target<LocalExecutor>() != nullptr; }

Executor with_task_local(const Executor& ex, std::shared_ptr<TaskLocal> local) {
  // Unwrapping first keeps a single layer, however deeply scoped tasks start others.
  return Executor(LocalExecutor(without_task_local(ex), std::move(local)));
}

const Executor& without_task_local(const Executor& ex) {
  // The reference points into the wrapper that `ex` holds, so it is valid only while `ex` lives
  // unchanged.
  if (const auto* wrapped = ex.target<LocalExecutor>()) return wrapped->inner();
  return ex;
}

// Saving the previous slot lets entries nest on one thread, provided they are destroyed in reverse
// order.
EnterTaskLocal::EnterTaskLocal(std::shared_ptr<TaskLocal> local) : previous_(std::exchange(current, std::move(local))) {}

EnterTaskLocal::~EnterTaskLocal() { current = std::move(previous_); }

}  // namespace detail
}  // namespace veltrani::rt
