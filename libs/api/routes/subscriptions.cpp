/*
 * Reports and changes two sign-ins, ChatGPT and Claude, and turns a minted browser action into a
 * redirect. A POST enters through op, which turns away remote sign-in starts, passes ChatGPT work
 * to chatgpt_op and handles Claude itself. "login" and "retry" only spawn a task and answer at
 * once; the task holds the AppState weakly and reports its end by an event, after which the screen
 * reads the status again. A ChatGPT address goes from the manager's hand-off into the AppState,
 * shows up in the status and in "open", and is used up by browser.
 */
#include "api/routes/subscriptions.h"

#include <variant>

#include "api/connect_claude.h"
#include "api/state.h"
#include "core/utf8.h"
#include "logging/log.h"
#include "platform/rt/blocking.h"
#include "platform/rt/runtime.h"
#include "providers/chatgpt/public_errors.h"

namespace veltrani::api::routes {

namespace {

using core::Json;
namespace chatgpt = providers::chatgpt;

constexpr std::string_view kLog = "subscriptions";

// A field's text; missing or not a string reads as "".
std::string text_field(const Json& body, std::string_view name) {
  // The body may be any JSON value, so its kind is checked before the lookup: a body of [] gives
  // an empty provider, which op answers with 400.
  if (!body.is_object()) return {};
  auto it = body.find(name);
  if (it == body.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// The event carries no details; the screen learns what changed from its next GET. Call it after
// the change is made, or that GET may still read the old state.
void announce(AppState& state) { state.events.emit(AppEvent::subscriptions_changed()); }

Json ok() { return Json{{"ok", true}}; }

Json notice_or_null(const std::optional<std::string>& notice) { return notice ? Json(*notice) : Json(nullptr); }

// The wording for users. Logs take code_name instead, and the status carries both.
std::string user_text(chatgpt::PublicErrorCode code) { return chatgpt::engine::public_provider_error(code).message(); }

// Tells every session's waiting markers that background use is now allowed
// or refused: allowed releases the ones parked for lack of it.
rt::Task<void> background_use_changed(std::shared_ptr<AppState> state, bool allowed) {
  // Without a wake object there is nobody to tell, which is not an error.
  if (!state->wake) co_return;
  // The lambda owns a shared_ptr, so the AppState outlives the listing even though it runs on a
  // blocking thread.
  auto list = [state] { return state->chats->list_ids(); };
  auto ids = co_await rt::spawn_blocking(std::move(list));
  // A failed listing ends the task here, and no session is told.
  if (!ids) co_return;
  for (const auto& id : *ids) state->wake->on_consent_changed(id, allowed);
}

// The sign-in task of "login" and "retry".
rt::Task<void> chatgpt_sign_in(std::weak_ptr<AppState> weak, std::shared_ptr<chatgpt::CredentialManager> manager) {
  // The callback holds the AppState weakly, so a sign-in waiting for the browser does not keep a
  // stopped core alive. The announcement follows the minting, so the GET it causes finds the new
  // action.
  chatgpt::HandOff hand_off = [weak](const std::string& address) -> std::expected<void, std::string> {
    if (auto state = weak.lock()) {
      (void)state->mint_browser_action("chatgpt", address);
      announce(*state);
    }
    return {};
  };
  auto connecting = manager->connect(std::move(hand_off));
  const chatgpt::MaybeError outcome = co_await std::move(connecting);
  // A MaybeError that is set is the failure; an empty one means the sign-in went through.
  if (outcome) {
    logging::info(kLog, "ChatGPT sign-in did not complete", {{"code", std::string(chatgpt::code_name(*outcome))}});
  }
  // Locked only now, after the long wait; if the core has gone there is nothing left to update.
  auto state = weak.lock();
  if (!state) co_return;
  // Results that came while the account was signed out were parked: a
  // sign-in that allows background use again releases them, as consent
  // given does.
  if (!outcome) {
    // The status is read afresh, because a completed sign-in does not by itself say that
    // background use is allowed.
    const chatgpt::StatusSnapshot now = manager->status();
    if (now.signed_in() && now.background_consent) {
      auto releasing = background_use_changed(state, true);
      co_await std::move(releasing);
    }
  }
  // Sent after a failure too, so the screen also picks up an error or the end of the pending
  // state.
  announce(*state);
}

}  // namespace

namespace subscriptions {

Json chatgpt_status_json(AppState& state) {
  // This shape differs from the one below: lastError is plain text here and an object with code
  // and message there, and browserAction and revocationWarning are absent.
  if (!state.chatgpt) {
    return Json{{"id", "chatgpt"},       {"available", false}, {"connected", false},        {"pending", false},
                {"backgroundConsent", false}, {"account", nullptr}, {"lastError", "not configured"}};
  }
  const chatgpt::StatusSnapshot s = state.chatgpt->status();
  Json account = nullptr;
  bool connected = false;
  // Only the entry whose id equals account_id is shown. With no account_id, or no match, account
  // stays null and connected false. An entry that needs a reconnect is still shown by its label,
  // but connected is false.
  for (const auto& entry : s.accounts) {
    if (s.account_id && entry.id == *s.account_id) {
      account = Json{{"display", entry.label}, {"planEnabled", entry.plan_enabled}};
      connected = !entry.needs_reconnect;
      break;
    }
  }
  auto action = state.latest_browser_action("chatgpt");
  Json out = Json::object();
  out["id"] = "chatgpt";
  out["available"] = s.available;
  out["connected"] = connected;
  out["pending"] = s.pending;
  out["backgroundConsent"] = s.background_consent;
  out["account"] = std::move(account);
  out["browserAction"] = action ? Json(*action) : Json(nullptr);
  out["lastError"] = s.last_error ? Json{{"code", std::string(chatgpt::code_name(*s.last_error))},
                                         {"message", user_text(*s.last_error)}}
                                  : Json(nullptr);
  out["revocationWarning"] = notice_or_null(s.revocation_warning);
  return out;
}

// The arguments are taken by value because the coroutine still uses them after it suspends. The
// check for remote callers is made in op, before this is called, and is not repeated here.
rt::Task<std::expected<Json, ApiError>> chatgpt_op(std::shared_ptr<AppState> state, std::string op, Json body) {
  using Fail = std::unexpected<ApiError>;
  auto manager = state->chatgpt;
  if (!manager) co_return Fail(ApiError::message(400, "the ChatGPT connection is not configured"));
  // Hands out the action of a sign-in already under way; it starts nothing.
  if (op == "open") {
    auto action = state->latest_browser_action("chatgpt");
    if (!action) co_return Fail(ApiError::coded(409, "not_pending", "no browser step is pending"));
    co_return Json{{"ok", true}, {"browserAction", *action}};
  }
  if (op == "login" || op == "retry") {
    // The shared_ptr to the state becomes a weak one in the task's parameter, while the manager is
    // shared and so lives until the sign-in ends.
    rt::spawn(state->executor, chatgpt_sign_in(state, manager));
    announce(*state);
    co_return Json{{"ok", true}, {"pending", true}};
  }
  if (op == "cancel") {
    manager->cancel_signin();
    announce(*state);
    co_return ok();
  }
  if (op == "logout" || op == "disconnect") {
    // The two operations differ only in this flag, true for "disconnect". A sign-out that succeeds
    // may still bring a notice, sent on as "warning"; one that fails returns before anything is
    // announced.
    auto leaving = manager->sign_out(op == "disconnect");
    auto left = co_await std::move(leaving);
    if (!left) co_return Fail(ApiError::message(502, user_text(left.error())));
    announce(*state);
    co_return Json{{"ok", true}, {"warning", notice_or_null(*left)}};
  }
  if (op == "consent") {
    // For a body that is no object, end() only fills the variable; the next condition refuses it
    // before the iterator matters. The value has to be true or false itself: 1 or "true" gets 400.
    const auto allowed = body.is_object() ? body.find("allowed") : body.end();
    if (!body.is_object() || allowed == body.end() || !allowed->is_boolean()) {
      co_return Fail(ApiError::message(400, "consent needs allowed: boolean"));
    }
    const bool value = allowed->get<bool>();
    // The setting is changed first and the sessions are told afterwards. The other way round,
    // waiting markers could be released for a consent that then failed to be set.
    auto changing = manager->set_background_consent(value);
    const chatgpt::MaybeError failed = co_await std::move(changing);
    if (failed) co_return Fail(ApiError::message(500, user_text(*failed)));
    auto changing_use = background_use_changed(state, value);
    co_await std::move(changing_use);
    announce(*state);
    co_return ok();
  }
  co_return Fail(ApiError::message(400, "unknown op " + core::utf8::debug_quoted(op)));
}

// When begin_sign_in says no, the whole block is skipped and only the announcement is made. The
// task shares ownership of claude but holds the AppState weakly across the wait.
rt::Task<void> claude_op(std::shared_ptr<ConnectClaude> claude, std::weak_ptr<AppState> weak) {
  if (claude->begin_sign_in()) {
    // The core's stop also ends a login that waits for the learner.
    rt::CancelRegistration stop;
    // The registration is declared outside this statement so that it lasts through the co_await
    // below. The callback captures claude and not the state, so the state does not come to own
    // itself through its own cancel source.
    if (auto state = weak.lock()) stop = state->cancel.on_cancel([claude] { claude->cancel_sign_in(); });
    auto signing_in = claude->sign_in();
    auto outcome = co_await std::move(signing_in);
    if (!outcome) logging::info(kLog, "Connect Claude did not complete", {{"error", outcome.error()}});
  }
  if (auto state = weak.lock()) announce(*state);
}

rt::Task<Reply> status(Call& call) {
  Json providers = Json::array();
  providers.push_back(chatgpt_status_json(*call.state));
  providers.push_back(call.state->claude->status_json());
  co_return json_response(200, Json{{"providers", std::move(providers)}});
}

rt::Task<Reply> op(Call& call) {
  // Both texts are copied out here because call.json is moved into chatgpt_op further down.
  const std::string provider = text_field(call.json, "providerId");
  const std::string operation = text_field(call.json, "op");
  const Caller* caller = call.caller();
  const bool remote = caller && !caller->is_local();
  // Only starting is refused: a remote device may still cancel, disconnect or change consent. An
  // unknown provider is not caught here and gets the 400 below. Claude has no "open", yet a remote
  // one gets this 403, while a local one ends as an unknown op.
  if (remote && (provider == "chatgpt" || provider == "claude") &&
      (operation == "open" || operation == "login" || operation == "retry")) {
    co_return std::unexpected(ApiError::coded(403, "sign_in_on_server",
                                              "sign in on the server machine: open Veltrani there and connect from Settings"));
  }
  auto state = call.state;
  if (provider == "chatgpt") {
    auto running = chatgpt_op(state, operation, std::move(call.json));
    auto answer = co_await std::move(running);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return json_response(200, *answer);
  }
  // Past this point the provider is Claude.
  if (provider != "claude") {
    co_return std::unexpected(ApiError::message(400, "unknown provider " + core::utf8::debug_quoted(provider)));
  }
  if (operation == "login" || operation == "retry") {
    // The answer says pending even if a sign-in already runs; the task finds that out itself.
    rt::spawn(state->executor, claude_op(state->claude, state));
    announce(*state);
    co_return json_response(200, Json{{"ok", true}, {"pending", true}});
  }
  if (operation == "cancel") {
    state->claude->cancel_sign_in();
    announce(*state);
    co_return json_response(200, ok());
  }
  if (operation == "disconnect") {
    auto leaving = state->claude->disconnect();
    auto left = co_await std::move(leaving);
    if (!left) co_return std::unexpected(ApiError::message(500, left.error()));
    announce(*state);
    co_return json_response(200, ok());
  }
  co_return std::unexpected(
      ApiError::message(400, "unknown op " + core::utf8::debug_quoted(operation) + " for the Claude connection"));
}

rt::Task<Reply> browser(Call& call) {
  std::string id;
  bool seen = false;
  // The whole query is walked so that a second "id" is noticed, whatever its value; other keys are
  // ignored. This comes before the action is taken, so a malformed query uses nothing up.
  for (const auto& [key, value] : call.query) {
    if (key != "id") continue;
    if (seen) co_return http::server::Response::text(400, "the query string is malformed");
    seen = true;
    id = value;
  }
  auto address = call.state->take_browser_action(id);
  if (!address) co_return std::unexpected(ApiError::message(410, "this browser action is expired or already used"));
  auto r = http::server::Response::empty(302);
  r.headers.add("location", *address);
  co_return r;
}

}  // namespace subscriptions

namespace claude_code {

rt::Task<Reply> status(Call& call) {
  auto claude = call.state->claude;
  // Both conditions are needed: a connected plan whose program is no longer present gets the same
  // 403 as no connection.
  if (claude->state().connected && claude->cli_present()) {
    auto probing = bridge::probe::check_install_in(claude->program_path(), claude->config().pinned_version,
                                                   claude->program_env());
    const auto found = co_await std::move(probing);
    Json out = Json::object();
    // The last branch takes whatever alternative remains and reads its version member, so a new
    // alternative with that member would silently be reported as "meets-minimum".
    // "update-required" carries the version found, not the one needed.
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          using S = bridge::probe::InstallState;
          if constexpr (std::is_same_v<T, S::NotFound>) {
            out["state"] = "not-found";
            out["version"] = nullptr;
          } else if constexpr (std::is_same_v<T, S::UpdateRequired>) {
            out["state"] = "update-required";
            out["version"] = v.found;
          } else if constexpr (std::is_same_v<T, S::VersionUnchecked>) {
            out["state"] = "version-unchecked";
            out["version"] = nullptr;
          } else {
            out["state"] = "meets-minimum";
            out["version"] = v.version;
          }
        },
        found.value);
    // The same value the probe was given to compare with.
    out["minimumVersion"] = claude->config().pinned_version;
    co_return json_response(200, out);
  }
  co_return std::unexpected(
      ApiError::message(403, "the Claude integration is not connected \u2014 run Connect Claude first"));
}

}  // namespace claude_code
}  // namespace veltrani::api::routes
