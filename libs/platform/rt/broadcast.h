// Broadcast: every receiver gets every value sent after it subscribed, in
// order. The channel keeps the last `capacity` values; a receiver that falls
// further behind is told how many it missed (RecvError::Lagged with the
// count) and then continues with the oldest value still kept. Senders never
// wait. Values are copied to each receiver, so T should be cheap to copy
// (share big payloads through a shared_ptr).
//
// Broadcast is the sending side (share it by reference or shared_ptr);
// destroying it closes the channel: receivers get what is left, then
// RecvError::Closed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/rt/cancellation.h"
#include "platform/rt/task.h"
#include "platform/rt/waiter.h"

namespace veltrani::rt {

struct RecvError {
  enum Kind { Lagged, Closed, Cancelled };
  Kind kind;
  // With Lagged: how many values this receiver missed.
  std::uint64_t missed = 0;

  friend bool operator==(const RecvError&, const RecvError&) = default;
};

namespace detail {

template <class T>
struct BroadcastState : std::enable_shared_from_this<BroadcastState<T>> {
  explicit BroadcastState(std::size_t cap) : capacity(cap) {}

  std::mutex mutex;
  std::deque<T> kept;          // the last `capacity` values
  std::uint64_t first_seq = 0;  // sequence number of kept.front()
  const std::size_t capacity;
  std::size_t receivers = 0;
  bool closed = false;
  WaitList waiters;

  std::uint64_t end_seq() const { return first_seq + kept.size(); }

  // With `mutex` held: the value at `*next`, or why not; nullopt when the
  // receiver is up to date.
  std::optional<std::expected<T, RecvError>> take(std::uint64_t* next) {
    if (*next < first_seq) {
      std::uint64_t missed = first_seq - *next;
      *next = first_seq;
      return std::unexpected(RecvError{RecvError::Lagged, missed});
    }
    if (*next < end_seq()) return kept[(*next)++ - first_seq];
    if (closed) return std::unexpected(RecvError{RecvError::Closed});
    return std::nullopt;
  }

  static Task<std::expected<T, RecvError>> recv(std::shared_ptr<BroadcastState> self,
                                                std::uint64_t* next,
                                                CancellationToken token) {
    const CancellationToken* tok = TokenAccess::get(token);
    // Every send wakes every receiver, so a declined wake-up needs no passing on.
    const std::function<void()> pass_on;
    for (;;) {
      if (tok && tok->is_cancelled()) co_return std::unexpected(RecvError{RecvError::Cancelled});
      std::shared_ptr<Waiter> waiter;
      {
        std::lock_guard lock(self->mutex);
        if (auto result = self->take(next)) co_return std::move(*result);
        waiter = self->waiters.enqueue(self, self->mutex);
      }
      if (!co_await park(std::move(waiter), tok, pass_on)) {
        co_return std::unexpected(RecvError{RecvError::Cancelled});
      }
    }
  }
};

}  // namespace detail

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : state_(std::move(other.state_)), next_(other.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
      next_ = other.next_;
    }
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() { release(); }

  // The next value, or Lagged/Closed; Cancelled once `token` is. One recv
  // at a time per receiver; the receiver must outlive the awaited recv.
  Task<std::expected<T, RecvError>> recv() { return State::recv(state_, &next_, detail::TokenAccess::none()); }
  Task<std::expected<T, RecvError>> recv(const CancellationToken& token) {
    return State::recv(state_, &next_, token);
  }

 private:
  using State = detail::BroadcastState<T>;
  template <class U>
  friend class Broadcast;

  BroadcastReceiver(std::shared_ptr<State> state, std::uint64_t next)
      : state_(std::move(state)), next_(next) {}

  void release() {
    auto state = std::move(state_);
    if (!state) return;
    std::lock_guard lock(state->mutex);
    --state->receivers;
  }

  std::shared_ptr<State> state_;
  std::uint64_t next_ = 0;
};

template <class T>
class Broadcast {
 public:
  explicit Broadcast(std::size_t capacity)
      : state_(std::make_shared<State>(capacity ? capacity : 1)) {}
  Broadcast(const Broadcast&) = delete;
  Broadcast& operator=(const Broadcast&) = delete;
  ~Broadcast() { close(); }

  // Keeps `value` for the receivers; returns how many there are (0: nobody
  // listens, the value is dropped). Nothing is kept after close().
  std::size_t send(T value) {
    std::lock_guard lock(state_->mutex);
    if (state_->closed || state_->receivers == 0) return 0;
    state_->kept.push_back(std::move(value));
    if (state_->kept.size() > state_->capacity) {
      state_->kept.pop_front();
      ++state_->first_seq;
    }
    state_->waiters.notify_all();
    return state_->receivers;
  }

  // A receiver of every value sent from now on.
  BroadcastReceiver<T> subscribe() {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    return BroadcastReceiver<T>(state_, state_->end_seq());
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

  void close() {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    state_->waiters.notify_all();
  }

 private:
  using State = detail::BroadcastState<T>;
  std::shared_ptr<State> state_;
};

}  // namespace veltrani::rt
