// Renewal of the account's tokens with the refresh grant, and the session
// check after a failed turn. Both run under the caller's `refresh_lock`
// (recheck_session takes it itself), so refreshes never overlap.
#include "platform/rt/race.h"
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
  if (!background) {
    auto calling = refresh_call(cancel);
    co_return co_await std::move(calling);
  }
  rt::CancellationToken bg = invalidation_tokens(true).second.value();
  auto calling = refresh_call(cancel);
  auto raced = co_await rt::race(std::move(calling), bg);
  if (!raced) co_return PublicErrorCode::Disconnected;
  co_return *raced;
}

rt::Task<MaybeError> CredentialManager::refresh_call(rt::CancellationToken cancel) {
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
  FormPairs pairs{{"grant_type", "refresh_token"}, {"client_id", client_id}, {"refresh_token", refresh_token}};
  auto calling = oauth::token_call(token_client_, endpoints_, std::move(pairs), cancel);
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

  std::string id_token = old_tokens.id_token;
  if (answer->id_token) {
    auto fetching = oauth::fetch_jwks(token_client_, endpoints_, cancel);
    auto keys = co_await std::move(fetching);
    if (!keys) co_return PublicErrorCode::Network;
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
