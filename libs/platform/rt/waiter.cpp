#include "platform/rt/waiter.h"

#include <utility>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace veltrani::rt::detail {

// The coroutines parked in waiters that resume on one execution context.
// Lock order: a waiter's mutex, then this one.
class ParkedCoroutines : public boost::asio::execution_context::service {
 public:
  static boost::asio::execution_context::id id;

  explicit ParkedCoroutines(boost::asio::execution_context& context)
      : boost::asio::execution_context::service(context) {}

  // Lists `w`, whose mutex the caller holds; false once the context is
  // shutting down (nothing would resume the coroutine any more).
  bool add(Waiter* w) {
    std::lock_guard lock(mutex_);
    if (shut_down_) return false;
    w->parked_in_ = this;
    w->parked_prev_ = nullptr;
    w->parked_next_ = head_;
    if (head_) head_->parked_prev_ = w;
    head_ = w;
    return true;
  }

  // Unlists `w`, whose mutex the caller holds.
  void remove(Waiter* w) {
    std::lock_guard lock(mutex_);
    if (w->parked_prev_) {
      w->parked_prev_->parked_next_ = w->parked_next_;
    } else if (head_ == w) {
      head_ = w->parked_next_;
    }
    if (w->parked_next_) w->parked_next_->parked_prev_ = w->parked_prev_;
    w->parked_prev_ = w->parked_next_ = nullptr;
    w->parked_in_ = nullptr;
  }

  // The context is going: its threads are joined and nothing it runs will
  // wake these coroutines. Their handlers are destroyed, which hands their
  // frames back to the context for destruction, outside every lock: the
  // frames' destructors may end other waits.
  void shutdown() override {
    std::vector<std::shared_ptr<Waiter>> parked;
    {
      std::lock_guard lock(mutex_);
      shut_down_ = true;
      for (Waiter* w = head_; w; w = w->parked_next_) {
        // Null for a waiter being destroyed: its destructor unlists it.
        if (auto held = w->weak_from_this().lock()) parked.push_back(std::move(held));
      }
    }
    for (auto& w : parked) {
      std::move_only_function<void()> resume;
      {
        std::lock_guard lock(w->mutex_);
        if (w->parked_in_ == this) remove(w.get());
        if (w->reason_ == WakeReason::None) w->reason_ = WakeReason::Aborted;
        resume = std::move(w->resume_);
      }
      resume = nullptr;
    }
  }

 private:
  std::mutex mutex_;
  Waiter* head_ = nullptr;
  bool shut_down_ = false;
};

boost::asio::execution_context::id ParkedCoroutines::id;

Waiter::~Waiter() {
  if (parked_in_) parked_in_->remove(this);
}

// The resumption is posted while the waiter is still listed and its mutex
// held. The context's shut-down takes that mutex for every listed waiter
// before its scheduler goes, so a wake-up from a thread of our own (an HTTP
// transfer thread) either posts to a scheduler that is still alive, which
// then destroys the queued frame with the rest, or finds the wait already
// ended. Posting after the unlock could reach a freed executor, or see the
// handler destroyed on the posting thread together with whatever the frame
// owned (a client whose thread is the poster).
bool Waiter::complete(WakeReason why) {
  std::lock_guard lock(mutex_);
  if (reason_ != WakeReason::None) return false;
  reason_ = why;
  if (resume_) {
    auto resume = std::move(resume_);
    resume_ = nullptr;
    resume();
  }
  if (parked_in_) parked_in_->remove(this);
  return true;
}

void Waiter::unlink() {
  auto owner = owner_.lock();
  if (!owner) return;
  std::lock_guard lock(*owner_mutex_);
  if (linked_) {
    list_->waiters_.erase(pos_);
    linked_ = false;
  }
}

void Waiter::abort() {
  if (!complete(WakeReason::Aborted)) return;
  unlink();
  if (on_abort_) on_abort_();
}

std::shared_ptr<Waiter> WaitList::enqueue(std::weak_ptr<void> owner, std::mutex& mutex,
                                          bool front) {
  auto waiter = std::make_shared<Waiter>();
  waiter->owner_ = std::move(owner);
  waiter->owner_mutex_ = &mutex;
  waiter->list_ = this;
  waiter->pos_ = waiters_.insert(front ? waiters_.begin() : waiters_.end(), waiter);
  waiter->linked_ = true;
  return waiter;
}

bool WaitList::notify_one() {
  while (!waiters_.empty()) {
    auto waiter = std::move(waiters_.front());
    waiters_.pop_front();
    waiter->linked_ = false;
    if (waiter->complete(WakeReason::Notified)) return true;
  }
  return false;
}

void WaitList::notify_all() {
  while (notify_one()) {
  }
}

struct SuspendInitiation {
  std::shared_ptr<Waiter> waiter;

  template <class Handler>
  void operator()(Handler handler, std::mutex& mutex, WakeReason& reason,
                  std::move_only_function<void()>& resume) const {
    auto ex = boost::asio::get_associated_executor(handler);
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      // Weak: the slot lives in the coroutine, which the waiter's handler owns.
      slot.assign([weak = std::weak_ptr<Waiter>(waiter)](boost::asio::cancellation_type) {
        if (auto w = weak.lock()) w->abort();
      });
    }
    auto& context = boost::asio::query(ex, boost::asio::execution::context);
    auto& parked = boost::asio::use_service<ParkedCoroutines>(context);
    std::unique_lock lock(mutex);
    if (reason == WakeReason::None) {
      resume = [ex, h = std::move(handler)]() mutable { boost::asio::post(ex, std::move(h)); };
      parked.add(waiter.get());
      return;
    }
    lock.unlock();
    boost::asio::post(ex, std::move(handler));
  }
};

Task<WakeReason> suspend(std::shared_ptr<Waiter> w) {
  // Named, not a braced temporary: g++ 12 destroys aggregate temporaries of a
  // co_await expression twice.
  SuspendInitiation initiation{w};
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      std::move(initiation), boost::asio::use_awaitable, std::ref(w->mutex_), std::ref(w->reason_),
      std::ref(w->resume_));
  WakeReason why;
  {
    std::lock_guard lock(w->mutex_);
    why = w->reason_;
  }
  if (why == WakeReason::Aborted) {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
  co_return why;
}

Task<bool> park(std::shared_ptr<Waiter> w, const CancellationToken* token,
                const std::function<void()>& pass_on) {
  CancelRegistration registration;
  if (token) {
    registration = token->on_cancel([w] {
      if (w->complete(WakeReason::Cancelled)) w->unlink();
    });
  }
  WakeReason why = co_await suspend(w);
  if (why == WakeReason::Cancelled) co_return false;
  auto state = co_await boost::asio::this_coro::cancellation_state;
  bool abandoned = state.cancelled() != boost::asio::cancellation_type::none;
  if (abandoned || (token && token->is_cancelled())) {
    // Woken together with the cancellation: the wake-up belongs to another waiter.
    if (pass_on) pass_on();
    if (abandoned) throw boost::system::system_error(boost::asio::error::operation_aborted);
    co_return false;
  }
  co_return true;
}

}  // namespace veltrani::rt::detail
