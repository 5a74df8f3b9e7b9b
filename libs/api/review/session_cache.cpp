#include "api/review/session_cache.h"

#include <sys/stat.h>

#include <algorithm>

namespace veltrani::api::review {

std::shared_ptr<const store::SessionRecords> SessionCache::load(const store::ChatStore& chats,
                                                                const std::vector<std::string>& ids) {
  // Each file's identity is taken before it is read: a file replaced in
  // between is kept under its old identity and read again next time.
  std::vector<std::pair<const std::string*, FileKey>> present;
  present.reserve(ids.size());
  for (const auto& id : ids) {
    auto path = chats.path_for(id);
    if (!path) continue;
    struct stat st {};
    if (::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    present.emplace_back(&id, FileKey{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                                      static_cast<std::uint64_t>(st.st_size),
                                      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec});
  }

  std::lock_guard lock(mu_);
  auto kept = [&](const std::string& id, const FileKey& key) {
    auto it = keys_.find(id);
    return it != keys_.end() && it->second == key;
  };
  if (present.size() == keys_.size() &&
      std::ranges::all_of(present, [&](const auto& p) { return kept(*p.first, p.second); })) {
    return records_;
  }
  auto next = std::make_shared<store::SessionRecords>();
  std::unordered_map<std::string, FileKey> next_keys;
  for (const auto& [id, key] : present) {
    next_keys.emplace(*id, key);
    if (kept(*id, key)) {
      // Unchanged: kept as it was, a file that did not load included.
      if (auto it = records_->find(*id); it != records_->end()) next->emplace(*id, it->second);
      continue;
    }
    auto outcome = chats.load(*id);
    if (outcome && outcome->loaded()) next->emplace(*id, std::move(*outcome->loaded()));
  }
  records_ = std::move(next);
  keys_ = std::move(next_keys);
  return records_;
}

}  // namespace veltrani::api::review
