#include "api/review/session_cache.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <utility>

namespace veltrani::api::review {
namespace {

using FileKey = SessionCache::FileKey;

// The identity of the regular file at `path`, if there is one.
std::optional<FileKey> file_key(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileKey{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                 static_cast<std::uint64_t>(st.st_size),
                 static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                 static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

// Whether the file was last changed a second or more ago. The file system
// stamps times by a coarse clock tick, so a file changed in place within one
// tick keeps its identity whenever its size stays the same; once a file has
// sat still for longer than a tick, any later change stamps a later change
// time (which, unlike the modification time, cannot be set back).
bool settled(const FileKey& key) {
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return now - std::max(key.mtime_ns, key.ctime_ns) >= 1'000'000'000;
}

// What `read()` gives for the file at `path`, kept under the identity the
// file had before it was read: a file replaced in between is read again
// next time, never taken for the old one. A file changed within the last
// second is read again at every request until it has settled.
template <typename Kept, typename Read>
auto kept_file(Kept& kept, const std::filesystem::path& path, Read read) {
  std::lock_guard lock(kept.mu);
  auto key = file_key(path);
  if (key && kept.key == key && kept.value) return kept.value;
  kept.value = std::make_shared<const typename decltype(kept.value)::element_type>(read());
  kept.key = key && settled(*key) ? key : std::nullopt;
  return kept.value;
}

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
    if (auto key = file_key(*path)) present.emplace_back(&id, *key);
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

std::shared_ptr<const store::ReviewDoc> SessionCache::review_doc(const store::ReviewStore& review) {
  return kept_file(review_doc_, review.path(), [&] { return review.load(); });
}

std::shared_ptr<const std::optional<store::PositionsDoc>> SessionCache::positions(const store::GraphStore& graph) {
  return kept_file(positions_, graph.positions_path(), [&] { return graph.load_positions(); });
}

std::shared_ptr<const RunsBySession> SessionCache::runs(const store::ChatStore& chats,
                                                        const std::vector<std::string>& ids) {
  std::lock_guard lock(runs_mu_);
  return refresh(chats, ids, runs_, run_keys_,
                 [](store::SessionRecord&& record) { return std::move(record.extractions); });
}

}  // namespace veltrani::api::review
