/*
 * Runs one turn as a chain of coroutines on the engine's executor. start_turn opens an event
 * channel and spawns run_turn, which sends the opening event, awaits admitted_turn and turns its
 * result into the closing event. admitted_turn first awaits admit, which checks the catalog, takes
 * a credential lease and builds the body, then hands all of it to stream, which posts the request
 * and reads the server-sent events. The TurnBuilder lives in run_turn and is filled by reference,
 * so what had arrived before a failure can still be reported. One merged cancellation token spans
 * admission and streaming.
 */
#include "providers/chatgpt/engine.h"

#include <algorithm>
#include <utility>

#include <boost/asio/post.hpp>

#include "providers/chatgpt/cards.h"
#include "providers/chatgpt/wire.h"
#include "providers/http.h"
#include "providers/json_text.h"
#include "providers/turn_task.h"

namespace veltrani::providers::chatgpt {

namespace eng = ::veltrani::engine;
namespace net = ::veltrani::http;

namespace {

constexpr std::string_view kStaleLease = "The ChatGPT credential lease is stale. Retry the request.";

ProviderError stale_lease() { return {eng::FailureKind::Auth, std::string(kStaleLease)}; }

// Control characters in the C0 and C1 ranges (and DEL), read from UTF-8.
bool has_control(std::string_view text) {
  // C1 controls take two bytes in UTF-8, 0xC2 followed by 0x80 to 0x9F, so that lead byte needs a
  // look ahead. For example C2 85 is found, while C2 A0 (a no-break space) and C3 A9 (é) pass. The
  // bound check keeps a lone C2 at the end from reading past the view.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// Called for statuses outside 200 to 299. Those without a text of their own, such as 302 or 500,
// share the general request-failed error.
ProviderError status_error(int status) {
  switch (status) {
    case 401: return provider_error(StreamErrorKind::SessionExpired);
    case 403: return provider_error(StreamErrorKind::NotEligible);
    case 404: return provider_error(StreamErrorKind::ModelUnavailable);
    case 429: return provider_error(StreamErrorKind::UsageLimit);
    default: return provider_error(StreamErrorKind::RequestFailed);
  }
}

}  // namespace

namespace engine {

AbortGuard merged_abort(const rt::Executor& executor, const rt::CancellationToken& request,
                        const rt::CancellationToken& inflight, const std::optional<rt::CancellationToken>& background) {
  AbortGuard guard{request.child(), {}};
  // The manager cancels its tokens while holding its state lock: the turn's
  // token is cancelled from the executor, never inside that section.
  auto forward = [executor, merged = guard.token] {
    // The callback holds its own copy of the merged token, so the posted task does not depend on
    // the guard still being there when the executor runs it.
    boost::asio::post(executor, [merged] { merged.cancel(); });
  };
  // The registrations must stay in the guard, because a watch ends when its registration is
  // dropped. The request token needs none: the merged token is its child.
  guard.watches.push_back(inflight.on_cancel(forward));
  if (background) guard.watches.push_back(background->on_cancel(forward));
  return guard;
}

// The class outranks the code: an aborted turn reads as cancelled even when the lease failed with,
// say, Scope. The code is looked at for Public alone.
ProviderError denial_error(DenialClass denial, MaybeError code) {
  switch (denial) {
    case DenialClass::Aborted: return provider_error(StreamErrorKind::Cancelled);
    case DenialClass::BackgroundBlocked: return provider_error(StreamErrorKind::BackgroundOff);
    case DenialClass::Public: break;
  }
  // A Public denial can come without a code when admit finds the merged token cancelled and has no
  // lease error to pass on. The turn then reads as cancelled.
  if (!code) return provider_error(StreamErrorKind::Cancelled);
  switch (*code) {
    case PublicErrorCode::Scope: return provider_error(StreamErrorKind::PlanPermission);
    case PublicErrorCode::Catalog: return provider_error(StreamErrorKind::ModelUnavailable);
    case PublicErrorCode::Expired: return provider_error(StreamErrorKind::SessionExpired);
    default: return public_provider_error(*code);
  }
}

// Replaces the message as well as the kind, so raw transport details such as "connection lost
// mid-stream: reset" do not reach the learner. A kind like RateLimited keeps its own message.
ProviderError fixed_table(const ProviderError& error) {
  if (error.kind() == eng::FailureKind::Aborted) return provider_error(StreamErrorKind::Cancelled);
  if (error.kind() == eng::FailureKind::Other) return provider_error(StreamErrorKind::RequestFailed);
  return error;
}

}  // namespace engine

std::expected<std::shared_ptr<ChatGptEngine>, ProviderError> ChatGptEngine::for_catalog_model(
    std::shared_ptr<CredentialManager> manager, const CatalogEntry& entry, bool background, rt::Executor executor) {
  auto client = http::build_client();
  if (!client) return std::unexpected(client.error());
  // The second half of the pair, which tells whether the card's facts are complete, is not needed
  // to run turns and is dropped here.
  auto card = engine::catalog_model_card(entry).first;
  return std::make_shared<ChatGptEngine>(std::move(card), std::move(manager), std::move(*client), background,
                                         std::move(executor));
}

eng::EngineIdentity ChatGptEngine::identity() const {
  return {"chatgpt-subscription", card_.id, card_.display_name};
}

eng::Capabilities ChatGptEngine::capabilities() const { return card_.capabilities(); }

eng::EngineEventStream ChatGptEngine::start_turn(eng::TurnRequest request) const {
  // Clamping happens before the request moves into the task, so the payload is built from a level
  // the card lists, or from none.
  request.thinking = engine::clamp_level(request.thinking, card_.thinking_levels);
  auto [sender, stream] = eng::event::event_channel(256);
  // The task gets its own copy of the engine and may therefore outlive the one it was started on.
  // The copy shares the same credential manager, so a later sign-out is still seen.
  auto copy = std::make_shared<const ChatGptEngine>(*this);
  spawn_turn(executor_, run_turn(std::move(copy), std::move(request), std::move(sender)));
  return std::move(stream);
}

DenialClass ChatGptEngine::classify_denial(const rt::CancellationToken& request, const rt::CancellationToken& inflight,
                                           const std::optional<rt::CancellationToken>& background,
                                           MaybeError code) const {
  // Cancellation is tested first because it can itself make the lease fail; the code then
  // describes a side effect and not the reason the turn stopped.
  if (request.is_cancelled() || inflight.is_cancelled()) return DenialClass::Aborted;
  if (code == PublicErrorCode::Background || (background && background->is_cancelled()))
    return DenialClass::BackgroundBlocked;
  // Covers consent that is already off although the background token handed in has not fired.
  // Foreground engines leave here, so consent has no bearing on them. Without a scope for the
  // model the refusal keeps its own code, since consent is then not what stands in the way.
  if (!background_) return DenialClass::Public;
  if (!manager_->background_consent_off()) return DenialClass::Public;
  if (!manager_->capture_scope(card_.id)) return DenialClass::Public;
  return DenialClass::BackgroundBlocked;
}

rt::Task<void> ChatGptEngine::run_turn(std::shared_ptr<const ChatGptEngine> self, eng::TurnRequest request,
                                       eng::EventSender events) {
  eng::EngineEvent started = eng::event::Started{};
  const bool listening = co_await events.send(std::move(started));
  // With nobody listening the turn ends before admission, so no lease is taken and no request is
  // sent.
  if (!listening) co_return;

  TurnBuilder turn;
  auto running = self->admitted_turn(request, events, turn);
  auto outcome = co_await std::move(running);
  eng::EngineEvent terminal;
  if (outcome) {
    eng::message::AssistantMessage message{turn.usage, turn.take_parts(), std::nullopt};
    // One tool call anywhere in the answer gives ToolUse, even when text follows it. The question
    // is asked after take_parts, so taking the parts must leave that flag as it was.
    message.stop_reason = turn.saw_tool_call() ? eng::StopReason::ToolUse : eng::StopReason::Stop;
    terminal = eng::event::Done{std::move(message)};
  } else {
    // The parts gathered so far go out with the failure, with no stop reason because the model did
    // not finish. A refusal during admission has no streamed parts to add.
    eng::message::AssistantMessage partial{turn.usage, turn.take_parts(), std::nullopt};
    terminal = eng::event::Failed{std::move(partial), outcome.error().message(), outcome.error().kind()};
  }
  co_await events.send(std::move(terminal));
}

// What admission hands to streaming. The guard travels with the lease and the body because its
// watches must last for the whole stream; if it stayed in admit, a later sign-out would no longer
// stop the turn.
struct ChatGptEngine::Admitted {
  engine::AbortGuard abort;
  Lease lease;
  eng::Json body;
};

rt::Task<std::expected<void, ProviderError>> ChatGptEngine::admitted_turn(const eng::TurnRequest& request,
                                                                          const eng::EventSender& events,
                                                                          TurnBuilder& turn) const {
  auto admitting = admit(request);
  auto admitted = co_await std::move(admitting);
  if (!admitted) co_return std::unexpected(admitted.error());
  auto streaming = stream(std::move(*admitted), events, turn);
  co_return co_await std::move(streaming);
}

rt::Task<std::expected<ChatGptEngine::Admitted, ProviderError>> ChatGptEngine::admit(
    const eng::TurnRequest& request) const {
  // The catalog is checked before a scope or lease is asked for, so an unlisted model cannot set
  // off a token refresh.
  const StatusSnapshot status = manager_->status();
  if (std::ranges::none_of(status.catalog, [&](const CatalogEntry& e) { return e.slug == card_.id; }))
    co_return std::unexpected(engine::public_provider_error(PublicErrorCode::Catalog));
  auto scope = manager_->capture_scope(card_.id);
  if (!scope) co_return std::unexpected(engine::public_provider_error(PublicErrorCode::Disconnected));

  // The tokens are fetched before the lease is awaited, so a sign-out or withdrawn consent during
  // that wait is caught by the merged token and can be told apart in classify_denial.
  auto [inflight, background] = manager_->invalidation_tokens(background_);
  engine::AbortGuard abort = engine::merged_abort(executor_, request.cancel, inflight, background);
  auto leasing = manager_->lease(*scope, background_, abort.token);
  auto lease = co_await std::move(leasing);
  if (!lease) {
    const DenialClass denial = classify_denial(request.cancel, inflight, background, lease.error());
    co_return std::unexpected(engine::denial_error(denial, lease.error()));
  }
  const std::string& token = lease->access_token;
  // The token is about to go into a header, so an empty one, one shaped like an API key or one
  // with control characters is refused. The generations and the account must equal those of the
  // scope captured earlier; a difference means the account or catalog changed while the lease was
  // awaited.
  if (token.empty() || (token.size() >= 3 && token.starts_with(kApiKeyPrefix)) || has_control(token) ||
      lease->generation != scope->generation || lease->catalog_generation != scope->catalog_generation ||
      lease->account_id != scope->account_id)
    co_return std::unexpected(stale_lease());

  auto body = wire::build_payload(card_.id, request);
  if (!body) co_return std::unexpected(body.error());
  // The lease may succeed although a token fired meanwhile. There is no error code then, so the
  // class is worked out from the tokens and the consent state.
  if (abort.token.is_cancelled()) {
    const DenialClass denial = classify_denial(request.cancel, inflight, background, std::nullopt);
    co_return std::unexpected(engine::denial_error(denial, std::nullopt));
  }
  // Scope and consent are read once more as the last step before the request, since both can
  // change without the merged token having been cancelled yet.
  if (!manager_->scope_current(*scope)) co_return std::unexpected(stale_lease());
  if (background_ && manager_->background_consent_off())
    co_return std::unexpected(provider_error(StreamErrorKind::BackgroundOff));
  co_return Admitted{std::move(abort), std::move(*lease), std::move(*body)};
}

rt::Task<std::expected<void, ProviderError>> ChatGptEngine::stream(Admitted admitted, const eng::EventSender& events,
                                                                   TurnBuilder& turn) const {
  const rt::CancellationToken cancel = admitted.abort.token;
  net::Request post;
  post.method = "POST";
  post.url = manager_->endpoints().responses_url();
  post.headers.add("Accept", "text/event-stream");
  post.headers.add("Authorization", "Bearer " + admitted.lease.access_token);
  post.headers.add("Content-Type", "application/json");
  post.body = compact(admitted.body);
  post.connect_timeout = std::chrono::seconds(30);
  // The limit on connecting stays at 30 seconds, but the whole exchange gets none, as a long
  // answer may stream for longer than a fixed total would allow.
  post.total_timeout.reset();

  auto sending = client_.send(std::move(post), cancel);
  auto response = co_await std::move(sending);
  // Cancellation is tested before the response, because a cancelled send may also come back as an
  // error and would otherwise be told as a failed request.
  if (cancel.is_cancelled()) co_return std::unexpected(provider_error(StreamErrorKind::Cancelled));
  if (!response) co_return std::unexpected(provider_error(StreamErrorKind::RequestFailed));
  const int status = response->status();
  if (status < 200 || status > 299) {
    // The error body is read up to a cap and dropped; the status alone picks the error.
    // Cancellation is tested again afterwards because this read can also be interrupted.
    auto reading = http::read_capped(*response);
    co_await std::move(reading);
    if (cancel.is_cancelled()) co_return std::unexpected(provider_error(StreamErrorKind::Cancelled));
    co_return std::unexpected(status_error(status));
  }

  http::SseConnection connection(std::move(*response), cancel);
  // The loop ends well in one way, with a StreamCompleted event. If the connection closes earlier,
  // next_event yields an empty optional and the turn is Incomplete, however much text has come.
  for (;;) {
    auto reading = connection.next_event();
    auto next = co_await std::move(reading);
    if (!next) co_return std::unexpected(engine::fixed_table(next.error()));
    if (!*next) co_return std::unexpected(provider_error(StreamErrorKind::Incomplete));
    auto parsed = wire::parse_stream_event(**next);
    if (!parsed) co_return std::unexpected(parsed.error());

    // Text and thinking are passed on live, while tool calls are kept in the builder and reach the
    // listener in the closing event. An event matching none of the branches leaves this empty, and
    // the loop reads on.
    std::optional<eng::EngineEvent> delta;
    if (auto* text = std::get_if<wire::TextDelta>(&*parsed)) {
      // The builder must take the text before the next line moves it into the outgoing event.
      turn.push_text(text->text);
      delta = eng::event::TextDelta{std::move(text->text)};
    } else if (auto* thinking = std::get_if<wire::ThinkingDelta>(&*parsed)) {
      turn.push_thinking(thinking->text);
      delta = eng::event::ThinkingDelta{std::move(thinking->text)};
    } else if (auto* call = std::get_if<wire::ToolCallDone>(&*parsed)) {
      auto pushed = turn.push_tool_call(call->call_id, call->name, call->arguments);
      if (!pushed) co_return std::unexpected(pushed.error());
    } else if (auto* done = std::get_if<wire::StreamCompleted>(&*parsed)) {
      turn.usage.input_tokens = done->input_tokens;
      turn.usage.output_tokens = done->output_tokens;
      turn.usage.cache_read_tokens = done->cached_input_tokens;
      turn.usage.cache_write_tokens = 0;
      co_return std::expected<void, ProviderError>{};
    } else if (auto* failed = std::get_if<wire::StreamFailed>(&*parsed)) {
      co_return std::unexpected(provider_error(failed->kind));
    }
    if (delta) {
      const bool delivered = co_await events.send(std::move(*delta));
      // A failed send means the listener is gone, so the turn stops instead of reading an answer
      // nobody takes.
      if (!delivered) co_return std::unexpected(provider_error(StreamErrorKind::Cancelled));
    }
  }
}

}  // namespace veltrani::providers::chatgpt
