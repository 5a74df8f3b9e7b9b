// The parking machinery behind every wait of this folder (internal).
//
// A primitive keeps its parked coroutines in a WaitList under its own mutex
// and wakes them to look again ("wake and recheck"): the value or the lock
// stays inside the primitive until the woken coroutine takes it on its own
// thread. So a waiter that is cancelled or abandoned at the moment it is
// woken takes nothing and passes the wake-up on; nothing is lost.
//
// A waiter ends once, by the first of: a notification, its token, or the
// cancellation slot of the coroutine (Asio per-operation cancellation,
// which is how a race abandons its branch).
//
// A parked coroutine often owns its own waiter (a frame holds the
// primitive that holds the waiter that holds the frame), so one that is
// never woken would live for ever. Every parked coroutine is therefore also
// listed with the execution context it resumes on, and is destroyed with
// that context, as Asio destroys the operations its own services hold.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include "platform/rt/cancellation.h"
#include "platform/rt/task.h"

namespace veltrani::rt::detail {

enum class WakeReason { None, Notified, Cancelled, Aborted };

class WaitList;
class ParkedCoroutines;

class Waiter : public std::enable_shared_from_this<Waiter> {
 public:
  Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  ~Waiter();

  // The first call wins and resumes the parked coroutine (posted to its
  // executor, never inline); false when the waiter had already ended.
  bool complete(WakeReason why);

  // Removes the waiter from its list, if it is still queued. Takes the
  // owner's mutex: never call it with that mutex held.
  void unlink();

  // Runs, on the cancelling thread, when the coroutine's cancellation slot
  // ends the wait. Set before suspending.
  void set_on_abort(std::function<void()> hook) { on_abort_ = std::move(hook); }

  // What the cancellation slot does: ends the wait as Aborted, if it is
  // still open, unlinks it and runs the hook.
  void abort();

 private:
  friend class WaitList;
  friend class ParkedCoroutines;
  friend Task<WakeReason> suspend(std::shared_ptr<Waiter> w);

  std::mutex mutex_;
  WakeReason reason_ = WakeReason::None;
  std::move_only_function<void()> resume_;  // set while a coroutine is suspended here
  std::function<void()> on_abort_;

  // Where the suspended coroutine is listed; guarded by mutex_, and the
  // links by the registry's own mutex.
  ParkedCoroutines* parked_in_ = nullptr;
  Waiter* parked_prev_ = nullptr;
  Waiter* parked_next_ = nullptr;

  // Guarded by the owner's mutex.
  std::weak_ptr<void> owner_;
  std::mutex* owner_mutex_ = nullptr;
  WaitList* list_ = nullptr;
  std::list<std::shared_ptr<Waiter>>::iterator pos_;
  bool linked_ = false;
};

// FIFO of parked waiters. Every call with the owner's mutex held; `owner`
// is the shared state that holds both the list and `mutex`.
class WaitList {
 public:
  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;

  // Queues a new waiter; `front` for one that was woken and lost its turn.
  std::shared_ptr<Waiter> enqueue(std::weak_ptr<void> owner, std::mutex& mutex,
                                  bool front = false);
  // Wakes the oldest waiter still waiting; false when there was none.
  bool notify_one();
  void notify_all();
  bool empty() const { return waiters_.empty(); }

 private:
  friend class Waiter;
  std::list<std::shared_ptr<Waiter>> waiters_;
};

// Suspends until `w` ends and returns why. Throws
// boost::system::system_error(operation_aborted) when the coroutine's
// cancellation slot fired first.
Task<WakeReason> suspend(std::shared_ptr<Waiter> w);

// Parks on a queued waiter: true when notified (look again), false when
// `token` was cancelled first. A wake-up that arrives together with the
// cancellation (of the token or of the coroutine) is handed to `pass_on`,
// which wakes the next waiter. Throws as suspend().
Task<bool> park(std::shared_ptr<Waiter> w, const CancellationToken* token,
                const std::function<void()>& pass_on);

}  // namespace veltrani::rt::detail
