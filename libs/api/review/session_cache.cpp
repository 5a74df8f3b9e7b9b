#include "api/review/session_cache.h"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

namespace veltrani::api::review {
namespace {

using FileKey = SessionCache::FileKey;

// The ids whose file is a regular file now, with its identity. Each file's
// identity is taken before it is read: a file replaced in between is kept
// under its old identity and read again next time.
std::vector<std::pair<const std::string*, FileKey>> present_files(const store::ChatStore& chats,
                                                                 const std::vector<std::string>& ids) {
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
  return present;
}

// Brings `kept` (by id) and `keys` up to the files of `ids`: unchanged
// files keep what they gave, the others are loaded and `take` keeps what
// it wants of each record that loads. Called with the kept map's lock held.
template <typename Map, typename Take>
std::shared_ptr<const Map> refresh(const store::ChatStore& chats, const std::vector<std::string>& ids,
                                   std::shared_ptr<const Map>& kept_map,
                                   std::unordered_map<std::string, FileKey>& keys, Take take) {
  const auto present = present_files(chats, ids);
  auto kept = [&](const std::string& id, const FileKey& key) {
    auto it = keys.find(id);
    return it != keys.end() && it->second == key;
  };
  if (present.size() == keys.size() &&
      std::ranges::all_of(present, [&](const auto& p) { return kept(*p.first, p.second); })) {
    return kept_map;
  }
  auto next = std::make_shared<Map>();
  std::unordered_map<std::string, FileKey> next_keys;
  for (const auto& [id, key] : present) {
    next_keys.emplace(*id, key);
    if (kept(*id, key)) {
      // Unchanged: kept as it was, a file that did not load included.
      if (auto it = kept_map->find(*id); it != kept_map->end()) next->emplace(*id, it->second);
      continue;
    }
    auto outcome = chats.load(*id);
    if (outcome && outcome->loaded()) next->emplace(*id, take(std::move(*outcome->loaded())));
  }
  kept_map = std::move(next);
  keys = std::move(next_keys);
  return kept_map;
}

}  // namespace

std::shared_ptr<const store::SessionRecords> SessionCache::load(const store::ChatStore& chats,
                                                                const std::vector<std::string>& ids) {
  std::lock_guard lock(mu_);
  return refresh(chats, ids, records_, keys_, [](store::SessionRecord&& record) { return std::move(record); });
}

std::shared_ptr<const RunsBySession> SessionCache::runs(const store::ChatStore& chats,
                                                        const std::vector<std::string>& ids) {
  std::lock_guard lock(runs_mu_);
  return refresh(chats, ids, runs_, run_keys_,
                 [](store::SessionRecord&& record) { return std::move(record.extractions); });
}

}  // namespace veltrani::api::review
