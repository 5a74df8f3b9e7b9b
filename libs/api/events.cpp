/*
 * Turns an application event into its stream name and JSON payload, taking the name from the kind
 * and the payload from the event's fields.
 */
#include "api/events.h"

namespace veltrani::api {

namespace {

std::string_view wire_name(AppEvent::Kind kind) {
  switch (kind) {
    case AppEvent::Kind::TurnStarted: return "turn-started";
    case AppEvent::Kind::TurnSettled: return "turn-settled";
    case AppEvent::Kind::JobsChanged: return "jobs-changed";
    case AppEvent::Kind::ActivityChanged: return "activity-changed";
    case AppEvent::Kind::ChatsChanged: return "chats-changed";
    case AppEvent::Kind::SubscriptionsChanged: return "subscriptions-changed";
    case AppEvent::Kind::RecordChanged: return "record-changed";
    case AppEvent::Kind::CompactionChanged: return "compaction-changed";
    case AppEvent::Kind::SettingsChanged: return "settings-changed";
    case AppEvent::Kind::ReviewChanged: return "review-changed";
  }
  return "";
}

}  // namespace

AppEvent::Wire AppEvent::wire() const {
  Wire w{wire_name(kind), core::Json::object()};
  // The flag decides, not the text: a jobs change without a session holds an empty chat_id and
  // must give {}, not an empty "chatId".
  if (has_chat) w.payload["chatId"] = chat_id;
  if (kind == Kind::CompactionChanged) w.payload["running"] = running;
  return w;
}

}  // namespace veltrani::api
