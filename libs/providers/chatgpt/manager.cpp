/*
 * Keeps one account's credentials in memory, mirrors them to a file, and decides whether a request
 * may use them. Coroutines that change the record hold refresh_lock_ across their suspensions and
 * take state_mutex_ only for short reads and edits; file writes work on a copy made under that
 * mutex and run after its release. Two generation counters tie a captured scope to the state it
 * saw, so a sign-out or a storage failure makes older scopes fail. Running work is stopped through
 * cancellation tokens that are swapped for new ones at each stop.
 */
#include "providers/chatgpt/manager.h"

#include <limits>

#include "platform/rt/blocking.h"
#include "providers/chatgpt/pkce.h"

namespace veltrani::providers::chatgpt {

namespace {

// Looks at presence and scopes, not at expiry; status() adds the expiry test itself.
bool plan_ready(const AccountRegistration& a) {
  return a.tokens && a.tokens->access_token && !a.tokens->access_token->empty() && a.tokens->has_full_scopes();
}

}  // namespace

std::string_view code_name(PublicErrorCode code) {
  switch (code) {
    case PublicErrorCode::Cancelled: return "Cancelled";
    case PublicErrorCode::Timeout: return "Timeout";
    case PublicErrorCode::Storage: return "Storage";
    case PublicErrorCode::Identity: return "Identity";
    case PublicErrorCode::Scope: return "Scope";
    case PublicErrorCode::Disconnected: return "Disconnected";
    case PublicErrorCode::Background: return "Background";
    case PublicErrorCode::Catalog: return "Catalog";
    case PublicErrorCode::Expired: return "Expired";
    case PublicErrorCode::SignInRejected: return "SignInRejected";
    case PublicErrorCode::Network: return "Network";
    case PublicErrorCode::Pending: return "Pending";
    case PublicErrorCode::Unavailable: return "Unavailable";
  }
  return "Unavailable";
}

// An expired access token still counts as signed in, because `usable` is not consulted; only
// missing scopes, a required reconnect or unavailable storage say otherwise.
bool StatusSnapshot::signed_in() const {
  if (!available || !account_id) return false;
  for (const auto& row : accounts)
    if (row.id == *account_id) return row.plan_enabled && !row.needs_reconnect;
  return false;
}

CredentialManager::CredentialManager(store::ChatGptCredentialsFile file, OAuthEndpoints endpoints,
                                     oauth::TokenClient client, ManagerOptions options)
    : endpoints_(std::move(endpoints)),
      credentials_file_(std::move(file)),
      token_client_(std::move(client)),
      options_(options) {}

// Without a token client or a host id there is no manager at all. An unreadable or unparsable file
// still yields one, but with storage denied, so status() can report the problem while
// check_authorization refuses every request.
std::expected<std::shared_ptr<CredentialManager>, PublicErrorCode> CredentialManager::create(
    store::ChatGptCredentialsFile file, OAuthEndpoints endpoints, ManagerOptions options) {
  auto client = oauth::build_token_client();
  if (!client) return std::unexpected(PublicErrorCode::Unavailable);
  auto host_id = pkce::mint_urn_uuid(*options.random);
  if (!host_id) return std::unexpected(PublicErrorCode::Unavailable);
  // Shared ownership is required from the start, since the coroutines and blocking writes call
  // shared_from_this().
  std::shared_ptr<CredentialManager> m(
      new CredentialManager(std::move(file), std::move(endpoints), std::move(*client), options));
  // This record stays in use when the file read succeeds but holds nothing; a stored record
  // replaces it together with the new host id.
  CredentialRecord fresh;
  fresh.host_id = std::move(*host_id);
  m->state_.record = fresh;
  auto read = m->credentials_file_.read();
  bool unreadable = !read;
  if (read && *read) {
    auto record = CredentialRecord::from_value(**read);
    if (record)
      m->state_.record = std::move(*record);
    else
      unreadable = true;
  }
  if (unreadable) {
    m->state_.storage_denied = true;
    m->state_.last_error = PublicErrorCode::Storage;
  }
  return m;
}

std::uint64_t CredentialManager::now_ms() const { return pkce::now_ms(*options_.clock); }

// One lock covers all the copied state, so the row, the catalog and the counters belong to the
// same moment. The pending flag is loaded separately from its own variable.
StatusSnapshot CredentialManager::status() const {
  StatusSnapshot s;
  auto guard = manager::lock(state_mutex_);
  const manager::State& st = state_;
  if (const auto& a = st.record.account) {
    AccountStatus row;
    row.id = a->id;
    row.label = a->email.value_or("ChatGPT account");
    row.plan_enabled = a->tokens && a->tokens->has_full_scopes();
    row.needs_reconnect = !row.plan_enabled || a->reconnect_required;
    // The comparison is strict: a token whose expiry equals the current millisecond is no longer
    // usable.
    row.usable = plan_ready(*a) && a->tokens->expires_at_ms > now_ms() && !st.storage_denied && !a->reconnect_required;
    s.accounts.push_back(std::move(row));
    s.account_id = a->id;
  }
  s.catalog = st.catalog;
  s.revocation_warning = st.revocation_warning;
  s.generation = st.generation;
  s.catalog_generation = st.catalog_generation;
  s.revision = st.revision;
  s.last_error = st.last_error;
  s.catalog_error = st.catalog_error;
  s.available = !st.storage_denied;
  s.pending = signin_pending_.load();
  // Consent that was never set counts as given. check_authorization agrees, because comparing an
  // empty optional with false gives false.
  s.background_consent = st.record.background_consent.value_or(true);
  return s;
}

// Due within the last 60 seconds: with now at 1000000, an expiry of 1059999 is due and 1060000 is
// not. Without an access token the answer is false, which leaves that case to check_authorization
// and its Scope error.
bool CredentialManager::needs_refresh() const {
  auto guard = manager::lock(state_mutex_);
  const auto& a = state_.record.account;
  if (!a || !a->tokens || !a->tokens->access_token || a->tokens->access_token->empty()) return false;
  return a->tokens->expires_at_ms < record::saturating_add(now_ms(), 60'000);
}

// The two generations are a snapshot to compare later. Nothing is checked here, neither the tokens
// nor whether the catalog has the model.
std::optional<AdmissionScope> CredentialManager::capture_scope(std::string_view model) const {
  auto guard = manager::lock(state_mutex_);
  if (!state_.record.account) return std::nullopt;
  return AdmissionScope{state_.record.account->id, std::string(model), state_.generation,
                        state_.catalog_generation};
}

bool CredentialManager::scope_current(const AdmissionScope& scope) const {
  auto guard = manager::lock(state_mutex_);
  return state_.generation == scope.generation && state_.catalog_generation == scope.catalog_generation &&
         state_.record.account && state_.record.account->id == scope.account_id;
}

// The order of the tests decides which code the caller sees: a lost or outdated session comes
// first, then scopes, then account and catalog, and consent last. With the catalog required, an
// empty one refuses every model. A caller that suspends after this check must repeat it, since the
// state may have changed meanwhile.
MaybeError CredentialManager::check_authorization(const AdmissionScope& scope, bool background,
                                                  bool require_catalog) const {
  auto guard = manager::lock(state_mutex_);
  const auto& st = state_;
  const auto& a = st.record.account;
  if (st.storage_denied || !a || a->reconnect_required || !a->tokens || st.generation != scope.generation)
    return PublicErrorCode::Disconnected;
  if (!a->tokens->access_token || a->tokens->access_token->empty() || !a->tokens->has_full_scopes())
    return PublicErrorCode::Scope;
  if (a->id != scope.account_id) return PublicErrorCode::Catalog;
  if (require_catalog) {
    if (st.catalog_generation != scope.catalog_generation) return PublicErrorCode::Catalog;
    if (std::none_of(st.catalog.begin(), st.catalog.end(), [&](const CatalogEntry& e) { return e.slug == scope.model; }))
      return PublicErrorCode::Catalog;
  }
  if (background && st.record.background_consent == false) return PublicErrorCode::Background;
  return std::nullopt;
}

// Take these before checking the scope. A stop after that either cancels the tokens or shows up as
// a changed generation; taken after the check, they could already be the replacements and miss a
// stop in between.
std::pair<rt::CancellationToken, std::optional<rt::CancellationToken>> CredentialManager::invalidation_tokens(
    bool background) const {
  rt::CancellationToken inflight;
  {
    auto guard = manager::lock(inflight_mutex_);
    inflight = inflight_cancel_;
  }
  std::optional<rt::CancellationToken> bg;
  if (background) {
    auto guard = manager::lock(background_mutex_);
    bg = background_cancel_;
  }
  return {inflight, bg};
}

bool CredentialManager::background_consent_off() const {
  auto guard = manager::lock(state_mutex_);
  return state_.record.background_consent == false;
}

// An empty result means the session can go on. A missing access token alone is not fatal, because
// the refresh token may still obtain a new one.
std::optional<ReconnectRequired> CredentialManager::dead_session_verdict() const {
  auto guard = manager::lock(state_mutex_);
  if (state_.storage_denied) return ReconnectRequired{};
  const auto& a = state_.record.account;
  if (!a || a->reconnect_required || !a->tokens || !a->tokens->has_full_scopes() || !a->tokens->refresh_token)
    return ReconnectRequired{};
  return std::nullopt;
}

// The caller must hold state_mutex_. With generation going from 4 to 5, a scope captured at 4 is
// refused as Disconnected. The catalog counter moves only when there was a catalog to clear.
void CredentialManager::disruptive_stop(manager::State& st) {
  ++st.generation;
  if (!st.catalog.empty()) {
    ++st.catalog_generation;
    st.catalog.clear();
  }
  rt::CancellationToken old;
  {
    auto guard = manager::lock(inflight_mutex_);
    // The new token goes in before the old one is cancelled, so work that starts afterwards does
    // not receive a token that is already cancelled.
    old = std::exchange(inflight_cancel_, rt::CancellationToken());
  }
  old.cancel();
  fan_out_invalidate_background();
}

void CredentialManager::fan_out_invalidate_background() {
  rt::CancellationToken old;
  {
    auto guard = manager::lock(background_mutex_);
    old = std::exchange(background_cancel_, rt::CancellationToken());
  }
  old.cancel();
}

// Takes state_mutex_ itself, so callers, persist() included, must not hold it.
void CredentialManager::enter_storage_denied() {
  auto guard = manager::lock(state_mutex_);
  state_.storage_denied = true;
  state_.last_error = PublicErrorCode::Storage;
  ++state_.revision;
  disruptive_stop(state_);
}

MaybeError CredentialManager::catalog_failure(std::uint64_t request, PublicErrorCode code) {
  auto guard = manager::lock(state_mutex_);
  // A failure from a superseded request changes nothing: if request 3 fails when catalog_request
  // is already 4, the catalog stays as it is and no error is reported.
  if (state_.catalog_request != request) return std::nullopt;
  if (!state_.catalog.empty()) {
    ++state_.catalog_generation;
    state_.catalog.clear();
  }
  state_.catalog_error = PublicErrorCode::Catalog;
  ++state_.revision;
  return code;
}

// Drops the access token and marks the account for reconnection, but keeps a refresh token so that
// sign_out can still revoke it. A token from the new answer is preferred over the old one. A
// failed write is reported as Storage in place of Identity.
PublicErrorCode CredentialManager::refresh_identity_failure(const TokenSet& old_tokens,
                                                            const TokenResponseFields& answer) {
  CredentialRecord copy;
  {
    auto guard = manager::lock(state_mutex_);
    if (auto& a = state_.record.account) {
      a->reconnect_required = true;
      TokenSet kept;
      kept.id_token = old_tokens.id_token;
      kept.refresh_token = answer.refresh_token ? answer.refresh_token : old_tokens.refresh_token;
      kept.expires_at_ms = 0;
      a->tokens = std::move(kept);
    }
    disruptive_stop(state_);
    state_.last_error = PublicErrorCode::Identity;
    ++state_.revision;
    copy = state_.record;
  }
  if (auto failed = persist(copy)) return *failed;
  return PublicErrorCode::Identity;
}

MaybeError CredentialManager::persist(const CredentialRecord& record) {
  auto value = record.to_value();
  if (!value || !credentials_file_.write(*value)) {
    enter_storage_denied();
    return PublicErrorCode::Storage;
  }
  return std::nullopt;
}

// The blocking job owns a copy of the record and a reference to the manager, so neither depends on
// the caller staying alive during the write.
rt::Task<MaybeError> CredentialManager::persist_off_task(CredentialRecord record) {
  auto write = [self = shared_from_this(), record = std::move(record)] { return self->persist(record); };
  auto writing = rt::spawn_blocking(std::move(write));
  co_return co_await std::move(writing);
}

// Like persist_off_task, but a failed write is visible only as storage denied in the state, not in
// the result.
rt::Task<void> CredentialManager::restore_off_task(CredentialRecord record) {
  auto write = [self = shared_from_this(), record = std::move(record)] {
    auto value = record.to_value();
    if (!value || !self->credentials_file_.write(*value)) self->enter_storage_denied();
  };
  auto writing = rt::spawn_blocking(std::move(write));
  co_await std::move(writing);
}

void CredentialManager::cancel_signin() {
  auto guard = manager::lock(signin_cancel_mutex_);
  // Emptying the slot while taking the token makes a second call do nothing.
  if (auto token = std::exchange(signin_cancel_, std::nullopt)) token->cancel();
}

// Withdrawing and granting run in opposite orders. A withdrawal applies in memory first and holds
// even if the write fails; a grant applies only once it has been written. Holding refresh_lock_
// through the write keeps other holders of that lock from changing the record between the copy and
// the file.
rt::Task<MaybeError> CredentialManager::set_background_consent(bool allowed) {
  auto self = shared_from_this();
  if (!allowed) {
    // Cancelling comes before the wait for refresh_lock_, so running background work stops even
    // while another task holds the lock.
    fan_out_invalidate_background();
    auto held = co_await refresh_lock_.lock();
    CredentialRecord copy;
    {
      auto guard = manager::lock(state_mutex_);
      state_.record.background_consent = false;
      ++state_.revision;
      copy = state_.record;
    }
    auto writing = persist_off_task(std::move(copy));
    co_return co_await std::move(writing);
  }
  auto held = co_await refresh_lock_.lock();
  CredentialRecord copy;
  {
    auto guard = manager::lock(state_mutex_);
    copy = state_.record;
  }
  copy.background_consent = true;
  auto writing = persist_off_task(std::move(copy));
  MaybeError failed = co_await std::move(writing);
  if (!failed) {
    auto guard = manager::lock(state_mutex_);
    state_.record.background_consent = true;
    ++state_.revision;
  }
  co_return failed;
}

rt::Task<MaybeError> CredentialManager::disconnect() {
  auto self = shared_from_this();
  auto leaving = sign_out(true);
  auto left = co_await std::move(leaving);
  // The warning text is dropped here, but status() still shows it as revocation_warning.
  co_return left ? MaybeError() : MaybeError(left.error());
}

// With `forget` the account is removed; without it the account stays and only its tokens go. A
// returned string is the revocation warning, and an empty value means there is none or there was
// nothing to sign out. The error case is a failed write.
rt::Task<std::expected<std::optional<std::string>, PublicErrorCode>> CredentialManager::sign_out(bool forget) {
  auto self = shared_from_this();
  if (forget) cancel_signin();
  auto held = co_await refresh_lock_.lock();
  std::string client_id;
  std::optional<std::string> refresh_token;
  {
    auto guard = manager::lock(state_mutex_);
    // Any stored account can be disconnected, also one that must be
    // reconnected: a new sign-in must carry the stored subject, so this is
    // the only way to switch accounts. A sign-out needs tokens to drop.
    if (!state_.record.account) co_return std::nullopt;
    if (!forget && !state_.record.account->tokens) co_return std::nullopt;
    client_id = state_.record.account->client_id;
    if (state_.record.account->tokens) refresh_token = state_.record.account->tokens->refresh_token;
    // Requests are stopped before the network call, so none goes on using the session while
    // revocation is under way.
    disruptive_stop(state_);
    ++state_.revision;
  }
  // With no refresh token there is nothing to revoke, so this counts as confirmed and clears an
  // earlier warning. A failed revocation does not keep the tokens; it only leaves a warning.
  bool confirmed = true;
  if (refresh_token) {
    auto revoking = oauth::revoke_refresh_token(token_client_, endpoints_, client_id, *refresh_token);
    confirmed = co_await std::move(revoking);
  }
  std::optional<std::string> new_host;
  if (forget) {
    auto minted = pkce::mint_urn_uuid(*options_.random);
    // If no new id can be minted, the old host id stays and the sign-out still completes.
    if (minted) new_host = std::move(*minted);
  }
  CredentialRecord copy;
  std::optional<std::string> notice;
  {
    auto guard = manager::lock(state_mutex_);
    if (forget) {
      state_.record.account.reset();
      if (new_host) state_.record.host_id = std::move(*new_host);
      state_.last_error.reset();
      state_.catalog_error.reset();
    } else if (state_.record.account) {
      state_.record.account->tokens.reset();
    }
    if (confirmed)
      state_.revocation_warning.reset();
    else
      state_.revocation_warning = std::string(kRevocationWarning);
    notice = state_.revocation_warning;
    ++state_.revision;
    copy = state_.record;
  }
  auto writing = persist_off_task(std::move(copy));
  // Memory has already changed at this point, so a failed write does not bring the tokens back.
  MaybeError failed = co_await std::move(writing);
  if (failed) co_return std::unexpected(*failed);
  co_return notice;
}

}  // namespace veltrani::providers::chatgpt
