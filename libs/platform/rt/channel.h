// Channels between tasks: first in, first out, many senders and receivers.
// Both kinds are copyable handles to one shared channel. After close(),
// sends fail, receivers still drain what is queued and then get nullopt.
// Dropping the last handle closes the channel too, so tasks still waiting
// in recv or send end (nullopt / false) instead of waiting forever on a
// channel nobody can reach. A task that waits while holding a handle of its
// own keeps the channel open: close it, or cancel the wait.
//
// Every wait can be given a CancellationToken (a cancelled token yields
// nullopt/false; check the token to tell it from a close) or raced
// (race.h). A value sent is delivered to exactly one receiver, also when a
// receiver is cancelled or abandoned while it is being woken.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/rt/cancellation.h"
#include "platform/rt/task.h"
#include "platform/rt/waiter.h"

namespace veltrani::rt {

enum class TrySend { Sent, Full, Closed };

namespace detail {

template <class T>
struct ChannelState : std::enable_shared_from_this<ChannelState<T>> {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}

  std::mutex mutex;
  std::deque<T> items;
  const std::size_t capacity;
  bool closed = false;
  std::atomic<std::size_t> handles{1};
  WaitList receivers;
  WaitList senders;

  // With `mutex` held.
  void push(T&& value) {
    items.push_back(std::move(value));
    receivers.notify_one();
  }

  TrySend try_send(T& value) {
    std::lock_guard lock(mutex);
    if (closed) return TrySend::Closed;
    if (items.size() >= capacity) return TrySend::Full;
    push(std::move(value));
    return TrySend::Sent;
  }

  std::optional<T> try_recv() {
    std::lock_guard lock(mutex);
    return take();
  }

  // With `mutex` held.
  std::optional<T> take() {
    if (items.empty()) return std::nullopt;
    std::optional<T> value(std::move(items.front()));
    items.pop_front();
    senders.notify_one();
    // A receiver that took a value out of turn may leave a woken one empty-handed.
    if (!items.empty()) receivers.notify_one();
    return value;
  }

  void close() {
    std::lock_guard lock(mutex);
    closed = true;
    receivers.notify_all();
    senders.notify_all();
  }

  static Task<std::optional<T>> recv(std::shared_ptr<ChannelState> self,
                                     CancellationToken token) {
    const CancellationToken* tok = TokenAccess::get(token);
    auto pass_on = [self] {
      std::lock_guard lock(self->mutex);
      self->receivers.notify_one();
    };
    bool woken = false;
    for (;;) {
      if (tok && tok->is_cancelled()) co_return std::nullopt;
      std::shared_ptr<Waiter> waiter;
      {
        std::lock_guard lock(self->mutex);
        if (auto value = self->take()) co_return value;
        if (self->closed) co_return std::nullopt;
        waiter = self->receivers.enqueue(self, self->mutex, woken);
      }
      if (!co_await park(std::move(waiter), tok, pass_on)) co_return std::nullopt;
      woken = true;
    }
  }

  static Task<bool> send(std::shared_ptr<ChannelState> self, T value,
                         CancellationToken token) {
    const CancellationToken* tok = TokenAccess::get(token);
    auto pass_on = [self] {
      std::lock_guard lock(self->mutex);
      self->senders.notify_one();
    };
    bool woken = false;
    for (;;) {
      if (tok && tok->is_cancelled()) co_return false;
      std::shared_ptr<Waiter> waiter;
      {
        std::lock_guard lock(self->mutex);
        if (self->closed) co_return false;
        if (self->items.size() < self->capacity) {
          self->push(std::move(value));
          co_return true;
        }
        waiter = self->senders.enqueue(self, self->mutex, woken);
      }
      if (!co_await park(std::move(waiter), tok, pass_on)) co_return false;
      woken = true;
    }
  }
};

// One handle of a channel; the last to go closes it. Waits in progress hold
// the state, not a handle, so they never keep a channel open.
template <class T>
class ChannelHandle {
 public:
  explicit ChannelHandle(std::size_t capacity) : state_(std::make_shared<ChannelState<T>>(capacity)) {}
  ChannelHandle(const ChannelHandle& other) : state_(other.state_) {
    if (state_) state_->handles.fetch_add(1, std::memory_order_relaxed);
  }
  ChannelHandle(ChannelHandle&& other) noexcept : state_(std::move(other.state_)) {}
  ChannelHandle& operator=(const ChannelHandle& other) {
    if (this != &other) *this = ChannelHandle(other);
    return *this;
  }
  ChannelHandle& operator=(ChannelHandle&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~ChannelHandle() { release(); }

  const std::shared_ptr<ChannelState<T>>& state() const { return state_; }

 private:
  void release() {
    if (state_ && state_->handles.fetch_sub(1, std::memory_order_acq_rel) == 1) state_->close();
    state_.reset();
  }

  std::shared_ptr<ChannelState<T>> state_;
};

}  // namespace detail

// Room for `capacity` values; a sender waits for room (back-pressure).
template <class T>
class BoundedChannel {
 public:
  explicit BoundedChannel(std::size_t capacity) : handle_(capacity ? capacity : 1) {}

  // Waits for room. False (and the value dropped) when the channel is
  // closed, or `token` is cancelled, before the value got in.
  Task<bool> send(T value) const { return State::send(state(), std::move(value), detail::TokenAccess::none()); }
  Task<bool> send(T value, const CancellationToken& token) const {
    return State::send(state(), std::move(value), token);
  }

  // Never waits; `value` is moved from only when the result is Sent.
  TrySend try_send(T&& value) const { return state()->try_send(value); }

  // The oldest value; nullopt once the channel is closed and drained, or
  // when `token` is cancelled.
  Task<std::optional<T>> recv() const { return State::recv(state(), detail::TokenAccess::none()); }
  Task<std::optional<T>> recv(const CancellationToken& token) const {
    return State::recv(state(), token);
  }
  std::optional<T> try_recv() const { return state()->try_recv(); }

  void close() const { state()->close(); }

 private:
  using State = detail::ChannelState<T>;
  const std::shared_ptr<State>& state() const { return handle_.state(); }
  detail::ChannelHandle<T> handle_;
};

// A channel without a limit: send never waits.
template <class T>
class UnboundedChannel {
 public:
  UnboundedChannel() : handle_(std::numeric_limits<std::size_t>::max()) {}

  // False (and the value dropped) when the channel is closed.
  bool send(T value) const { return state()->try_send(value) == TrySend::Sent; }

  Task<std::optional<T>> recv() const { return State::recv(state(), detail::TokenAccess::none()); }
  Task<std::optional<T>> recv(const CancellationToken& token) const {
    return State::recv(state(), token);
  }
  std::optional<T> try_recv() const { return state()->try_recv(); }

  void close() const { state()->close(); }

 private:
  using State = detail::ChannelState<T>;
  const std::shared_ptr<State>& state() const { return handle_.state(); }
  detail::ChannelHandle<T> handle_;
};

}  // namespace veltrani::rt
