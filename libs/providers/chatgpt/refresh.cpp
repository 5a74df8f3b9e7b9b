// Renewal of the account's tokens with the refresh grant, and the session
// check after a failed turn. Both run under the caller's `refresh_lock`
// (recheck_session takes it itself), so refreshes never overlap. A refresh
// token the service has rotated is kept even when a later step fails.
#include "providers/chatgpt/manager.h"
#include "providers/chatgpt/pkce.h"

namespace veltrani::providers::chatgpt {

rt::Task<MaybeError> CredentialManager::refresh_tokens(rt::CancellationToken cancel, bool background) {
  auto self = shared_from_this();
  {
    auto guard = manager::lock(state_mutex_);
    const auto& a = state_.record.account;
    if (!a || !a->tokens) co_return PublicErrorCode::Disconnected;
    if (!a->tokens->refresh_token) co_return std::nullopt;
  }
  // Background use turned off stops the refresh at its checks, never in the
  // middle of the token request (see refresh_call).
  rt::CancellationToken background_stop;
  if (background) background_stop = invalidation_tokens(true).second.value();
  auto calling = refresh_call(cancel, background_stop);
  co_return co_await std::move(calling);
}

rt::Task<MaybeError> CredentialManager::refresh_call(rt::CancellationToken cancel,
                                                     rt::CancellationToken background_stop) {
  std::string client_id, subject, refresh_token;
  TokenSet old_tokens;
  {
    auto guard = manager::lock(state_mutex_);
    const auto& a = state_.record.account;
    if (!a || !a->tokens) co_return PublicErrorCode::Disconnected;
    if (!a->tokens->refresh_token) co_return std::nullopt;
    client_id = a->client_id;
    subject = a->subject;
    refresh_token = *a->tokens->refresh_token;
    old_tokens = *a->tokens;
  }
  if (cancel.is_cancelled() || background_stop.is_cancelled()) co_return PublicErrorCode::Disconnected;
  FormPairs pairs{{"grant_type", "refresh_token"}, {"client_id", client_id}, {"refresh_token", refresh_token}};
  // Once sent, the request runs to its answer (the client's time-out bounds
  // it) whoever stops caring meanwhile: the service retires the refresh
  // token it was sent as it answers, so an answer dropped on the way would
  // leave the account holding a dead one.
  rt::CancellationToken sent;
  auto calling = oauth::token_call(token_client_, endpoints_, std::move(pairs), sent);
  auto answer = co_await std::move(calling);
  if (!answer && answer.error() == TokenCallError::Cancelled) co_return PublicErrorCode::Disconnected;
  if (!answer && answer.error() == TokenCallError::Failed) co_return PublicErrorCode::Network;
  if (!answer) {
    // The refresh token is dead: the account stays, without tokens.
    CredentialRecord copy;
    {
      auto guard = manager::lock(state_mutex_);
      if (state_.record.account) state_.record.account->tokens.reset();
      disruptive_stop(state_);
      state_.last_error = PublicErrorCode::Expired;
      ++state_.revision;
      copy = state_.record;
    }
    auto writing = persist_off_task(std::move(copy));
    const MaybeError written = co_await std::move(writing);
    co_return written ? PublicErrorCode::Storage : PublicErrorCode::Expired;
  }
  if (cancel.is_cancelled() || background_stop.is_cancelled()) {
    auto keeping = keep_rotated_refresh_token(refresh_token, answer->refresh_token, PublicErrorCode::Disconnected);
    co_return co_await std::move(keeping);
  }

  std::string id_token = old_tokens.id_token;
  if (answer->id_token) {
    auto fetching = oauth::fetch_jwks(token_client_, endpoints_, cancel);
    auto keys = co_await std::move(fetching);
    if (!keys) {
      auto keeping = keep_rotated_refresh_token(refresh_token, answer->refresh_token, PublicErrorCode::Network);
      co_return co_await std::move(keeping);
    }
    IdTokenExpectations expect{
        .issuer = endpoints_.issuer, .client_id = client_id, .nonce = std::nullopt, .subject = subject, .now_ms = now_ms()};
    if (!jwks::verify_id_token(*keys, *answer->id_token, expect))
      co_return refresh_identity_failure(old_tokens, *answer);
    id_token = *answer->id_token;
  }
  auto built = record::build_token_set(old_tokens, *answer, id_token, now_ms());
  if (!built) co_return refresh_identity_failure(old_tokens, *answer);
  CredentialRecord copy;
  {
    auto guard = manager::lock(state_mutex_);
    if (state_.record.account) state_.record.account->tokens = std::move(built->tokens);
    ++state_.revision;
    copy = state_.record;
  }
  auto writing = persist_off_task(std::move(copy));
  co_return co_await std::move(writing);
}

rt::Task<MaybeError> CredentialManager::keep_rotated_refresh_token(std::string sent, std::optional<std::string> rotated,
                                                                   PublicErrorCode failure) {
  std::optional<CredentialRecord> copy;
  {
    auto guard = manager::lock(state_mutex_);
    auto& a = state_.record.account;
    // Only in place of the token that was sent: anything else was written
    // after this refresh began and is newer than its answer.
    if (rotated && *rotated != sent && a && a->tokens && a->tokens->refresh_token == sent) {
      a->tokens->refresh_token = std::move(rotated);
      ++state_.revision;
      copy = state_.record;
    }
  }
  if (!copy) co_return failure;
  auto writing = persist_off_task(std::move(*copy));
  const MaybeError written = co_await std::move(writing);
  co_return written ? *written : failure;
}

rt::Task<RecheckOutcome> CredentialManager::recheck_session() {
  auto self = shared_from_this();
  auto held = co_await refresh_lock_.lock();
  if (dead_session_verdict()) co_return RecheckOutcome::ReconnectRequired;
  rt::CancellationToken fresh;
  auto refreshing = refresh_tokens(fresh, false);
  MaybeError result = co_await std::move(refreshing);
  if (dead_session_verdict()) co_return RecheckOutcome::ReconnectRequired;
  co_return result ? RecheckOutcome::RefreshFailed : RecheckOutcome::Fine;
}

}  // namespace veltrani::providers::chatgpt
