#include "api/routes/chat.h"

#include <utility>

#include "api/routes/chats.h"
#include "api/state.h"
#include "api/turns/admission.h"
#include "core/timefmt.h"
#include "core/utf8.h"
#include "platform/rt/blocking.h"

namespace veltrani::api::routes::chat {

namespace {

// A refusal from inside a locked update: the route's own, or the store's.
struct Refusal {
  ApiError error;
  Refusal(ApiError e) : error(std::move(e)) {}                            // NOLINT: implicit by design
  Refusal(store::StoreError e) : error(ApiError::from_store(e)) {}  // NOLINT
};

const core::Json* member(const core::Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const std::string* string_member(const core::Json& object, std::string_view key) {
  const core::Json* value = member(object, key);
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// The body's "input"; absent counts as null.
core::Json input_of(const core::Json& body) {
  const core::Json* input = member(body, "input");
  return input ? *input : core::Json();
}

Reply ok() { return json_response(200, {{"ok", true}}); }

Reply dismiss_sync(AppState& state, const std::string& id, const core::Json& input) {
  if (auto record = api::chats::load_session(state, id); !record) return std::unexpected(std::move(record.error()));
  const std::string* type_text = string_member(input, "type");
  const std::string type = type_text ? *type_text : std::string();
  auto unknown_type = [&] { return ApiError::message(400, "unknown dismissal type " + core::utf8::debug_quoted(type)); };

  if (state.turns.busy(id)) {
    ParkedDismissal parked;
    if (type == "dismiss") {
      const std::string* call_id = string_member(input, "toolCallId");
      if (call_id == nullptr) return std::unexpected(ApiError::message(400, "dismiss.toolCallId is required"));
      const core::Json* answer = member(input, "answer");
      if (answer == nullptr) return std::unexpected(ApiError::message(400, "dismiss.answer is required"));
      const core::Json* dismissed = member(*answer, "dismissed");
      if (dismissed == nullptr || !dismissed->is_boolean() || !dismissed->get<bool>()) {
        return std::unexpected(ApiError::message(400, "the payload must genuinely be a dismissal (dismissed: true)"));
      }
      parked.value = ParkedDismissal::Question{*call_id, *answer};
    } else if (type == "dismiss-problem") {
      const std::string* call_id = string_member(input, "problemCallId");
      if (call_id == nullptr) return std::unexpected(ApiError::message(400, "dismiss.problemCallId is required"));
      parked.value = ParkedDismissal::Problem{*call_id};
    } else {
      return std::unexpected(unknown_type());
    }
    state.turns.park_dismissal(id, std::move(parked));
    return json_response(202, {{"ok", true}, {"parked", true}});
  }

  auto change = [&](store::SessionRecord& record) -> std::expected<void, Refusal> {
    std::expected<std::optional<store::StoredMessage>, core::IoError> built;
    if (type == "dismiss-problem") {
      const std::string* call_id = string_member(input, "problemCallId");
      if (call_id == nullptr) return std::unexpected(ApiError::message(400, "dismiss.problemCallId is required"));
      built = build_problem_dismissal(record, *call_id);
      if (built && !*built) return std::unexpected(ApiError::message(400, "the target is not the active problem"));
    } else if (type == "dismiss") {
      const std::string* call_id = string_member(input, "toolCallId");
      if (call_id == nullptr) return std::unexpected(ApiError::message(400, "dismiss.toolCallId is required"));
      const core::Json* answer = member(input, "answer");
      if (answer == nullptr) return std::unexpected(ApiError::message(400, "dismiss.answer is required"));
      built = build_question_dismissal(record, *call_id, *answer);
      if (built && !*built) {
        return std::unexpected(ApiError::message(
            400, "the target is not a dangling question, or the payload is not a dismissal"));
      }
    } else {
      return std::unexpected(unknown_type());
    }
    if (!built) return std::unexpected(mint_failed(built.error()));
    record.messages.push_back(std::move(**built));
    record.updated_at = core::timefmt::now_iso();
    return {};
  };
  auto updated = state.chats->update(id, change);
  if (!updated) return std::unexpected(std::move(updated.error().error));
  if (!*updated) return std::unexpected(ApiError::unknown_session());
  state.events.emit(AppEvent::record_changed(id));
  return ok();
}

Reply artifact_ui_sync(AppState& state, const std::string& id, const core::Json& input) {
  if (auto record = api::chats::load_session(state, id); !record) return std::unexpected(std::move(record.error()));
  const std::string* message_id = string_member(input, "messageId");
  if (message_id == nullptr) return std::unexpected(ApiError::message(400, "input.messageId is required"));
  const core::Json* inverted = member(input, "inverted");
  if (inverted == nullptr || !inverted->is_boolean()) {
    return std::unexpected(ApiError::message(400, "input.inverted must be a boolean"));
  }
  const bool value = inverted->get<bool>();
  auto change = [&](store::SessionRecord& record) -> std::expected<void, Refusal> {
    store::MarkerMessage* target = nullptr;
    for (auto& message : record.messages) {
      auto* marker = message.marker();
      if (marker != nullptr && marker->id == *message_id) {
        target = marker;
        break;
      }
    }
    const std::string* kind = nullptr;
    if (target && target->custom_type == "subagent-steer" && target->details && target->details->is_object()) {
      kind = string_member(*target->details, "kind");
    }
    if (kind == nullptr || (*kind != "demo" && *kind != "visual")) {
      return std::unexpected(ApiError::message(400, "the target message is not a demo/visual artifact"));
    }
    (*target->details)["inverted"] = value;
    return {};
  };
  auto updated = state.chats->update(id, change);
  if (!updated) return std::unexpected(std::move(updated.error().error));
  if (!*updated) return std::unexpected(ApiError::unknown_session());
  return ok();
}

}  // namespace

rt::Task<Reply> dismiss(Call& call) {
  auto state = call.state;
  std::string id(call.capture("id"));
  auto job = [state, id, input = input_of(call.json)] { return dismiss_sync(*state, id, input); };
  co_return co_await rt::spawn_blocking(std::move(job));
}

rt::Task<Reply> artifact_ui(Call& call) {
  auto state = call.state;
  std::string id(call.capture("id"));
  auto job = [state, id, input = input_of(call.json)] { return artifact_ui_sync(*state, id, input); };
  co_return co_await rt::spawn_blocking(std::move(job));
}

}  // namespace veltrani::api::routes::chat
