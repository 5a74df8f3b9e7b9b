// The one owner of the connected ChatGPT account's state in a running core:
// the stored record in memory, the account's model catalog, the last errors,
// the background-use consent, the running sign-in, and the cancellation
// tokens through which a sign-out, a storage failure or a refused refresh
// stops every request still using the old credentials.
//
// Locks, always taken in this order and never across an await: the state
// lock, then the in-flight token's lock, then the background token's lock
// (the sign-in token's lock is taken alone). `refresh_lock` is asynchronous
// and held across whole check-refresh-check sequences, so two uses that
// find the token due refresh it once. A record is written only outside the
// state lock; a failed write puts the manager into its storage-denied state
// until a sign-in succeeds. Staleness is told by generations captured at
// admission, not by locks held across requests.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/random.h"
#include "platform/rt/cancellation.h"
#include "platform/rt/mutex.h"
#include "platform/rt/task.h"
#include "providers/chatgpt/catalog.h"
#include "providers/chatgpt/oauth.h"
#include "providers/chatgpt/record.h"
#include "store/secrets/chatgpt_credentials.h"

namespace veltrani::providers::chatgpt {

enum class PublicErrorCode {
  Cancelled,
  Timeout,
  Storage,
  Identity,
  Scope,
  Disconnected,
  Background,
  Catalog,
  Expired,
  SignInRejected,
  Network,
  Pending,
  Unavailable,
};

// The code's name as the sign-in routes show it ("SignInRejected").
std::string_view code_name(PublicErrorCode code);

using MaybeError = std::optional<PublicErrorCode>;

inline constexpr std::string_view kRevocationWarning =
    "Disconnected locally; remote revocation of the ChatGPT session is unconfirmed.";

struct AdmissionScope {
  std::string account_id;
  std::string model;  // "(catalog)" for a catalog refresh
  std::uint64_t generation = 0;
  std::uint64_t catalog_generation = 0;
};

struct AccountStatus {
  std::string id;
  std::string label;
  bool usable = false;
  bool plan_enabled = false;
  bool needs_reconnect = false;
};

struct StatusSnapshot {
  std::vector<AccountStatus> accounts;
  std::vector<CatalogEntry> catalog;
  std::optional<std::string> account_id;
  std::optional<std::string> revocation_warning;
  std::uint64_t generation = 0;
  std::uint64_t catalog_generation = 0;
  std::uint64_t revision = 0;
  MaybeError last_error;
  MaybeError catalog_error;
  bool available = false;
  bool pending = false;
  bool background_consent = true;

  // An available, connected account with the plan and no reconnection due;
  // an expired access token still counts (the refresh renews it).
  bool signed_in() const;
};

// What one admitted engine request uses.
struct Lease {
  std::string access_token;
  std::string account_id;
  std::uint64_t generation = 0;
  std::uint64_t catalog_generation = 0;
};

// The account must be signed in again.
struct ReconnectRequired {};

enum class RecheckOutcome { ReconnectRequired, RefreshFailed, Fine };

// Shows the sign-in address to the learner; an error text ends the attempt.
using HandOff = std::function<std::expected<void, std::string>(const std::string& authorize_url)>;

namespace manager {

struct State {
  CredentialRecord record;
  std::vector<CatalogEntry> catalog;
  std::uint64_t generation = 1;
  std::uint64_t catalog_generation = 1;
  std::uint64_t revision = 1;
  std::optional<std::string> revocation_warning;
  std::uint64_t catalog_request = 0;
  bool storage_denied = false;
  MaybeError catalog_error;
  MaybeError last_error;
};

// The one lock function of the provider; a standard mutex is never left
// unusable by a failed holder, so this is a plain lock.
template <class M>
std::unique_lock<M> lock(M& mutex) {
  return std::unique_lock<M>(mutex);
}

}  // namespace manager

// Clears the sign-in flag when dropped.
class PendingGuard {
 public:
  explicit PendingGuard(std::atomic<bool>& flag) : flag_(&flag) {}
  PendingGuard(const PendingGuard&) = delete;
  PendingGuard& operator=(const PendingGuard&) = delete;
  ~PendingGuard() { release(); }
  void release() {
    if (flag_) flag_->exchange(false);
    flag_ = nullptr;
  }

 private:
  std::atomic<bool>* flag_;
};

struct ManagerOptions {
  const core::Clock* clock = &core::system_clock();
  core::RandomSource* random = &core::system_random();
  // How long a sign-in may wait for the learner and the service before its
  // commit.
  std::chrono::milliseconds signin_limit{180'000};
};

class CredentialManager : public std::enable_shared_from_this<CredentialManager> {
 public:
  // Unavailable when the token client or the host id cannot be made. An
  // unreadable or invalid file leaves the manager storage-denied.
  static std::expected<std::shared_ptr<CredentialManager>, PublicErrorCode> create(
      store::ChatGptCredentialsFile file, OAuthEndpoints endpoints, ManagerOptions options = {});

  CredentialManager(const CredentialManager&) = delete;
  CredentialManager& operator=(const CredentialManager&) = delete;

