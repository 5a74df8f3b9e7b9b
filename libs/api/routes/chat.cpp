/*
 * Handles the four conversation requests: an input that may start a turn, a remark for a running
 * turn, a dismissal, and a flag on an artifact. The input path checks the session, admits a model,
 * waits at the compaction gate, checks again, takes the turn slot, stores under the session lock
 * and only then spawns the turn. The turn slot is shared state, so an exit between registering and
 * handing the slot to the turn must release it. Session reads and writes run through
 * spawn_blocking, away from the task threads. Dismissals are parked while the session is busy and
 * written directly otherwise.
 */
#include "api/routes/chat.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "api/routes/chat_input.h"
#include "api/routes/chats.h"
#include "api/state.h"
#include "api/turns/admission.h"
#include "api/turns/compaction.h"
#include "api/turns/execute.h"
#include "core/timefmt.h"
#include "core/utf8.h"
#include "platform/rt/blocking.h"
#include "platform/rt/runtime.h"

namespace veltrani::api::routes::chat {

namespace {

using api::chat::AttachmentPick;
using api::chat::Prepared;

// A refusal from inside a locked update: the route's own, or the store's.
struct Refusal {
  // Both constructors end in an ApiError, so callers unwrap a refusal the same way whether the
  // route or the store raised it.
  ApiError error;
  Refusal(ApiError e) : error(std::move(e)) {}                            // NOLINT: implicit by design
  Refusal(store::StoreError e) : error(ApiError::from_store(e)) {}  // NOLINT
};

// Returns a pointer into the object, valid only while that JSON value lives unchanged. A
// non-object counts as having no members, so callers need no type check first.
const core::Json* member(const core::Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A member of the wrong type gives null just like a missing one, so callers report both with the
// same message.
const std::string* string_member(const core::Json& object, std::string_view key) {
  const core::Json* value = member(object, key);
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// The body's "input"; absent counts as null.
core::Json input_of(const core::Json& body) {
  // The value is copied, so the result may outlive the request body.
  const core::Json* input = member(body, "input");
  return input ? *input : core::Json();
}

Reply ok() { return json_response(200, {{"ok", true}}); }

// What the locked update of a learner input stored.
struct Stored {
  // Decided again under the lock; the answers from the earlier checks do not carry over.
  bool starts_turn = true;
  bool retry = false;
  // Counts every message added by this update, including those that prepare_input puts ahead of
  // the learner's own.
  std::size_t appended = 0;
  std::vector<AttachmentPick> picks;
  store::SessionRecord saved;  // what was saved: the turn goes on with it
};

// Re-runs the preparation on the locked record and applies its result there. The outer expected
// carries a refusal or store failure, and an empty optional means the store found no such session.
std::expected<std::optional<Stored>, ApiError> store_input(AppState& state, const std::string& id,
                                                           const core::Json& body, const core::Json& input) {
  auto change = [&](store::SessionRecord& record) -> std::expected<Stored, Refusal> {
    auto prepared = api::chat::prepare_input(record, body, input);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    Stored stored;
    // The flags and the message count are taken before the loop below moves the messages out.
    stored.starts_turn = prepared->starts_turn;
    stored.retry = prepared->retry;
    stored.appended = prepared->messages.size();
    // Skipped when a turn starts with nothing to add, as a retry can, so updated_at then keeps its
    // old value.
    if (!prepared->starts_turn || !prepared->messages.empty()) {
      for (auto& message : prepared->messages) record.messages.push_back(std::move(message));
      record.updated_at = core::timefmt::now_iso();
    }
    const core::Json* type = member(input, "type");
    // prepare_input parses the attachments too but keeps the list to itself, so it is parsed again
    // here. This must come before the loop that sets sent, because parse_attachments refuses an
    // attachment already marked as sent.
    auto picks = api::chat::parse_attachments(record, body, type && type->is_string() ? type->get_ref<const std::string&>() : "");
    if (!picks) return std::unexpected(std::move(picks.error()));
    // Marking the picks as sent in the same update as the message means a later input naming the
    // same id is refused as unknown_attachment.
    for (const auto& pick : *picks) {
      for (auto& attachment : record.attachments) {
        if (attachment.id != pick.id) continue;
        attachment.sent = true;
        attachment.import_to_notes = pick.import_to_notes;
        break;
      }
    }
    // Moved only after the loop above has finished reading the picks.
    stored.picks = std::move(*picks);
    return stored;
  };
  // The saved record goes on to the turn rather than into the store's keep:
  // a long session is not copied, and the turn's settlement keeps its own.
  auto updated = state.chats->update_taking(id, change);
  if (!updated) return std::unexpected(std::move(updated.error().error));
  if (!*updated) return std::optional<Stored>();
  // These are references into the update's result, so both moves below take from it without
  // copying the session.
  auto& [stored, record] = **updated;
  stored.saved = std::move(record);
  return std::optional<Stored>(std::move(stored));
}

// Steps up to the slot: whether the input would start a turn, as validated
// against the record now on disk, and the session's settings.
std::expected<bool, ApiError> validate(AppState& state, const std::string& id, const core::Json& body,
                                       const core::Json& input, std::optional<store::SessionModelSettings>* settings) {
  // The record handle is local and is dropped on return, before the caller goes on to any write.
  auto record = api::chats::view_session(state, id);
  if (!record) return std::unexpected(std::move(record.error()));
  auto prepared = api::chat::prepare_input(**record, body, input);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  // Copied out because the record itself must not be held past this function. Callers that no
  // longer need the settings pass null.
  if (settings) *settings = (*record)->settings;
  return prepared->starts_turn;
}

// Nobody awaits the turn: the request is answered as soon as it started.
rt::Task<void> run_detached(std::shared_ptr<AppState> state, std::shared_ptr<TurnStart> start) {
  // The shared pointers are by-value parameters and so live in the coroutine frame, which keeps
  // them valid after the request has been answered.
  co_await execute_turn_supervised(std::move(state), std::move(start));
}

}  // namespace

// Each early return before the locked write leaves the transcript as this request found it. After
// that write the answer is 200, with or without a turn.
rt::Task<Reply> submit(Call& call) {
  auto state = call.state;
  // Moved into shared const storage so that the three blocking jobs read one body instead of
  // copying it. chat_id and posted point into it.
  auto body = std::make_shared<const core::Json>(std::move(call.json));
  const std::string* chat_id = string_member(*body, "chatId");
  if (chat_id == nullptr) co_return std::unexpected(ApiError::message(400, "chatId is required"));
  const core::Json* posted = member(*body, "input");
  // Only a missing member is refused here. An explicit null gets past this line and fails in
  // prepare_input with "input.type is required".
  if (posted == nullptr) co_return std::unexpected(ApiError::message(400, "input is required"));
  const std::string id = *chat_id;
  auto input = std::make_shared<const core::Json>(*posted);

  // Only the settings are held past the check: a reader holding the record
  // would make the locked write below copy it.
  auto first = [state, id, body, input] {
    using Read = std::expected<std::optional<store::SessionModelSettings>, ApiError>;
    // The settings may be empty for a valid session, so the result has three outcomes: an error,
    // no settings, or settings. The test after the await looks only for the error.
    std::optional<store::SessionModelSettings> settings;
    auto valid = validate(*state, id, *body, *input, &settings);
    return valid ? Read(std::move(settings)) : Read(std::unexpect, std::move(valid.error()));
  };
  auto settings = co_await rt::spawn_blocking(std::move(first));
  if (!settings) co_return std::unexpected(std::move(settings.error()));

  // Admission comes before the slot and the write, so a refused model leaves nothing stored and no
  // slot to release.
  auto admitted = admit_strong(*state, *settings, EnginePurpose::Conversation);
  if (!admitted) co_return std::unexpected(std::move(admitted.error()));
  // Shared because the gate takes it now and the turn start copies from it later.
  auto prepared = std::make_shared<const PreparedConversation>(std::move(*admitted));
  co_await compaction_gate(state, id, prepared);

  // The record may have changed while the gate was awaited, so the input is checked afresh. Null
  // is passed because the model has already been admitted with the settings from the first read.
  auto second = [state, id, body, input] { return validate(*state, id, *body, *input, nullptr); };
  auto starts_turn = co_await rt::spawn_blocking(std::move(second));
  if (!starts_turn) co_return std::unexpected(std::move(starts_turn.error()));

  std::shared_ptr<TurnHandle> handle;
  // The slot is claimed before storing, so a 409 here means that the input was not recorded and
  // the client may send it again. An input that starts no turn needs no slot and can be stored
  // while a turn runs.
  if (*starts_turn) {
    handle = state->turns.try_register(id);
    if (!handle) {
      co_return std::unexpected(
          ApiError::coded(409, "turn_in_flight", "a turn is already running for this session"));
    }
  }

  // The jobs capture shared pointers and a copy of the id, so nothing they use depends on the
  // Call.
  auto locked = [state, id, body, input] { return store_input(*state, id, *body, *input); };
  auto stored = co_await rt::spawn_blocking(std::move(locked));
  // The two tests separate a refusal from a session that was not found. Either way the slot must
  // be given back first, or later inputs would meet turn_in_flight with no turn running.
  if (!stored || !*stored) {
    if (handle) state->turns.unregister(id, *handle);
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    co_return std::unexpected(ApiError::unknown_session());
  }
  // Shared with the blocking job that queues the imports.
  auto kept = std::make_shared<Stored>(std::move(**stored));
  Stored& done = *kept;
  // The locked check can overrule the earlier one, so a slot may be held here for a turn that will
  // not start. No turn follows, so the changed record is announced from here.
  if (!done.starts_turn) {
    if (handle) state->turns.unregister(id, *handle);
    state->events.emit(AppEvent::record_changed(id));
    co_return json_response(200, {{"ok", true}, {"turnStarted", false}});
  }
  // The reverse case: the check saw no turn but the locked update did. With two open questions
  // answered at once, each check still sees the other one pending, and the answer stored second
  // finds none left and needs a slot now.
  if (!handle) handle = state->turns.try_register(id);
  if (!handle) {
    // Stored, but another turn took the slot meanwhile: the input waits in
    // the transcript for that turn's successor; sending it again would
    // store it twice.
    co_return json_response(200, {{"ok", true}, {"turnStarted", false}});
  }

  // Stays an empty array when no pick asks for an import, and the answer then has no "imports"
  // member.
  core::Json imports = core::Json::array();
  if (std::ranges::any_of(done.picks, &AttachmentPick::import_to_notes)) {
    // Queuing lists the picked attachments, walking a folder: off the task
    // threads, as every store call.
    auto queue = [state, kept] { return state->follow_ups->queue_imports(kept->saved, kept->picks); };
    imports = co_await rt::spawn_blocking(std::move(queue));
  }
  // Must come before the record is moved into the turn start below, as must the import job above,
  // which reads the same record.
  state->follow_ups->schedule_subject(done.saved);
  auto start = std::make_shared<TurnStart>();
  // Copied, since the shared value is const.
  start->prepared = *prepared;
  start->record = std::move(done.saved);
  // From here the slot travels with the turn, so this function no longer releases it.
  start->handle = std::move(handle);
  start->retry = done.retry;
  start->appended = done.appended;
  // Spawned on the executor and not awaited, so the reply below does not wait for the model.
  rt::spawn(state->executor, run_detached(state, std::move(start)));

  core::Json answer = {{"ok", true}};
  if (imports.is_array() && !imports.empty()) answer["imports"] = std::move(imports);
  co_return json_response(200, answer);
}

// Checks that the session exists, then the payload, then hands the remark to the running turn.
// Nothing is written to the session here.
rt::Task<Reply> steer(Call& call) {
  auto state = call.state;
  std::string id(call.capture("id"));
  auto check = [state, id] { return api::chats::check_session(*state, id); };
  auto known = co_await rt::spawn_blocking(std::move(check));
  if (!known) co_return std::unexpected(std::move(known.error()));

  // A local copy that must outlive the string pointers taken from it below.
  core::Json input = input_of(call.json);
  const std::string* type = string_member(input, "type");
  if (type == nullptr || *type != "steer") co_return std::unexpected(ApiError::message(400, "input.type must be \"steer\""));
  const std::string* steer_id = string_member(input, "id");
  // Trimmed before the test, so an id of spaces only is refused like a missing one.
  std::string marker_id = steer_id ? std::string(core::utf8::trim(*steer_id)) : std::string();
  if (marker_id.empty()) co_return std::unexpected(ApiError::message(400, "steer.id is required (client-minted)"));
  const std::string* text = string_member(input, "text");
  std::string content = text ? std::string(core::utf8::trim(*text)) : std::string();
  if (content.empty()) co_return std::unexpected(ApiError::message(400, "steer.text must be non-empty"));

  store::MarkerMessage marker;
  marker.id = std::move(marker_id);
  marker.custom_type = "learner-steer";
  marker.content = std::move(content);
  marker.display = true;
  marker.timestamp = core::timefmt::now_iso();
  // False is answered as not_running. A client can then send the remark as an ordinary input
  // instead.
  if (!state->wake->hand_learner_steer(id, std::move(marker))) {
    co_return std::unexpected(ApiError::coded(409, "not_running", "no turn is running for this session"));
  }
  co_return ok();
}

namespace {

// Runs on a blocking thread. While a turn is busy the dismissal is only checked for shape and
// parked; otherwise the message is built from the record and appended under the store's update.
Reply dismiss_sync(AppState& state, const std::string& id, const core::Json& input) {
  if (auto known = api::chats::check_session(state, id); !known) return std::unexpected(std::move(known.error()));
  const std::string* type_text = string_member(input, "type");
  // A missing type becomes empty text and falls through to the unknown-type refusal in both
  // branches.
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
      // Only the boolean true passes: {"dismissed": "true"} and {"dismissed": 1} are both refused.
      // The target call is not looked up here.
      if (dismissed == nullptr || !dismissed->is_boolean() || !dismissed->get<bool>()) {
        return std::unexpected(ApiError::message(400, "the payload must genuinely be a dismissal (dismissed: true)"));
      }
      // The id and answer are copied because the parked value outlives this request's input.
      parked.value = ParkedDismissal::Question{*call_id, *answer};
    } else if (type == "dismiss-problem") {
      const std::string* call_id = string_member(input, "problemCallId");
      if (call_id == nullptr) return std::unexpected(ApiError::message(400, "dismiss.problemCallId is required"));
      parked.value = ParkedDismissal::Problem{*call_id};
    } else {
      return std::unexpected(unknown_type());
    }
    // Answered with 202 instead of 200, because the record has not been changed yet.
    state.turns.park_dismissal(id, std::move(parked));
    return json_response(202, {{"ok", true}, {"parked", true}});
  }

  // Both builders have three outcomes: an error when the message could not be made, an empty
  // optional when the target does not fit the record, or the message to append.
  auto change = [&](store::SessionRecord& record) -> std::expected<void, Refusal> {
    std::expected<std::optional<store::StoredMessage>, core::IoError> built;
    if (type == "dismiss-problem") {
      const std::string* call_id = string_member(input, "problemCallId");
      if (call_id == nullptr) return std::unexpected(ApiError::message(400, "dismiss.problemCallId is required"));
      built = build_problem_dismissal(record, *call_id);
      // Tests the inner optional only if building succeeded, so that an error is left for the
      // shared check further down.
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
    // Both layers have been checked by now: the error just above, the empty optional in each
    // branch.
    record.messages.push_back(std::move(**built));
    record.updated_at = core::timefmt::now_iso();
    return {};
  };
  auto updated = state.chats->update(id, change);
  if (!updated) return std::unexpected(std::move(updated.error().error));
  if (!*updated) return std::unexpected(ApiError::unknown_session());
  // Sent only after the update succeeded, so listeners are not told of a change that was refused.
  state.events.emit(AppEvent::record_changed(id));
  return ok();
}

// Sets one flag inside an existing marker. The message order and updated_at stay as they are, and
// no event is emitted.
Reply artifact_ui_sync(AppState& state, const std::string& id, const core::Json& input) {
  if (auto known = api::chats::check_session(state, id); !known) return std::unexpected(std::move(known.error()));
  const std::string* message_id = string_member(input, "messageId");
  if (message_id == nullptr) return std::unexpected(ApiError::message(400, "input.messageId is required"));
  const core::Json* inverted = member(input, "inverted");
  if (inverted == nullptr || !inverted->is_boolean()) {
    return std::unexpected(ApiError::message(400, "input.inverted must be a boolean"));
  }
  const bool value = inverted->get<bool>();
  auto change = [&](store::SessionRecord& record) -> std::expected<void, Refusal> {
    // Points into the record being updated, so the write through it changes the record itself.
    store::MarkerMessage* target = nullptr;
    for (auto& message : record.messages) {
      auto* marker = message.marker();
      if (marker != nullptr && marker->id == *message_id) {
        target = marker;
        break;
      }
    }
    const std::string* kind = nullptr;
    // Each test guards the next: a marker of another type, or one without an object in details,
    // leaves kind null and ends in the refusal below.
    if (target && target->custom_type == "subagent-steer" && target->details && target->details->is_object()) {
      kind = string_member(*target->details, "kind");
    }
    // Only these two kinds accept the flag, so the id of any other marker is answered with 400 and
    // not altered.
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
  // The job owns its copies of the id and input, so it reads nothing from the Call while on the
  // blocking thread.
  auto job = [state, id, input = input_of(call.json)] { return dismiss_sync(*state, id, input); };
  co_return co_await rt::spawn_blocking(std::move(job));
}

rt::Task<Reply> artifact_ui(Call& call) {
  auto state = call.state;
  std::string id(call.capture("id"));
  // Same ownership as in dismiss: everything the blocking job touches is captured by value.
  auto job = [state, id, input = input_of(call.json)] { return artifact_ui_sync(*state, id, input); };
  co_return co_await rt::spawn_blocking(std::move(job));
}

}  // namespace veltrani::api::routes::chat
