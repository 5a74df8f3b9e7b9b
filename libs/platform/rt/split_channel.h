// Channels with a sending and a receiving side that know of each other:
//
// - `split_channel(capacity)`: many senders (copies), one receiver. When
//   the receiver goes, the channel closes, what was queued is dropped at
//   once, and every send fails; when the last sender goes, the receiver
//   drains what is queued and then gets nothing. A task on either side
//   learns that the other has gone.
// - `oneshot<T>()`: one value, once. A sender dropped without sending is a
//   receiver's nothing; a receiver dropped first makes the send fail.
//
// Receiving waits may be given a CancellationToken or raced (race.h), as
// every wait of rt.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "platform/rt/cancellation.h"
#include "platform/rt/channel.h"
#include "platform/rt/task.h"

namespace veltrani::rt {

namespace detail {
template <class T>
struct SplitState {
  explicit SplitState(std::size_t capacity) : channel(capacity) {}
  BoundedChannel<T> channel;
  std::atomic<std::size_t> senders{1};
};
}  // namespace detail

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::SplitState<T>> state) : state_(std::move(state)) {}
  Sender(const Sender& o) : state_(o.state_) {
    if (state_) state_->senders.fetch_add(1, std::memory_order_relaxed);
  }
  Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~Sender() { release(); }

  // Waits for room; false (the value dropped) once the receiver is gone.
  // Pass a named value (g++ 12 and temporaries in co_await, task.h).
  Task<bool> send(T value) const { return state_->channel.send(std::move(value)); }
  TrySend try_send(T&& value) const { return state_->channel.try_send(std::move(value)); }

 private:
  void release() {
    if (state_ && state_->senders.fetch_sub(1, std::memory_order_acq_rel) == 1) state_->channel.close();
    state_.reset();
  }
  std::shared_ptr<detail::SplitState<T>> state_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::SplitState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  // The oldest value; nothing once every sender is gone and the queue is
  // drained, or when `token` fires.
  Task<std::optional<T>> recv() const { return state_->channel.recv(); }
  Task<std::optional<T>> recv(const CancellationToken& token) const { return state_->channel.recv(token); }
  std::optional<T> try_recv() const { return state_->channel.try_recv(); }

 private:
  void release() {
    if (!state_) return;
    state_->channel.close();
    // Queued values go now, not with the last sender.
    while (state_->channel.try_recv()) {
    }
    state_.reset();
  }
  std::shared_ptr<detail::SplitState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> split_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::SplitState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

template <class T>
class OneShotSender {
 public:
  explicit OneShotSender(std::shared_ptr<BoundedChannel<T>> ch) : ch_(std::move(ch)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& o) noexcept {
    if (this != &o) {
      release();
      ch_ = std::move(o.ch_);
    }
    return *this;
  }
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;
  ~OneShotSender() { release(); }

  // False when the receiver is gone (or a value was sent already).
  bool send(T value) {
    if (!ch_) return false;
    bool sent = ch_->try_send(std::move(value)) == TrySend::Sent;
    release();
    return sent;
  }

 private:
  void release() {
    if (ch_) ch_->close();
    ch_.reset();
  }
  std::shared_ptr<BoundedChannel<T>> ch_;
};

template <class T>
class OneShotReceiver {
 public:
  explicit OneShotReceiver(std::shared_ptr<BoundedChannel<T>> ch) : ch_(std::move(ch)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&&) noexcept = default;
  OneShotReceiver(const OneShotReceiver&) = delete;
  OneShotReceiver& operator=(const OneShotReceiver&) = delete;
  ~OneShotReceiver() {
    if (ch_) {
      ch_->close();
      while (ch_->try_recv()) {
      }
    }
  }

  // The value; nothing when the sender went without one, or `token` fired.
  Task<std::optional<T>> recv() const { return ch_->recv(); }
  Task<std::optional<T>> recv(const CancellationToken& token) const { return ch_->recv(token); }
  // The value if it has come; nothing (at once) otherwise.
  std::optional<T> try_recv() const { return ch_->try_recv(); }

 private:
  std::shared_ptr<BoundedChannel<T>> ch_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
  auto ch = std::make_shared<BoundedChannel<T>>(1);
  return {OneShotSender<T>(ch), OneShotReceiver<T>(ch)};
}

}  // namespace veltrani::rt
