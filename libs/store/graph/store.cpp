/*
 * Reads and appends the graph folder's logs, and computes the folder's revision number and the key
 * by which chain lines count as one chain. A read checks the folder's format, then parses the file
 * without taking the lock. An append passes through the folder's mutex to `append_unlocked`, which
 * runs the write guard before it writes. The mutexes sit in a process-wide registry, so stores
 * built separately over one folder still exclude each other.
 */
#include "store/graph/store.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <limits>
#include <system_error>
#include <unordered_map>

#include "store/graph/format.h"
#include "store/graph/line_reader.h"

namespace veltrani::store {
namespace {

// One mutex per graph folder for the whole process, found by the folder's
// absolute, normalised path.
std::shared_ptr<std::mutex> folder_mutex(const std::filesystem::path& dir) {
  static std::mutex registry_mutex;
  // The stores own the mutexes; an entry here expires once the last holder of its folder's mutex
  // is gone.
  static std::unordered_map<std::string, std::weak_ptr<std::mutex>> registry;
  std::error_code ec;
  auto absolute = std::filesystem::absolute(dir, ec);
  std::string key = (ec ? dir : absolute).lexically_normal().string();
  std::lock_guard guard(registry_mutex);
  if (auto it = registry.find(key); it != registry.end())
    if (auto existing = it->second.lock()) return existing;
  // Sweeping out expired entries before each insertion keeps the registry from growing with every
  // folder ever opened.
  std::erase_if(registry, [](const auto& entry) { return entry.second.expired(); });
  auto created = std::make_shared<std::mutex>();
  registry[key] = created;
  return created;
}

// Modification time in whole milliseconds, or none when it cannot be had or
// lies before the epoch.
std::optional<std::uint64_t> mtime_millis(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const auto seconds = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
  const auto millis = static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
  // Rearranged so that the test itself cannot overflow; a time too large for the result becomes
  // the maximum. Otherwise 1'700'000'000 s and 123'000'999 ns give 1'700'000'000'123.
  if (seconds > (kMax - millis) / 1000) return kMax;
  return seconds * 1000 + millis;
}

}  // namespace

GraphStore::GraphStore(const core::DataDir& data_dir) : GraphStore(data_dir.graph_dir(), 0) {}

// `dir_` is declared before `mutex_`, so it already holds the moved path when `folder_mutex` reads
// it.
GraphStore::GraphStore(std::filesystem::path graph_dir, int)
    : dir_(std::move(graph_dir)), mutex_(folder_mutex(dir_)) {}

GraphStore GraphStore::at(std::filesystem::path graph_dir) { return GraphStore(std::move(graph_dir), 0); }

// Blocks until the folder is free. The mutex is not recursive: a thread holding a `Locked` must
// append through it, not through the store's own append methods, which lock again.
GraphStore::Locked GraphStore::lock() const { return Locked(*this, std::unique_lock(*mutex_)); }

template <typename T>
std::expected<LedgerRead<T>, StoreError> GraphStore::read_ledger(const std::filesystem::path& path) const {
  if (auto ok = format::check_readable(dir_); !ok) return std::unexpected(std::move(ok.error()));
  return jsonio::read_jsonl<T>(path);
}

// The caller must hold the folder's mutex; nothing here checks that it does.
template <typename T>
std::expected<void, StoreError> GraphStore::append_unlocked(const std::filesystem::path& path,
                                                            std::span<const T> records) const {
  if (auto ok = format::guard_write(dir_); !ok) return ok;
  return jsonio::append_jsonl_all(path, records);
}

std::expected<LedgerRead<NodeLine>, StoreError> GraphStore::read_node_lines() const {
  if (auto ok = format::check_readable(dir_); !ok) return std::unexpected(std::move(ok.error()));
  return line_reader::read_node_lines(nodes_path());
}
std::expected<LedgerRead<ChainLine>, StoreError> GraphStore::read_chain_lines() const {
  if (auto ok = format::check_readable(dir_); !ok) return std::unexpected(std::move(ok.error()));
  return line_reader::read_chain_lines(chains_path());
}
std::expected<LedgerRead<CheckpointRow>, StoreError> GraphStore::read_checkpoints() const {
  return read_ledger<CheckpointRow>(checkpoints_path());
}
std::expected<LedgerRead<CoverageRow>, StoreError> GraphStore::read_coverage() const {
  return read_ledger<CoverageRow>(coverage_path());
}

// The temporary `Locked` lives until the end of the full expression, so the mutex is held until
// the append has returned.
std::expected<void, StoreError> GraphStore::append_node_lines(std::span<const NodeLine> lines) const {
  return lock().append_node_lines(lines);
}
std::expected<void, StoreError> GraphStore::append_chain_lines(std::span<const ChainLine> lines) const {
  return lock().append_chain_lines(lines);
}
std::expected<void, StoreError> GraphStore::append_coverage_rows(std::span<const CoverageRow> rows) const {
  return lock().append_coverage_rows(rows);
}
std::expected<void, StoreError> GraphStore::append_checkpoint(const CheckpointRow& row) const {
  // The lock needs a name here: a discarded temporary would release the mutex before the append on
  // the next line.
  auto held = lock();
  return append_unlocked<CheckpointRow>(checkpoints_path(), std::span(&row, 1));
}

std::expected<void, StoreError> GraphStore::Locked::append_node_lines(std::span<const NodeLine> lines) const {
  return store_.append_unlocked(store_.nodes_path(), lines);
}
std::expected<void, StoreError> GraphStore::Locked::append_chain_lines(std::span<const ChainLine> lines) const {
  return store_.append_unlocked(store_.chains_path(), lines);
}
std::expected<void, StoreError> GraphStore::Locked::append_coverage_rows(std::span<const CoverageRow> rows) const {
  return store_.append_unlocked(store_.coverage_path(), rows);
}

std::uint64_t GraphStore::revision() const {
  const std::array<std::filesystem::path, 7> files = {nodes_path(),   chains_path(),    checkpoints_path(),
                                                      coverage_path(), sources_path(), positions_path(),
                                                      render_settings_path()};
  std::uint64_t latest = 0;
  for (const auto& file : files)
    if (auto ms = mtime_millis(file)) latest = std::max(latest, *ms);
  return latest;
}

// Sorting comes first because `std::unique` drops only neighbouring repeats: {"b","a","b"} becomes
// {"a","b","b"}, then {"a","b"}. Only the key's copy is reordered, not the caller's list.
ChainKey chain_key(const std::vector<std::string>& premises, const std::string& conclusion, Relation relation) {
  ChainKey key{premises, conclusion, relation};
  std::stable_sort(key.premises.begin(), key.premises.end());
  key.premises.erase(std::unique(key.premises.begin(), key.premises.end()), key.premises.end());
  return key;
}

// The multiplication before each premise makes the result depend on their order, so equal premise
// sets hash alike only in the sorted form that `chain_key` gives.
std::size_t ChainKeyHash::operator()(const ChainKey& key) const noexcept {
  std::size_t h = std::hash<std::string>{}(key.conclusion) ^ (static_cast<std::size_t>(key.relation) * 0x9e3779b97f4a7c15ULL);
  for (const auto& p : key.premises) h = (h * 1099511628211ULL) ^ std::hash<std::string>{}(p);
  return h;
}

}  // namespace veltrani::store
