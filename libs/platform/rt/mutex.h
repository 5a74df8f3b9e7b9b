// AsyncMutex: a lock that may be held across co_await (a std::mutex never
// is). Waiting for it suspends the task, not the thread. Waiters are served
// roughly in arrival order.
#pragma once

#include <memory>
#include <optional>

#include "platform/rt/cancellation.h"
#include "platform/rt/task.h"

namespace veltrani::rt {

class AsyncMutex {
 public:
  struct State;

  // Holds the lock until destroyed (or unlock()). Movable.
  class Guard {
   public:
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    void unlock();

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  Task<Guard> lock();
  // nullopt when `token` is cancelled before the lock is taken.
  Task<std::optional<Guard>> lock(const CancellationToken& token);
  std::optional<Guard> try_lock();

 private:
  static Task<std::optional<Guard>> acquire(std::shared_ptr<State> state,
                                            CancellationToken token);
  std::shared_ptr<State> state_;
};

}  // namespace veltrani::rt
