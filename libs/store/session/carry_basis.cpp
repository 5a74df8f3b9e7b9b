/*
 * Takes from a written session record the little a later save needs, and caches it under the
 * session id with the identity of the file. A basis goes in through keep, comes out of find only
 * while the file's identity is equal, and is then applied with carry_into. The cache methods share
 * one mutex; the basis is handed out as a shared pointer to const, so it can be used after the
 * lock is released and outlives its eviction.
 */
#include "store/session/carry_basis.h"

#include <sys/stat.h>

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "store/session/json_util.h"

namespace veltrani::store {

std::optional<FileIdentity> FileIdentity::of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  constexpr std::int64_t kNs = 1'000'000'000;
  FileIdentity id;
  id.device = st.st_dev;
  id.inode = st.st_ino;
  id.size = st.st_size;
  id.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * kNs + st.st_mtim.tv_nsec;
  id.ctime_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * kNs + st.st_ctim.tv_nsec;
  return id;
}

CarryBasis CarryBasis::of(const SessionRecord& written) {
  CarryBasis basis;
  basis.side_.take_side_fields_from(written);
  basis.ids_.reserve(written.messages.size());
  // The views point into the messages of `written`, which outlives this set.
  std::unordered_set<std::string_view> markers_seen;
  for (const auto& m : written.messages) {
    if (auto id = m.id()) basis.ids_.emplace_back(*id);
    const auto* mk = m.marker();
    // The id is noted before the details are looked at, so when the first marker with an id has no
    // "inverted", a later duplicate doesn't supply one.
    if (mk == nullptr || !markers_seen.insert(mk->id).second) continue;
    if (!mk->details || !mk->details->is_object()) continue;
    if (const core::Json* inverted = detail::find(*mk->details, "inverted")) basis.inverted_.emplace(mk->id, *inverted);
  }
  return basis;
}

bool CarryBasis::carry_into(SessionRecord& record) const {
  std::unordered_set<std::string_view> own_ids;
  own_ids.reserve(record.messages.size());
  for (const auto& m : record.messages) {
    if (auto id = m.id()) own_ids.insert(*id);
  }
  // This check runs before the first write to `record`, which is what keeps it untouched on false.
  for (const auto& id : ids_) {
    if (!own_ids.contains(id)) return false;
  }
  record.take_side_fields_from(side_);
  if (inverted_.empty()) return true;
  for (auto& m : record.messages) {
    auto* mk = m.marker();
    if (mk == nullptr) continue;
    auto it = inverted_.find(mk->id);
    if (it == inverted_.end()) continue;
    if (!mk->details) mk->details = core::Json::object();
    if (!mk->details->is_object()) continue;
    (*mk->details)["inverted"] = it->second;
  }
  return true;
}

std::shared_ptr<const CarryBasis> CarryCache::find(std::string_view id, const FileIdentity& now) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(std::string(id));
  if (it == entries_.end() || !(it->second.identity == now)) return nullptr;
  it->second.used = ++tick_;
  return it->second.basis;
}

void CarryCache::keep(std::string_view id, const FileIdentity& identity, std::shared_ptr<const CarryBasis> basis) {
  std::lock_guard lock(mu_);
  entries_.insert_or_assign(std::string(id), Entry{identity, std::move(basis), ++tick_});
  if (entries_.size() <= kMaxEntries) return;
  // The entry just stored has the highest tick, so it is never the one evicted.
  auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                 [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
  entries_.erase(oldest);
}

void CarryCache::forget(std::string_view id) {
  std::lock_guard lock(mu_);
  entries_.erase(std::string(id));
}

}  // namespace veltrani::store