  const OAuthEndpoints& endpoints() const { return endpoints_; }
  const oauth::TokenClient& token_client() const { return token_client_; }

  StatusSnapshot status() const;
  bool needs_refresh() const;
  std::optional<AdmissionScope> capture_scope(std::string_view model) const;
  bool scope_current(const AdmissionScope& scope) const;
  MaybeError check_authorization(const AdmissionScope& scope, bool background, bool require_catalog) const;
  // The in-flight token, and the background token when `background`.
  std::pair<rt::CancellationToken, std::optional<rt::CancellationToken>> invalidation_tokens(bool background) const;
  bool background_consent_off() const;
  std::optional<ReconnectRequired> dead_session_verdict() const;
  void enter_storage_denied();
  void fan_out_invalidate_background();
  MaybeError catalog_failure(std::uint64_t request, PublicErrorCode code);
  PublicErrorCode refresh_identity_failure(const TokenSet& old_tokens, const TokenResponseFields& answer);
  // Never with the state lock held: a failure takes it.
  MaybeError persist(const CredentialRecord& record);
  void cancel_signin();

  rt::Task<MaybeError> connect(HandOff hand_off);
  rt::Task<MaybeError> set_background_consent(bool allowed);
  rt::Task<MaybeError> disconnect();
  // Signs the account out: `forget` drops its registration (disconnect),
  // otherwise only its tokens (logout). The revocation notice it left, or
  // none (also when there was nothing to sign out).
  rt::Task<std::expected<std::optional<std::string>, PublicErrorCode>> sign_out(bool forget);
  // The caller holds `refresh_lock()`.
  rt::Task<MaybeError> refresh_tokens(rt::CancellationToken cancel, bool background);
  rt::Task<RecheckOutcome> recheck_session();
  // Fetches the account's model list and stores it when this is still the
  // latest refresh and the account did not change meanwhile. Absent also
  // when there is no account (the catalog is then emptied) or when a newer
  // refresh superseded this one.
  rt::Task<MaybeError> refresh_catalog();
  // The access token for one admitted request, copied after authorization
  // (and a refresh when the token is due) under `refresh_lock`.
  rt::Task<std::expected<Lease, PublicErrorCode>> lease(AdmissionScope scope, bool background,
                                                        rt::CancellationToken turn);

  rt::AsyncMutex& refresh_lock() { return refresh_lock_; }

  // Test seams: run a step on the locked state.
  template <class F>
  auto with_state(F&& f) {
    auto guard = manager::lock(state_mutex_);
    return f(state_);
  }

 private:
  struct Prepared;

  CredentialManager(store::ChatGptCredentialsFile file, OAuthEndpoints endpoints, oauth::TokenClient client,
                    ManagerOptions options);

  // With the state lock held.
  void disruptive_stop(manager::State& state);
  // `persist` on the blocking pool: the keyring and the file may block.
  rt::Task<MaybeError> persist_off_task(CredentialRecord record);
  // The undo of a sign-in's write; storage-denied when it fails.
  rt::Task<void> restore_off_task(CredentialRecord record);
  std::uint64_t now_ms() const;

  rt::Task<std::expected<Prepared, PublicErrorCode>> signin_prepare(HandOff hand_off, rt::CancellationToken cancel);
  rt::Task<MaybeError> signin_commit(std::shared_ptr<Prepared> prepared, rt::CancellationToken cancel);
  rt::Task<MaybeError> signin_attempt(HandOff hand_off, rt::CancellationToken cancel);
  rt::Task<MaybeError> refresh_call(rt::CancellationToken cancel, rt::CancellationToken background_stop);
  // Stores and writes the answer's refresh token in place of `sent` after a
  // refresh that fails past the token answer; `failure`, or Storage.
  rt::Task<MaybeError> keep_rotated_refresh_token(std::string sent, std::optional<std::string> rotated,
                                                  PublicErrorCode failure);
  // The token-side steps of a catalog refresh, under `refresh_lock`: the
  // access token to fetch with, or the refusal already recorded.
  rt::Task<std::expected<std::string, MaybeError>> catalog_token(std::uint64_t request, AdmissionScope scope);
  // Stores a fetched list for refresh `request`, if it still may.
  MaybeError store_catalog(std::uint64_t request, const AdmissionScope& scope, std::vector<CatalogEntry> list);

  const OAuthEndpoints endpoints_;
  const store::ChatGptCredentialsFile credentials_file_;
  const oauth::TokenClient token_client_;
  const ManagerOptions options_;

  rt::AsyncMutex refresh_lock_;
  mutable std::mutex state_mutex_;
  manager::State state_;
  std::mutex signin_cancel_mutex_;
  std::optional<rt::CancellationToken> signin_cancel_;
  mutable std::mutex inflight_mutex_;
  rt::CancellationToken inflight_cancel_;
  mutable std::mutex background_mutex_;
  rt::CancellationToken background_cancel_;
  std::atomic<bool> signin_pending_{false};
};

}  // namespace veltrani::providers::chatgpt
