// The admission of one engine request: authorization with the catalog
// required, a refresh when the token is due, and the copy of the access
// token, all under `refresh_lock` so that a turn never races a refresh, a
// catalog refresh or a session check.
#include "providers/chatgpt/manager.h"

namespace veltrani::providers::chatgpt {

rt::Task<std::expected<Lease, PublicErrorCode>> CredentialManager::lease(AdmissionScope scope, bool background,
                                                                         rt::CancellationToken turn) {
  auto self = shared_from_this();
  if (scope.account_id.empty() || scope.model.empty()) co_return std::unexpected(PublicErrorCode::Catalog);
  auto held = co_await refresh_lock_.lock();
  if (auto refused = check_authorization(scope, background, true)) co_return std::unexpected(*refused);
  if (needs_refresh()) {
    auto refreshing = refresh_tokens(turn, background);
    MaybeError failed = co_await std::move(refreshing);
    if (failed) co_return std::unexpected(*failed);
    if (auto refused = check_authorization(scope, background, true)) co_return std::unexpected(*refused);
  }
  if (turn.is_cancelled()) co_return std::unexpected(PublicErrorCode::Disconnected);
  std::expected<Lease, PublicErrorCode> result = std::unexpected(PublicErrorCode::Disconnected);
  {
    // No suspension while the state lock is held, the return included.
    auto guard = manager::lock(state_mutex_);
    const auto& a = state_.record.account;
    if (state_.generation == scope.generation && a) {
      if (!a->tokens || !a->tokens->access_token)
        result = std::unexpected(PublicErrorCode::Scope);
      else
        result = Lease{*a->tokens->access_token, a->id, state_.generation, state_.catalog_generation};
    }
  }
  co_return result;
}

}  // namespace veltrani::providers::chatgpt
