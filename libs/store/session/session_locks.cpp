/*
 * Hands out one mutex per session id from a counted table. lock() registers as a user of the entry
 * under the table's mutex, then waits on the entry's own; release() undoes the two in reverse
 * order.
 */
#include "store/session/session_locks.h"

#include <utility>

namespace veltrani::store {

SessionLocks::Held::Held(Held&& other) noexcept
    : table_(std::exchange(other.table_, nullptr)), id_(std::move(other.id_)), entry_(std::exchange(other.entry_, nullptr)) {}

SessionLocks::Held& SessionLocks::Held::operator=(Held&& other) noexcept {
  if (this != &other) {
    release();
    table_ = std::exchange(other.table_, nullptr);
    id_ = std::move(other.id_);
    entry_ = std::exchange(other.entry_, nullptr);
  }
  return *this;
}

SessionLocks::Held::~Held() { release(); }

void SessionLocks::Held::release() {
  if (entry_ == nullptr) return;
  entry_->mu.unlock();
  // Only after the unlock: drop() may erase the entry, and destroying a locked mutex is undefined.
  table_->drop(id_, entry_);
  entry_ = nullptr;
  table_ = nullptr;
}

SessionLocks::Held SessionLocks::lock(std::string_view id) {
  Entry* entry = nullptr;
  {
    std::lock_guard guard(table_mu_);
    auto [it, inserted] = entries_.try_emplace(std::string(id));
    entry = &it->second;
    // Counted before the wait: a holder leaving meanwhile takes users from 2 to 1, so the awaited
    // entry stays.
    ++entry->users;
  }
  // Waited for outside the table's lock: other sessions' writers go on.
  entry->mu.lock();
  return Held(this, std::string(id), entry);
}

void SessionLocks::drop(const std::string& id, Entry* entry) {
  std::lock_guard guard(table_mu_);
  if (--entry->users == 0) entries_.erase(id);
}

std::size_t SessionLocks::live_entries() const {
  std::lock_guard guard(table_mu_);
  return entries_.size();
}

}  // namespace veltrani::store
