/*
 * Implements a one-way cancel flag with a list of callbacks, both guarded by the mutex of a shared
 * state. The first cancel sets the flag and drains the list, while registration checks the flag
 * under the same mutex, so a callback is either queued for that drain or run by the registering
 * thread. Child tokens and awaitable waits are both built on such callbacks.
 */
#include "platform/rt/cancellation.h"

#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/rt/waiter.h"

namespace veltrani::rt {

namespace detail {

// Shared by the list and the registration; `pos` is a valid iterator only while `linked` is true.
struct CallbackNode {
  std::function<void()> callback;
  std::list<std::shared_ptr<CallbackNode>>::iterator pos;
  bool linked = false;
};

struct TokenState {
  std::mutex mutex;
  std::condition_variable done_running;
  std::atomic<bool> cancelled{false};
  std::list<std::shared_ptr<CallbackNode>> callbacks;
  // The callback cancel() is running, and on which thread.
  CallbackNode* running = nullptr;
  std::thread::id running_on;
  // A child's link to its parent, dropped with the child.
  CancelRegistration parent_link;

  void cancel() {
    std::unique_lock lock(mutex);
    // Just one caller gets past this; later ones return at once, even if callbacks are still
    // running.
    if (cancelled.exchange(true)) return;
    while (!callbacks.empty()) {
      // This local reference keeps the node alive if the callback resets its own registration.
      auto node = std::move(callbacks.front());
      callbacks.pop_front();
      node->linked = false;
      running = node.get();
      running_on = std::this_thread::get_id();
      // Unlocked during the call, so the callback can register, remove or cancel on this same
      // token without deadlock.
      lock.unlock();
      node->callback();
      lock.lock();
      running = nullptr;
      done_running.notify_all();
    }
  }

  void remove(CallbackNode* node) {
    std::unique_lock lock(mutex);
    if (node->linked) {
      callbacks.erase(node->pos);
      node->linked = false;
      return;
    }
    // A callback may drop its own registration; anyone else waits it out.
    if (running_on == std::this_thread::get_id()) return;
    // A node that is neither linked nor running has already finished, so this returns immediately
    // for it.
    done_running.wait(lock, [&] { return running != node; });
  }
};

}  // namespace detail

CancelRegistration::CancelRegistration(std::shared_ptr<detail::TokenState> state,
                                       std::shared_ptr<detail::CallbackNode> node)
    : state_(std::move(state)), node_(std::move(node)) {}

CancelRegistration::CancelRegistration(CancelRegistration&& other) noexcept
    : state_(std::move(other.state_)), node_(std::move(other.node_)) {}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
  if (this != &other) {
    // The old callback is removed, and waited for if it is running, before the new one is taken
    // over.
    reset();
    state_ = std::move(other.state_);
    node_ = std::move(other.node_);
  }
  return *this;
}

CancelRegistration::~CancelRegistration() { reset(); }

void CancelRegistration::reset() {
  if (state_ && node_) state_->remove(node_.get());
  state_.reset();
  node_.reset();
}

CancellationToken::CancellationToken() : state_(std::make_shared<detail::TokenState>()) {}

void CancellationToken::cancel() const {
  if (state_) state_->cancel();
}

bool CancellationToken::is_cancelled() const {
  return state_ && state_->cancelled.load(std::memory_order_acquire);
}

CancellationToken CancellationToken::child() const {
  CancellationToken child;
  if (!state_) return child;
  // Weak, because the child's state owns the registration and, through it, this callback; a strong
  // pointer would form a cycle and the child would never be freed.
  std::weak_ptr<detail::TokenState> weak = child.state_;
  child.state_->parent_link = on_cancel([weak] {
    if (auto state = weak.lock()) state->cancel();
  });
  return child;
}

CancelRegistration CancellationToken::on_cancel(std::function<void()> callback) const {
  if (!state_) return CancelRegistration();
  auto node = std::make_shared<detail::CallbackNode>();
  node->callback = std::move(callback);
  {
    std::lock_guard lock(state_->mutex);
    // Relaxed is enough here, as the flag is set under this same mutex.
    if (!state_->cancelled.load(std::memory_order_relaxed)) {
      node->pos = state_->callbacks.insert(state_->callbacks.end(), node);
      node->linked = true;
      return CancelRegistration(state_, std::move(node));
    }
  }
  // Called after the lock is released, so the callback may use the token itself.
  node->callback();
  return CancelRegistration();
}

namespace {

// Holds its own copy of the token: the coroutine may outlive the handle it
// was started from.
Task<void> wait_cancelled(CancellationToken token) {
  auto waiter = std::make_shared<detail::Waiter>();
  // Held in the coroutine frame, so destroying an abandoned wait unregisters the callback. On an
  // already cancelled token the waiter completes here, before the suspend.
  auto registration = token.on_cancel([waiter] { waiter->complete(detail::WakeReason::Notified); });
  co_await detail::suspend(waiter);
}

}  // namespace

Task<void> CancellationToken::cancelled() const { return wait_cancelled(*this); }

}  // namespace veltrani::rt
