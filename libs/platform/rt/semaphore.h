// Semaphore: at most N holders at once. acquire() suspends the task until a
// permit is free; the Permit gives it back when destroyed. Waiters are
// served roughly in arrival order.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "platform/rt/cancellation.h"
#include "platform/rt/task.h"

namespace veltrani::rt {

class Semaphore {
 public:
  struct State;

  class Permit {
   public:
    Permit(Permit&& other) noexcept = default;
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }

    void release();

   private:
    friend class Semaphore;
    explicit Permit(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  explicit Semaphore(std::size_t permits);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  Task<Permit> acquire();
  // nullopt when `token` is cancelled before a permit is free.
  Task<std::optional<Permit>> acquire(const CancellationToken& token);
  std::optional<Permit> try_acquire();

  // Permits free at this moment.
  std::size_t available() const;

 private:
  static Task<std::optional<Permit>> take(std::shared_ptr<State> state,
                                          CancellationToken token);
  std::shared_ptr<State> state_;
};

}  // namespace veltrani::rt
