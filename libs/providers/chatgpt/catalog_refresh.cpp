// The refresh of the account's model list. The token side (authorization,
// a refresh when the token is due) runs under `refresh_lock`; the list
// itself is fetched without it, so several fetches may be in flight and the
// request number decides which one may store its answer.
#include "core/utf8.h"
#include "providers/chatgpt/manager.h"

namespace veltrani::providers::chatgpt {

namespace net = ::veltrani::http;

namespace {

// The answer's list: "data" when the body has it (then it must be an
// array), else "models".
const core::Json* model_list(const core::Json& body) {
  if (!body.is_object()) return nullptr;
  auto it = body.find("data");
  if (it == body.end()) it = body.find("models");
  if (it == body.end() || !it->is_array()) return nullptr;
  return &*it;
}

// The arguments are taken by value so that the coroutine's frame owns them; references could
// dangle once it is suspended.
rt::Task<std::optional<std::vector<CatalogEntry>>> fetch_models(oauth::TokenClient client, std::string url,
                                                                std::string access_token,
                                                                rt::CancellationToken cancel) {
  net::Request request;
  request.url = std::move(url);
  request.headers.add("Authorization", "Bearer " + access_token);
  request.headers.add("Accept", "application/json");
  auto response = co_await client.send(std::move(request), cancel);
  // Cancellation is tested even when a response came, so an answer that arrives after the cancel
  // is dropped.
  if (!response || cancel.is_cancelled()) co_return std::nullopt;
  const int status = response->status();
  if (status < 200 || status > 299) co_return std::nullopt;
  auto body = co_await net::read_capped(*response, oauth::kModelListCap);
  if (!body) co_return std::nullopt;
  auto doc = core::parse_json(core::utf8::lossy(*body));
  if (!doc) co_return std::nullopt;
  const core::Json* list = model_list(*doc);
  if (list == nullptr) co_return std::nullopt;
  // Elements that `from_catalog_json` rejects are left out without failing the fetch. An empty
  // vector is therefore a valid answer, distinct from the absent result of a failure.
  std::vector<CatalogEntry> entries;
  for (const core::Json& element : *list)
    if (auto entry = CatalogEntry::from_catalog_json(element)) entries.push_back(std::move(*entry));
  co_return entries;
}

}  // namespace

rt::Task<MaybeError> CredentialManager::refresh_catalog() {
  // Keeps the manager alive while the coroutine is suspended, even if the caller lets go of its
  // own reference.
  auto self = shared_from_this();
  std::uint64_t request = 0;
  std::optional<AdmissionScope> scope;
  {
    auto guard = manager::lock(state_mutex_);
    // The number is taken on every call, with or without an account, so a new refresh outdates
    // those in flight. If request 7 is still waiting when 8 starts, the answer to 7 no longer
    // matches and `store_catalog` drops it.
    request = ++state_.catalog_request;
    if (state_.record.account) {
      scope = AdmissionScope{state_.record.account->id, "(catalog)", state_.generation, state_.catalog_generation};
    } else {
      // The catalog generation moves only if there was something to clear, while the revision
      // moves either way.
      if (!state_.catalog.empty()) {
        ++state_.catalog_generation;
        state_.catalog.clear();
      }
      state_.catalog_error.reset();
      ++state_.revision;
    }
  }
  // No scope means no account: the list is already emptied, nothing is fetched and this is not an
  // error.
  if (!scope) co_return std::nullopt;
  auto taking = catalog_token(request, *scope);
  auto token = co_await std::move(taking);
  if (!token) co_return token.error();

  // The lock is released: the fetch observes the in-flight token of now.
  rt::CancellationToken inflight = invalidation_tokens(false).first;
  auto fetching = fetch_models(token_client_, endpoints_.models_url(), std::move(*token), inflight);
  auto list = co_await std::move(fetching);
  // An absent list stands for a cancelled or failed request, a status outside 200 to 299, an
  // unreadable or overlong body, and JSON without a usable list; all are reported under one code.
  if (!list) co_return catalog_failure(request, PublicErrorCode::Catalog);
  co_return store_catalog(request, *scope, std::move(*list));
}

rt::Task<std::expected<std::string, MaybeError>> CredentialManager::catalog_token(std::uint64_t request,
                                                                                  AdmissionScope scope) {
  // Held until this coroutine finishes, which is before the fetch starts. A second refresh that
  // waits here asks `needs_refresh` only after the first has renewed the token, so a due token is
  // not renewed twice.
  auto held = co_await refresh_lock_.lock();
  rt::CancellationToken inflight = invalidation_tokens(false).first;
  if (auto refused = check_authorization(scope, false, false))
    co_return std::unexpected(catalog_failure(request, *refused));
  if (needs_refresh()) {
    auto refreshing = refresh_tokens(inflight, false);
    MaybeError failed = co_await std::move(refreshing);
    if (failed) co_return std::unexpected(catalog_failure(request, *failed));
    // The account may have changed while the renewal was suspended, so the scope is checked again
    // before the token is used.
    if (auto refused = check_authorization(scope, false, false))
      co_return std::unexpected(catalog_failure(request, *refused));
  }
  std::optional<std::string> token;
  {
    // The token is copied out under the lock, so the fetch does not depend on state that may
    // change meanwhile.
    auto guard = manager::lock(state_mutex_);
    const auto& a = state_.record.account;
    if (a && a->tokens && a->tokens->access_token) token = *a->tokens->access_token;
  }
  if (!token) co_return std::unexpected(catalog_failure(request, PublicErrorCode::Scope));
  co_return std::move(*token);
}

MaybeError CredentialManager::store_catalog(std::uint64_t request, const AdmissionScope& scope,
                                            std::vector<CatalogEntry> list) {
  {
    auto guard = manager::lock(state_mutex_);
    const auto& a = state_.record.account;
    // The state may have moved on during the fetch: a newer request, another generation, or an
    // account that is gone or replaced. Such an answer is dropped without an error. Check and
    // store happen under one lock, so nothing can slip in between.
    if (state_.catalog_request != request || state_.generation != scope.generation || !a ||
        a->id != scope.account_id)
      return std::nullopt;
    if (a->tokens && a->tokens->access_token && !a->tokens->access_token->empty() && a->tokens->has_full_scopes()) {
      // The comparison has to come before the move, which overwrites the old list. Entries are
      // compared field by field and in order, so a changed display name is enough to count as a
      // new list.
      if (list != state_.catalog) ++state_.catalog_generation;
      state_.catalog = std::move(list);
      state_.catalog_error.reset();
      ++state_.revision;
      return std::nullopt;
    }
  }
  // Reached when the account is still the right one but lacks a usable token or full scopes. The
  // block above has ended, so `state_mutex_` is released before this call.
  return catalog_failure(request, PublicErrorCode::Scope);
}

}  // namespace veltrani::providers::chatgpt
