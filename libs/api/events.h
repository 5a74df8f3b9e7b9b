// Application events: change notices that routes and background tasks
// announce and that every connected user interface receives, so that it
// re-reads what it shows. A notice names at most the session concerned.
//
// EventBus keeps the last 512 events for its slowest subscriber; one that
// falls further behind loses the oldest and learns how many on its next
// receive (rt::RecvError::Lagged). Emitting never waits and may happen from
// any thread; with nobody subscribed the event is dropped.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json.h"
#include "platform/rt/broadcast.h"

namespace veltrani::api {

struct AppEvent {
  enum class Kind {
    TurnStarted,
    TurnSettled,
    JobsChanged,
    ActivityChanged,
    ChatsChanged,
    SubscriptionsChanged,
    RecordChanged,
    CompactionChanged,
    SettingsChanged,
    ReviewChanged,
  };
  Kind kind;
  std::string chat_id;  // the session, for the kinds that name one
  bool has_chat = false;
  bool running = false;  // CompactionChanged only

  static AppEvent turn_started(std::string chat) { return {Kind::TurnStarted, std::move(chat), true, false}; }
  static AppEvent turn_settled(std::string chat) { return {Kind::TurnSettled, std::move(chat), true, false}; }
  // A job of no session gives the payload {}.
  static AppEvent jobs_changed(std::optional<std::string> chat) {
    return {Kind::JobsChanged, chat.value_or(""), chat.has_value(), false};
  }
  static AppEvent activity_changed() { return {Kind::ActivityChanged, {}, false}; }
  static AppEvent chats_changed() { return {Kind::ChatsChanged, {}, false}; }
  static AppEvent subscriptions_changed() { return {Kind::SubscriptionsChanged, {}, false}; }
  static AppEvent record_changed(std::string chat) { return {Kind::RecordChanged, std::move(chat), true, false}; }
  static AppEvent compaction_changed(std::string chat, bool running) {
    return {Kind::CompactionChanged, std::move(chat), true, running};
  }
  static AppEvent settings_changed() { return {Kind::SettingsChanged, {}, false}; }
  static AppEvent review_changed() { return {Kind::ReviewChanged, {}, false}; }

  struct Wire {
    std::string_view name;
    core::Json payload;
  };
  // The event name on the stream and its payload object.
  Wire wire() const;

  friend bool operator==(const AppEvent&, const AppEvent&) = default;
};

class EventBus {
 public:
  static constexpr std::size_t kCapacity = 512;

  EventBus() : channel_(kCapacity) {}

  void emit(AppEvent event) { channel_.send(std::move(event)); }
  // Receives every event emitted from now on.
  rt::BroadcastReceiver<AppEvent> subscribe() { return channel_.subscribe(); }

 private:
  rt::Broadcast<AppEvent> channel_;
};

}  // namespace veltrani::api
