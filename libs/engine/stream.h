// The bounded channel between an engine's turn task and its caller. The
// sending end belongs to the task; when it goes, the stream ends after the
// queued events. When the caller drops the stream, the task's next send
// fails, which is how an engine learns that nobody listens any more. A full
// channel makes the task wait (back-pressure), never drops an event.
#pragma once

#include <cstddef>
#include <optional>
#include <tuple>
#include <utility>

#include "engine/event.h"
#include "platform/rt/cancellation.h"
#include "platform/rt/channel.h"
#include "platform/rt/task.h"

namespace veltrani::engine {

class EventSender {
 public:
  explicit EventSender(rt::BoundedChannel<EngineEvent> channel) : channel_(std::move(channel)) {}
  EventSender(EventSender&& other) noexcept : channel_(std::exchange(other.channel_, std::nullopt)) {}
  EventSender& operator=(EventSender&&) = delete;
  ~EventSender() {
    if (channel_) channel_->close();
  }

  // Waits for room; false when the receiver is gone. Pass a named event
  // (g++ 12 mis-handles a temporary built inside a co_await expression).
  rt::Task<bool> send(EngineEvent event) const { return channel_->send(std::move(event)); }

 private:
  std::optional<rt::BoundedChannel<EngineEvent>> channel_;
};

class EngineEventStream {
 public:
  explicit EngineEventStream(rt::BoundedChannel<EngineEvent> channel) : channel_(std::move(channel)) {}
  EngineEventStream(EngineEventStream&& other) noexcept : channel_(std::exchange(other.channel_, std::nullopt)) {}
  EngineEventStream& operator=(EngineEventStream&&) = delete;
  ~EngineEventStream() {
    if (channel_) channel_->close();
  }

  // The next event; nothing once the engine's task has ended and every
  // queued event was taken (or when `cancel` fires while waiting).
  rt::Task<std::optional<EngineEvent>> next() const { return channel_->recv(); }
  rt::Task<std::optional<EngineEvent>> next(const rt::CancellationToken& cancel) const {
    return channel_->recv(cancel);
  }

 private:
  std::optional<rt::BoundedChannel<EngineEvent>> channel_;
};

namespace event {
// A channel of `capacity` events (256 for provider engines); 0 is a
// programming error.
inline std::pair<EventSender, EngineEventStream> event_channel(std::size_t capacity) {
  rt::BoundedChannel<EngineEvent> channel(capacity);
  // Built in place: g++ 12 reads the moved-from ends' emptied optionals as
  // maybe uninitialized when their destructors are inlined (GCC PR 80635).
  return {std::piecewise_construct, std::forward_as_tuple(channel), std::forward_as_tuple(channel)};
}
}  // namespace event

}  // namespace veltrani::engine
