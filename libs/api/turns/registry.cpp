/*
 * Carries a session's turn from try_register, which claims the slot, to unregister, which frees it
 * only for the same handle; get and busy report on it in between. Dismissals parked meanwhile
 * collect in a list that take_parked moves out whole. Notices and the compacting flag do not
 * depend on the slot, so ending a turn leaves them as they are. Lookups never create entries: an
 * unknown session gives null, false, none or an empty list.
 */
#include "api/turns/registry.h"

#include <utility>

namespace veltrani::api {

std::shared_ptr<TurnHandle> TurnRegistry::try_register(std::string_view session) {
  std::lock_guard lock(turns_mu_);
  // The check and the insertion share one lock, so of two racing callers the second finds the
  // entry and gets null.
  if (turns_.contains(session)) return nullptr;
  auto handle = TurnHandle::create(std::string(session));
  turns_.emplace(std::string(session), handle);
  return handle;
}

void TurnRegistry::unregister(std::string_view session, const TurnHandle& handle) {
  std::lock_guard lock(turns_mu_);
  auto it = turns_.find(session);
  // Compares the address of the handle, not just the session: after a new registration the old
  // handle no longer matches and the call does nothing.
  if (it != turns_.end() && it->second.get() == &handle) turns_.erase(it);
}

std::shared_ptr<TurnHandle> TurnRegistry::get(std::string_view session) const {
  std::lock_guard lock(turns_mu_);
  auto it = turns_.find(session);
  return it == turns_.end() ? nullptr : it->second;
}

bool TurnRegistry::busy(std::string_view session) const {
  std::lock_guard lock(turns_mu_);
  return turns_.contains(session);
}

void TurnRegistry::set_notice(std::string_view session, std::string text) {
  std::lock_guard lock(notices_mu_);
  notices_.insert_or_assign(std::string(session), std::move(text));
}

std::optional<std::string> TurnRegistry::notice(std::string_view session) const {
  std::lock_guard lock(notices_mu_);
  auto it = notices_.find(session);
  if (it == notices_.end()) return std::nullopt;
  return it->second;
}

void TurnRegistry::clear_notice(std::string_view session) {
  std::lock_guard lock(notices_mu_);
  if (auto it = notices_.find(session); it != notices_.end()) notices_.erase(it);
}

void TurnRegistry::park_dismissal(std::string_view session, ParkedDismissal dismissal) {
  std::lock_guard lock(parked_mu_);
  auto it = parked_.find(session);
  if (it == parked_.end()) it = parked_.emplace(std::string(session), std::vector<ParkedDismissal>{}).first;
  it->second.push_back(std::move(dismissal));
}

std::vector<ParkedDismissal> TurnRegistry::take_parked(std::string_view session) {
  std::lock_guard lock(parked_mu_);
  auto it = parked_.find(session);
  if (it == parked_.end()) return {};
  auto list = std::move(it->second);
  parked_.erase(it);
  return list;
}

void TurnRegistry::discard_chat(std::string_view session) {
  // The returned list is dropped on purpose. Each call takes and frees its own lock.
  take_parked(session);
  clear_notice(session);
}

void TurnRegistry::set_compacting(std::string_view session, bool compacting) {
  std::lock_guard lock(compacting_mu_);
  if (compacting) {
    compacting_.emplace(session);
  } else if (auto it = compacting_.find(session); it != compacting_.end()) {
    compacting_.erase(it);
  }
}

bool TurnRegistry::compacting(std::string_view session) const {
  std::lock_guard lock(compacting_mu_);
  return compacting_.contains(session);
}

std::shared_ptr<rt::AsyncMutex> TurnRegistry::compaction_lock(std::string_view session) {
  std::lock_guard lock(locks_mu_);
  auto it = locks_.find(session);
  // Created under locks_mu_, so two first callers share one mutex.
  if (it == locks_.end()) it = locks_.emplace(std::string(session), std::make_shared<rt::AsyncMutex>()).first;
  return it->second;
}

}  // namespace veltrani::api
