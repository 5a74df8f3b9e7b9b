#include "store/session/kept_records.h"

#include <algorithm>
#include <utility>

namespace veltrani::store {

bool KeptRecords::settled(const FileIdentity& identity) {
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return now - std::max(identity.mtime_ns, identity.ctime_ns) >= kSettled.count();
}

std::shared_ptr<const SessionRecord> KeptRecords::find(std::string_view id, const FileIdentity& now) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(std::string(id));
  if (it == entries_.end() || !(it->second.identity == now)) return nullptr;
  it->second.used = ++tick_;
  return it->second.record;
}

std::shared_ptr<SessionRecord> KeptRecords::take(std::string_view id, const FileIdentity& now) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(std::string(id));
  if (it == entries_.end() || !(it->second.identity == now)) return nullptr;
  // Readers get their copies of the pointer only through find(), under this
  // lock, so a count of one here stays one: nobody else can see the record.
  if (it->second.record.use_count() != 1) return nullptr;
  auto record = std::move(it->second.record);
  bytes_ -= it->second.identity.size;
  entries_.erase(it);
  return record;
}

void KeptRecords::keep(std::string_view id, const FileIdentity& identity, std::shared_ptr<SessionRecord> record) {
  if (identity.size > kMaxBytes) return;
  std::lock_guard lock(mu_);
  auto [it, inserted] = entries_.try_emplace(std::string(id));
  if (!inserted) bytes_ -= it->second.identity.size;
  it->second = Entry{identity, std::move(record), ++tick_};
  bytes_ += identity.size;
  while (entries_.size() > kMaxEntries || bytes_ > kMaxBytes) {
    auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                   [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
    bytes_ -= oldest->second.identity.size;
    entries_.erase(oldest);
  }
}

void KeptRecords::forget(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(std::string(id));
  if (it == entries_.end()) return;
  bytes_ -= it->second.identity.size;
  entries_.erase(it);
}

}  // namespace veltrani::store
