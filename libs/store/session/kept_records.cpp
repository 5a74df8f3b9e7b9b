/*
 * Answers repeated loads of a session from memory and hands the same record to a writer once no
 * reader holds it. keep() stores a record with its file's identity and a reader count, find()
 * lends it and raises that count, and take() removes it when the count is zero. One mutex guards
 * the map, the byte total and the use tick; a reader letting go takes no lock and only lowers the
 * atomic count.
 */
#include "store/session/kept_records.h"

#include <algorithm>
#include <utility>

namespace veltrani::store {

bool KeptRecords::settled(const FileIdentity& identity) {
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // The newer of the two stamps decides. A stamp 0.4 s old gives false, and so does one in the
  // future, as the difference is then negative.
  return now - std::max(identity.mtime_ns, identity.ctime_ns) >= kSettled.count();
}

std::shared_ptr<const SessionRecord> KeptRecords::lend(const Entry& entry) {
  // The hold owns the record too, so that a reader keeps it when the keep
  // lets it go.
  struct Release {
    std::shared_ptr<SessionRecord> record;
    std::shared_ptr<Readers> readers;
    void operator()(const SessionRecord*) const { readers->fetch_sub(1, std::memory_order_release); }
  };
  entry.readers->fetch_add(1, std::memory_order_relaxed);
  // The deleter frees nothing itself: it lowers the count, and its own pointer keeps the record
  // alive. Copies of this hold share one count, which drops when the last copy goes.
  return std::shared_ptr<const SessionRecord>(entry.record.get(), Release{entry.record, entry.readers});
}

std::shared_ptr<const SessionRecord> KeptRecords::find(std::string_view id, const FileIdentity& now) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(std::string(id));
  if (it == entries_.end() || !(it->second.identity == now)) return nullptr;
  it->second.used = ++tick_;
  return lend(it->second);
}

std::shared_ptr<SessionRecord> KeptRecords::take(std::string_view id, const FileIdentity& now) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(std::string(id));
  if (it == entries_.end() || !(it->second.identity == now)) return nullptr;
  // Holds are only made under this lock, so none now stays none; the
  // acquire orders the writer's changes after every reader's last look.
  if (it->second.readers->load(std::memory_order_acquire) != 0) return nullptr;
  auto record = std::move(it->second.record);
  bytes_ -= it->second.identity.size;
  entries_.erase(it);
  return record;
}

std::shared_ptr<const SessionRecord> KeptRecords::keep(std::string_view id, const FileIdentity& identity,
                                                       std::shared_ptr<SessionRecord> record) {
  if (identity.size > kMaxBytes) return record;
  std::lock_guard lock(mu_);
  auto [it, inserted] = entries_.try_emplace(std::string(id));
  // A replaced entry's size must come off before its identity is overwritten, or the total would
  // drift upwards.
  if (!inserted) bytes_ -= it->second.identity.size;
  it->second = Entry{identity, std::move(record), std::make_shared<Readers>(0), ++tick_};
  bytes_ += identity.size;
  auto held = lend(it->second);
  // The new entry has the highest tick and fits the bound alone, so it outlasts the others. With
  // 40 MiB kept and 40 MiB added, 80 exceeds 64, the older goes and 40 remains.
  while (entries_.size() > kMaxEntries || bytes_ > kMaxBytes) {
    auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                   [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
    bytes_ -= oldest->second.identity.size;
    entries_.erase(oldest);
  }
  return held;
}

void KeptRecords::forget(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(std::string(id));
  if (it == entries_.end()) return;
  bytes_ -= it->second.identity.size;
  entries_.erase(it);
}

}  // namespace veltrani::store
