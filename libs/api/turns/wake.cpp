/*
 * Answers the wake pipeline's questions from the stored sessions and the turn registry, and takes
 * a wake through a fixed series of stages that can each end it. The early stages hold nothing, so
 * they simply return an outcome. Once the session's turn slot is claimed, each way out must also
 * release it, either by hand or through the turn's supervisor. The record is read twice, before
 * admission and again under the slot, and the turn runs on the second copy. Record loads and the
 * consent check inside a wake run as blocking work, off the coroutine.
 */
#include "api/turns/wake.h"

#include <chrono>
#include <optional>
#include <utility>

#include "agents/slots.h"
#include "api/state.h"
#include "api/turns/admission.h"
#include "api/turns/compaction.h"
#include "api/turns/execute.h"
#include "core/json.h"
#include "logging/log.h"
#include "platform/rt/blocking.h"
#include "store/session/scans.h"

namespace veltrani::api {

namespace {

constexpr std::string_view kTiming = "veltrani::timing";

// The record, shared read-only with the store's other readers, or none
// when it is missing, too new or unreadable.
std::shared_ptr<const store::SessionRecord> load_record(const AppState& state, std::string_view session) {
  auto loaded = state.chats->load(session);
  // The cause of the failure is dropped here, so a missing chat and an unreadable one both end a
  // wake as "chat not found".
  if (!loaded) return nullptr;
  return std::move(*loaded).shared();
}

WakeOutcome rejected(std::string_view reason) { return WakeOutcome{WakeOutcome::Rejected{std::string(reason)}}; }

// The whole error body becomes the reason, so its code can still be found in the text. The fixed
// sentence stands in when the body cannot be written as JSON.
std::string envelope_text(const ApiError& error) {
  auto text = core::dump_compact(error.body);
  return text ? std::move(*text) : std::string("models could not be admitted");
}

// The arguments are taken by value because the coroutine suspends many times and its frame must
// own them.
rt::Task<WakeOutcome> run_wake(std::shared_ptr<AppState> state, std::string session,
                               std::vector<store::MarkerMessage> markers) {
  // Captures copies and is passed on without a move, since it runs a second time after compaction.
  auto load = [state, session] { return load_record(*state, session); };
  auto record = co_await rt::spawn_blocking(load);
  if (!record) co_return rejected(kWakeChatNotFound);
  auto ask = [state, session] {
    ApiConsentGate gate;
    gate.arm(state);
    return gate.background_allowed(session);
  };
  const bool allowed = co_await rt::spawn_blocking(std::move(ask));
  if (!allowed) co_return WakeOutcome{WakeOutcome::ConsentRefused{}};

  const auto started = std::chrono::steady_clock::now();
  auto admitted = admit_strong(*state, record->settings, EnginePurpose::Background);
  if (!admitted) co_return rejected(envelope_text(admitted.error()));
  auto prepared = std::make_shared<const PreparedConversation>(std::move(*admitted));
  // This runs before the slot is claimed, so a session that is already busy is reported as a
  // conflict only after admission and compaction.
  co_await compaction_gate(state, session, prepared);
  const auto admit_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  logging::debug(kTiming, "wake.admitted", {{"chat", session}, {"admit_ms", admit_ms}});

  auto handle = state->turns.try_register(session);
  if (!handle) co_return WakeOutcome{WakeOutcome::Conflict{}};
  // Compaction may have rewritten it.
  auto fresh = co_await rt::spawn_blocking(load);
  // The supervisor has not been given the handle yet, so this path settles and unregisters it
  // itself. Without that the session would stay busy.
  if (!fresh) {
    // A stream that found the slot is told it is over.
    handle->push_settled("done", core::Json::object());
    handle->mark_finished();
    state->turns.unregister(session, *handle);
    co_return rejected(kWakeChatNotFound);
  }
  // Queued only now that the slot is held and the chat is known to exist, so a conflict or a
  // vanished chat adds no second copy of a marker.
  for (auto& marker : markers) state->wake->enqueue(session, std::move(marker));

  auto start = std::make_shared<TurnStart>();
  start->prepared = *prepared;
  start->record = std::move(*fresh);
  start->handle = std::move(handle);
  auto outcome = co_await execute_turn_supervised(state, start);
  if (!outcome) co_return rejected(kWakeCrashed);
  co_return WakeOutcome{WakeOutcome::Ran{std::move(outcome->steers_taken)}};
}

}  // namespace

void LateBound::arm(const std::shared_ptr<AppState>& state) {
  std::lock_guard lock(mu_);
  // A separate flag is needed because an expired weak pointer looks like one that was never set. A
  // second call changes nothing even after the first state is gone.
  if (armed_) return;
  armed_ = true;
  state_ = state;
}

std::shared_ptr<AppState> LateBound::get() const {
  std::lock_guard lock(mu_);
  return state_.lock();
}

bool ApiChatProbe::chat_exists(std::string_view session) const {
  auto state = bound_.get();
  return state && state->chats->exists(session);
}

bool ApiChatProbe::turn_in_flight(std::string_view session) const {
  auto state = bound_.get();
  return state && state->turns.busy(session);
}

bool ApiChatProbe::is_idle(std::string_view session) const {
  auto state = bound_.get();
  // The registry is asked first, which spares a busy session the load of its record.
  if (!state || state->turns.busy(session)) return false;
  auto record = load_record(*state, session);
  if (!record) return false;
  return !store::scans::pending_question(*record) && !store::scans::ends_in_dismissal(*record);
}

bool ApiChatProbe::marker_delivered(std::string_view session, std::string_view marker_id) const {
  auto state = bound_.get();
  if (!state) return false;
  auto record = load_record(*state, session);
  return record && record->has_message_id(marker_id);
}

bool ApiConsentGate::background_allowed(std::string_view session) const {
  auto state = bound_.get();
  if (!state) return false;
  // The settings alone: a long session is not parsed for them.
  std::optional<store::SessionModelSettings> own;
  // When the settings cannot be read, own stays empty and the choice falls to the configured
  // models.
  if (auto settings = state->chats->settings_of(session)) own = std::move(*settings);
  auto model = agents::slots::resolve_conversation(state->resolved_settings(), own);
  // With no model resolved the answer is yes, and the wake's admission then refuses with the
  // precise reason.
  if (!model || model->model.provider != "chatgpt-subscription") return true;
  if (!state->chatgpt) return false;
  // An expired access token still counts: the wake's admission renews it.
  const auto status = state->chatgpt->status();
  return status.signed_in() && status.background_consent;
}

rt::Task<WakeOutcome> ApiWakeExecutor::wake(std::string session, std::vector<store::MarkerMessage> markers) {
  auto state = bound_.get();
  if (!state) co_return rejected(kWakeShuttingDown);
  // The state moves into the wake, which keeps it alive until the turn has ended.
  auto woken = run_wake(std::move(state), std::move(session), std::move(markers));
  co_return co_await std::move(woken);
}

}  // namespace veltrani::api
