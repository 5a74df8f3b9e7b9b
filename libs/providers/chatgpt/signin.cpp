// One browser sign-in: PKCE, the loopback redirect, the code exchange, the
// id-token check and the commit of the new account under `refresh_lock`.
//
// The time limit and the sign-in token bound everything before the commit.
// Once the commit holds `refresh_lock` it is never abandoned from outside:
// it checks the token itself before and after the write and undoes a write
// that lost, so the disk and memory never disagree.
#include <algorithm>

#include "core/utf8.h"
#include "platform/rt/race.h"
#include "providers/chatgpt/callback.h"
#include "providers/chatgpt/manager.h"
#include "providers/chatgpt/pkce.h"

namespace veltrani::providers::chatgpt {

struct CredentialManager::Prepared {
  std::uint64_t generation = 0;
  std::string client_id;
  TokenResponseFields answer;
  std::string id_token;
  jwks::VerifiedIdToken verified;
};

namespace {

constexpr std::size_t kMaxClientId = 512;

bool client_id_acceptable(std::string_view id, const std::optional<std::string>& stored) {
  if (id == kBootstrapClientId || id.size() > kMaxClientId) return false;
  std::size_t pos = 0;
  while (pos < id.size()) {
    auto c = core::utf8::decode_next(id, pos);
    if (!c || core::utf8::is_white_space(*c) || *c <= 0x1F || (*c >= 0x7F && *c <= 0x9F)) return false;
  }
  return !stored || *stored == id;
}

}  // namespace

rt::Task<MaybeError> CredentialManager::connect(HandOff hand_off) {
  auto self = shared_from_this();
  bool idle = false;
  if (!signin_pending_.compare_exchange_strong(idle, true)) co_return PublicErrorCode::Pending;
  PendingGuard guard(signin_pending_);
  rt::CancellationToken cancel;
  {
    auto lock = manager::lock(signin_cancel_mutex_);
    signin_cancel_ = cancel;
  }
  auto attempt = signin_attempt(std::move(hand_off), cancel);
  MaybeError outcome = co_await std::move(attempt);
  {
    auto lock = manager::lock(signin_cancel_mutex_);
    signin_cancel_.reset();
  }
  guard.release();
  {
    auto lock = manager::lock(state_mutex_);
    state_.last_error = outcome;
    ++state_.revision;
  }
  co_return outcome;
}

rt::Task<MaybeError> CredentialManager::signin_attempt(HandOff hand_off, rt::CancellationToken cancel) {
  auto preparing = signin_prepare(std::move(hand_off), cancel);
  auto limited = co_await rt::with_timeout(std::move(preparing), options_.signin_limit, cancel);
  if (!limited) co_return limited.error() == rt::WaitError::TimedOut ? PublicErrorCode::Timeout : PublicErrorCode::Cancelled;
  if (!*limited) co_return limited->error();
  auto prepared = std::make_shared<Prepared>(std::move(**limited));
  auto committing = signin_commit(std::move(prepared), cancel);
  co_return co_await std::move(committing);
}

rt::Task<std::expected<CredentialManager::Prepared, PublicErrorCode>> CredentialManager::signin_prepare(
    HandOff hand_off, rt::CancellationToken cancel) {
  using Fail = std::unexpected<PublicErrorCode>;
  Prepared out;
  std::string host_id;
  std::optional<std::string> stored_client, stored_subject, stored_email, stored_id_token;
  {
    auto guard = manager::lock(state_mutex_);
    host_id = state_.record.host_id;
    out.generation = state_.generation;
    if (const auto& a = state_.record.account) {
      stored_client = a->client_id;
      stored_subject = a->subject;
      stored_email = a->email;
      if (a->tokens) stored_id_token = a->tokens->id_token;
    }
  }
  auto verifier = pkce::random_b64url_32(*options_.random);
  auto state = pkce::random_b64url_32(*options_.random);
  auto nonce = pkce::random_b64url_32(*options_.random);
  if (!verifier || !state || !nonce) co_return Fail(PublicErrorCode::Unavailable);

  auto binding = CallbackServer::bind(*state);
  auto server = co_await std::move(binding);
  if (!server) co_return Fail(PublicErrorCode::Unavailable);

  const std::string challenge = pkce::challenge_s256(*verifier);
  AuthorizeParams params;
  params.host_id = host_id;
  params.redirect_uri = server->redirect_uri();
  params.state = *state;
  params.nonce = *nonce;
  params.code_challenge = challenge;
  if (stored_client) params.client_id = *stored_client;
  if (stored_id_token) params.id_token_hint = *stored_id_token;
  if (stored_email) params.login_hint = *stored_email;
  auto url = oauth::build_authorize_url(endpoints_, params);
  if (!url) co_return Fail(PublicErrorCode::Unavailable);
  if (!hand_off(*url)) co_return Fail(PublicErrorCode::Unavailable);

  auto receiving = server->receive(cancel);
  auto redirect = co_await std::move(receiving);
  if (cancel.is_cancelled()) co_return Fail(PublicErrorCode::Cancelled);
  if (!redirect) co_return Fail(PublicErrorCode::Network);

  if (redirect->error) co_return Fail(*redirect->error == "access_denied" ? PublicErrorCode::Cancelled : PublicErrorCode::Identity);
  std::optional<std::string> client_id = redirect->client_id ? redirect->client_id : stored_client;
  if (!client_id || !client_id_acceptable(*client_id, stored_client)) co_return Fail(PublicErrorCode::Identity);
  if (!redirect->code) co_return Fail(PublicErrorCode::Identity);
  out.client_id = *client_id;

  FormPairs pairs{{"grant_type", "authorization_code"},
                  {"client_id", out.client_id},
                  {"code", *redirect->code},
                  {"code_verifier", *verifier},
                  {"redirect_uri", server->redirect_uri()}};
  auto calling = oauth::token_call(token_client_, endpoints_, std::move(pairs), cancel);
  auto answer = co_await std::move(calling);
  if (!answer) {
    switch (answer.error()) {
      case TokenCallError::Rejected: co_return Fail(PublicErrorCode::SignInRejected);
      case TokenCallError::Failed: co_return Fail(PublicErrorCode::Network);
      case TokenCallError::Cancelled: co_return Fail(PublicErrorCode::Cancelled);
    }
  }
  if (!answer->id_token) co_return Fail(PublicErrorCode::Identity);

  auto fetching = oauth::fetch_jwks(token_client_, endpoints_, cancel);
  auto keys = co_await std::move(fetching);
  if (!keys) co_return Fail(PublicErrorCode::Network);
  IdTokenExpectations expect{.issuer = endpoints_.issuer,
                             .client_id = out.client_id,
                             .nonce = *nonce,
                             .subject = stored_subject,
                             .now_ms = now_ms()};
  auto verified = jwks::verify_id_token(*keys, *answer->id_token, expect);
  if (!verified) co_return Fail(PublicErrorCode::Identity);
  out.id_token = *answer->id_token;
  out.answer = std::move(*answer);
  out.verified = std::move(*verified);
  co_return out;
}

rt::Task<MaybeError> CredentialManager::signin_commit(std::shared_ptr<Prepared> p, rt::CancellationToken cancel) {
  auto held = co_await refresh_lock_.lock();
  CredentialRecord next, previous;
  BuiltTokenSet::Kind kind;
  bool identity_changed = false;
  {
    auto guard = manager::lock(state_mutex_);
    // Built from the set as it is now, under the lock: a refresh that
    // rotated the refresh token meanwhile is kept, never undone.
    std::optional<TokenSet> current;
    if (state_.record.account) current = state_.record.account->tokens;
    auto built = record::build_token_set(current, p->answer, p->id_token, now_ms());
    if (!built) co_return PublicErrorCode::Identity;
    kind = built->kind;
    if (state_.generation != p->generation || cancel.is_cancelled()) co_return PublicErrorCode::Cancelled;
    previous = state_.record;
    next = state_.record;
    std::string id;
    if (state_.record.account) {
      id = state_.record.account->id;
      identity_changed = state_.record.account->subject != p->verified.subject;
    } else {
      auto minted = pkce::mint_id("acct", *options_.random);
      if (!minted) co_return PublicErrorCode::Unavailable;
      id = std::move(*minted);
    }
    next.account = AccountRegistration{.id = std::move(id),
                                       .client_id = p->client_id,
                                       .issuer = endpoints_.issuer,
                                       .subject = p->verified.subject,
                                       .email = p->verified.email,
                                       .reconnect_required = false,
                                       .tokens = std::move(built->tokens)};
  }
  auto writing = persist_off_task(next);
  const MaybeError written = co_await std::move(writing);
  if (written) co_return PublicErrorCode::Storage;
  bool lost = false;
  {
    auto guard = manager::lock(state_mutex_);
    lost = state_.generation != p->generation || cancel.is_cancelled();
    if (!lost) {
      state_.record = next;
      state_.storage_denied = false;
      state_.revocation_warning.reset();
      if (identity_changed) disruptive_stop(state_);
      ++state_.revision;
    }
  }
  if (lost) {
    // The write lost to a cancel or a change of the account: put the old
    // record back. When that fails the disk can no longer be trusted, and
    // memory says so until the next sign-in.
    auto restoring = restore_off_task(std::move(previous));
    co_await std::move(restoring);
    co_return PublicErrorCode::Cancelled;
  }
  co_return kind == BuiltTokenSet::Kind::Plan ? MaybeError{} : MaybeError{PublicErrorCode::Scope};
}

}  // namespace veltrani::providers::chatgpt
