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
  static std::unordered_map<std::string, std::weak_ptr<std::mutex>> registry;
  std::error_code ec;
  auto absolute = std::filesystem::absolute(dir, ec);
  std::string key = (ec ? dir : absolute).lexically_normal().string();
  std::lock_guard guard(registry_mutex);
  if (auto it = registry.find(key); it != registry.end())
    if (auto existing = it->second.lock()) return existing;
  std::erase_if(registry, [](const auto& entry) { return entry.second.expired(); });
  auto created = std::make_shared<std::mutex>();
  registry[key] = created;
  return created;
}

// Membership over a node's list, by linear scan while the list is short and
// through a hash set once it grows (hub nodes gather thousands of points).
// The list only ever grows at its end, so the index catches up as it goes.
class SeenText {
 public:
  bool contains(const std::vector<std::string>& list, std::string_view item) {
    if (list.size() < kIndexFrom) return std::ranges::find(list, item) != list.end();
    for (; indexed_ < list.size(); ++indexed_) index_.insert(list[indexed_]);
    return index_.contains(std::string(item));
  }

 private:
  static constexpr std::size_t kIndexFrom = 16;
  std::unordered_set<std::string> index_;
  std::size_t indexed_ = 0;
};

class SeenPoints {
 public:
  bool contains(const std::vector<ProvenancePoint>& list, std::string_view chat, std::string_view message) {
    if (list.size() < kIndexFrom)
      return std::ranges::any_of(list, [&](const ProvenancePoint& p) { return p.chat_id == chat && p.message_id == message; });
    for (; indexed_ < list.size(); ++indexed_) index_.insert(key(list[indexed_].chat_id, list[indexed_].message_id));
    return index_.contains(key(chat, message));
  }

 private:
  static std::string key(std::string_view chat, std::string_view message) {
    std::string k;
    k.reserve(chat.size() + 1 + message.size());
    k.append(chat).push_back('\0');
    k.append(message);
    return k;
  }
  static constexpr std::size_t kIndexFrom = 16;
  std::unordered_set<std::string> index_;
  std::size_t indexed_ = 0;
};

void add_points(std::vector<ProvenancePoint>& into, SeenPoints& seen,
                const std::vector<std::pair<std::string_view, std::string_view>>& from) {
  for (const auto& [chat, message] : from)
    if (!seen.contains(into, chat, message)) into.push_back({std::string(chat), std::string(message)});
}

void add_alias(std::vector<std::string>& into, SeenText& seen, std::string_view alias) {
  if (!seen.contains(into, alias)) into.emplace_back(alias);
}

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(std::u32string_view s) const noexcept { return std::hash<std::u32string_view>{}(s); }
};

// Modification time in whole milliseconds, or none when it cannot be had or
// lies before the epoch.
std::optional<std::uint64_t> mtime_millis(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const auto seconds = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
  const auto millis = static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
  if (seconds > (kMax - millis) / 1000) return kMax;
  return seconds * 1000 + millis;
}

}  // namespace

GraphStore::GraphStore(const core::DataDir& data_dir) : GraphStore(data_dir.graph_dir(), 0) {}

GraphStore::GraphStore(std::filesystem::path graph_dir, int)
    : dir_(std::move(graph_dir)), mutex_(folder_mutex(dir_)) {}

GraphStore GraphStore::at(std::filesystem::path graph_dir) { return GraphStore(std::move(graph_dir), 0); }

GraphStore::Locked GraphStore::lock() const { return Locked(*this, std::unique_lock(*mutex_)); }

template <typename T>
std::expected<LedgerRead<T>, StoreError> GraphStore::read_ledger(const std::filesystem::path& path) const {
  if (auto ok = format::check_readable(dir_); !ok) return std::unexpected(std::move(ok.error()));
  return jsonio::read_jsonl<T>(path);
}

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

std::expected<std::vector<MergedNode>, StoreError> GraphStore::read_nodes_merged() const {
  if (auto ok = format::check_readable(dir_); !ok) return std::unexpected(std::move(ok.error()));
  std::vector<MergedNode> nodes;
  std::vector<std::pair<SeenText, SeenPoints>> seen;
  std::unordered_map<std::string, std::size_t, TextHash, std::equal_to<>> index;
  // Most lines refine a node met before and keep little of themselves, so
  // lines are read as views and only what a node keeps is copied.
  auto folded = line_reader::for_each_node_view(nodes_path(), [&](const line_reader::NodeLineView& line) {
    auto it = index.find(line.id);
    if (it == index.end()) {
      index.emplace(std::string(line.id), nodes.size());
      MergedNode& node = nodes.emplace_back();
      node.id = line.id;
      node.name = line.name;
      node.statement = line.statement;
      node.aliases.assign(line.aliases.begin(), line.aliases.end());
      for (const auto& [chat, message] : line.provenance) node.provenance.push_back({std::string(chat), std::string(message)});
      if (line.created_at) node.created_at.emplace(*line.created_at);
      if (!node.provenance.empty()) node.birth_chat = node.provenance.front().chat_id;
      if (line.discipline) node.discipline.emplace(*line.discipline);
      seen.emplace_back();
      return;
    }
    MergedNode& node = nodes[it->second];
    auto& [aliases, points] = seen[it->second];
    if (!line.statement.empty() && line.statement != node.statement) add_alias(node.aliases, aliases, line.statement);
    for (const auto alias : line.aliases) add_alias(node.aliases, aliases, alias);
    add_points(node.provenance, points, line.provenance);
    if (!node.discipline && line.discipline) node.discipline.emplace(*line.discipline);
  });
  if (!folded) return std::unexpected(std::move(folded.error()));
  return nodes;
}

std::expected<std::vector<MergedChain>, StoreError> GraphStore::read_chains_merged() const {
  if (auto ok = format::check_readable(dir_); !ok) return std::unexpected(std::move(ok.error()));
  std::vector<MergedChain> chains;
  std::vector<SeenPoints> seen;
  // Chain keys over interned node ids: the conclusion, the relation, then
  // the premises sorted without repeats. Sorting numbers instead of texts
  // groups exactly the same lines, and a short key needs no allocation.
  std::unordered_map<std::string, char32_t, TextHash, std::equal_to<>> interned;
  auto intern = [&](std::string_view id) {
    if (auto it = interned.find(id); it != interned.end()) return it->second;
    const auto n = static_cast<char32_t>(interned.size());
    interned.emplace(std::string(id), n);
    return n;
  };
  std::unordered_map<std::u32string, std::size_t, KeyHash, std::equal_to<>> index;
  std::u32string key;
  // Lines are read as views: only a chain met for the first time is copied.
  auto folded = line_reader::for_each_chain_view(chains_path(), [&](const line_reader::ChainLineView& line) {
    if (line.premises.empty()) return;
    key.clear();
    key.push_back(intern(line.conclusion));
    key.push_back(static_cast<char32_t>(line.relation));
    for (const auto premise : line.premises) key.push_back(intern(premise));
    std::sort(key.begin() + 2, key.end());
    key.erase(std::unique(key.begin() + 2, key.end()), key.end());
    if (auto it = index.find(std::u32string_view(key)); it != index.end()) {
      MergedChain& chain = chains[it->second];
      if (!chain.topic && line.topic) chain.topic.emplace(*line.topic);
      if (!chain.attribution) chain.attribution = line.attribution;
      add_points(chain.provenance, seen[it->second], line.provenance);
      return;
    }
    index.emplace(key, chains.size());
    MergedChain& chain = chains.emplace_back();
    chain.id = line.id;
    chain.premises.assign(line.premises.begin(), line.premises.end());
    chain.conclusion = line.conclusion;
    for (const auto& [chat, message] : line.provenance) chain.provenance.push_back({std::string(chat), std::string(message)});
    if (line.created_at) chain.created_at.emplace(*line.created_at);
    if (line.topic) chain.topic.emplace(*line.topic);
    chain.attribution = line.attribution;
    chain.relation = line.relation;
    seen.emplace_back();
  });
  if (!folded) return std::unexpected(std::move(folded.error()));
  return chains;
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

ChainKey chain_key(const std::vector<std::string>& premises, const std::string& conclusion, Relation relation) {
  ChainKey key{premises, conclusion, relation};
  std::stable_sort(key.premises.begin(), key.premises.end());
  key.premises.erase(std::unique(key.premises.begin(), key.premises.end()), key.premises.end());
  return key;
}

std::size_t ChainKeyHash::operator()(const ChainKey& key) const noexcept {
  std::size_t h = std::hash<std::string>{}(key.conclusion) ^ (static_cast<std::size_t>(key.relation) * 0x9e3779b97f4a7c15ULL);
  for (const auto& p : key.premises) h = (h * 1099511628211ULL) ^ std::hash<std::string>{}(p);
  return h;
}

}  // namespace veltrani::store
