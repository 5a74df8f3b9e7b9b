// The folded map: node lines folded by id, chain lines by chain key. Every
// line of the two largest logs passes through here, so the folds read
// lines as views into the reader's buffer, copy only what a node or chain
// keeps, and find earlier entries through flat hash slots keyed by
// positions in the result (no key is copied to look it up).
#include <algorithm>
#include <filesystem>
#include <system_error>
#include <unordered_map>

#include "store/graph/format.h"
#include "store/graph/hash_slots.h"
#include "store/graph/line_reader.h"
#include "store/graph/store.h"

namespace veltrani::store {
namespace {

using Points = std::vector<std::pair<std::string_view, std::string_view>>;

std::uint64_t point_hash(std::string_view chat, std::string_view message) {
  return hash_combine(text_hash(chat), text_hash(message));
}

// Membership in the growing alias and point lists of the result's entries:
// a linear scan while a list is short, an index once it grows (hub nodes
// gather thousands of points). Only long lists get an index, so the many
// short ones cost nothing; lists only grow at their end, so an index
// catches up as it goes.
class Seen {
 public:
  void add_alias(std::size_t owner, std::vector<std::string>& list, std::string_view alias) {
    if (list.size() < kIndexFrom) {
      if (std::ranges::find(list, alias) == list.end()) list.emplace_back(alias);
      return;
    }
    Index& index = aliases_[owner];
    for (; index.indexed < list.size(); ++index.indexed)
      index.slots.emplace(text_hash(list[index.indexed]), index.indexed, kAlwaysNew);
    const auto same = [&](std::uint32_t at) { return list[at] == alias; };
    if (index.slots.emplace(text_hash(alias), index.indexed, same).second) {
      list.emplace_back(alias);
      ++index.indexed;
    }
  }

  void add_points(std::size_t owner, std::vector<ProvenancePoint>& list, const Points& points) {
    for (const auto& [chat, message] : points) {
      if (list.size() < kIndexFrom) {
        const auto same = [&](const ProvenancePoint& p) { return p.chat_id == chat && p.message_id == message; };
        if (std::ranges::none_of(list, same)) list.push_back({std::string(chat), std::string(message)});
        continue;
      }
      Index& index = points_[owner];
      for (; index.indexed < list.size(); ++index.indexed) {
        const ProvenancePoint& p = list[index.indexed];
        index.slots.emplace(point_hash(p.chat_id, p.message_id), index.indexed, kAlwaysNew);
      }
      const auto same = [&](std::uint32_t at) { return list[at].chat_id == chat && list[at].message_id == message; };
      if (index.slots.emplace(point_hash(chat, message), index.indexed, same).second) {
        list.push_back({std::string(chat), std::string(message)});
        ++index.indexed;
      }
    }
  }

 private:
  static constexpr std::size_t kIndexFrom = 16;
  // A list may hold repeats (the first line's own are kept): each is filed.
  static constexpr auto kAlwaysNew = [](std::uint32_t) { return false; };

  struct Index {
    HashSlots slots;
    std::uint32_t indexed = 0;
  };
  std::unordered_map<std::size_t, Index> aliases_;
  std::unordered_map<std::size_t, Index> points_;
};

std::vector<ProvenancePoint> copy_points(const Points& points) {
  std::vector<ProvenancePoint> out;
  out.reserve(points.size());
  for (const auto& [chat, message] : points) out.push_back({std::string(chat), std::string(message)});
  return out;
}

// A chain key's premises: sorted byte-wise, without repeats.
void premise_set(const auto& premises, std::vector<std::string_view>& out) {
  out.assign(premises.begin(), premises.end());
  std::ranges::sort(out);
  out.erase(std::unique(out.begin(), out.end()), out.end());
}

// Room for the entries a log of this size holds when each has about
// `line_bytes` of lines, so that the result grows rarely (each growth moves
// every entry). Untouched room costs no memory; room left well unused is
// given back at the end (`fit`).
template <typename T>
void reserve_for(std::vector<T>& entries, const std::filesystem::path& log, std::size_t line_bytes) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(log, ec);
  if (!ec) entries.reserve(static_cast<std::size_t>(size / line_bytes));
}

template <typename T>
void fit(std::vector<T>& entries) {
  if (entries.capacity() > 2 * entries.size() + 1024) entries.shrink_to_fit();
}

}  // namespace

std::expected<std::vector<MergedNode>, StoreError> GraphStore::read_nodes_merged() const {
  if (auto ok = format::check_readable(dir_); !ok) return std::unexpected(std::move(ok.error()));
  std::vector<MergedNode> nodes;
  // A node has a few lines of some hundred bytes each.
  reserve_for(nodes, nodes_path(), 1024);
  HashSlots ids;
  ids.reserve(nodes.capacity());
  Seen seen;
  auto folded = line_reader::for_each_node_view(nodes_path(), [&](const line_reader::NodeLineView& line) {
    const auto same = [&](std::uint32_t at) { return nodes[at].id == line.id; };
    const auto [at, added] = ids.emplace(text_hash(line.id), static_cast<std::uint32_t>(nodes.size()), same);
    if (added) {
      MergedNode& node = nodes.emplace_back();
      node.id = line.id;
      node.name = line.name;
      node.statement = line.statement;
      node.aliases.assign(line.aliases.begin(), line.aliases.end());
      node.provenance = copy_points(line.provenance);
      if (line.created_at) node.created_at.emplace(*line.created_at);
      if (!node.provenance.empty()) node.birth_chat = node.provenance.front().chat_id;
      if (line.discipline) node.discipline.emplace(*line.discipline);
      return;
    }
    MergedNode& node = nodes[at];
    // A node met again is likely met more: grow its lists once, ahead.
    if (node.aliases.capacity() < node.aliases.size() + 1 + line.aliases.size())
      node.aliases.reserve(2 * (node.aliases.size() + 1 + line.aliases.size()));
    if (node.provenance.capacity() < node.provenance.size() + line.provenance.size())
      node.provenance.reserve(2 * (node.provenance.size() + line.provenance.size()));
    if (!line.statement.empty() && line.statement != node.statement) seen.add_alias(at, node.aliases, line.statement);
    for (const auto alias : line.aliases) seen.add_alias(at, node.aliases, alias);
    seen.add_points(at, node.provenance, line.provenance);
    if (!node.discipline && line.discipline) node.discipline.emplace(*line.discipline);
  });
  if (!folded) return std::unexpected(std::move(folded.error()));
  fit(nodes);
  return nodes;
}

std::expected<std::vector<MergedChain>, StoreError> GraphStore::read_chains_merged() const {
  if (auto ok = format::check_readable(dir_); !ok) return std::unexpected(std::move(ok.error()));
  std::vector<MergedChain> chains;
  // A chain line holds two or three ids, a point and a time: some 200 bytes.
  reserve_for(chains, chains_path(), 192);
  HashSlots keys;
  keys.reserve(chains.capacity());
  Seen seen;
  std::vector<std::string_view> premises, known;
  auto folded = line_reader::for_each_chain_view(chains_path(), [&](const line_reader::ChainLineView& line) {
    if (line.premises.empty()) return;
    // The key is hashed from the line's views; a chain already met is
    // compared by its own premises, put in key order again.
    premise_set(line.premises, premises);
    std::uint64_t hash = hash_combine(text_hash(line.conclusion), static_cast<std::uint64_t>(line.relation));
    for (const auto premise : premises) hash = hash_combine(hash, text_hash(premise));
    const auto same = [&](std::uint32_t at) {
      const MergedChain& chain = chains[at];
      if (chain.relation != line.relation || chain.conclusion != line.conclusion) return false;
      premise_set(chain.premises, known);
      return known == premises;
    };
    const auto [at, added] = keys.emplace(hash, static_cast<std::uint32_t>(chains.size()), same);
    if (!added) {
      MergedChain& chain = chains[at];
      if (!chain.topic && line.topic) chain.topic.emplace(*line.topic);
      if (!chain.attribution) chain.attribution = line.attribution;
      seen.add_points(at, chain.provenance, line.provenance);
      return;
    }
    MergedChain& chain = chains.emplace_back();
    chain.id = line.id;
    chain.premises.assign(line.premises.begin(), line.premises.end());
    chain.conclusion = line.conclusion;
    chain.provenance = copy_points(line.provenance);
    if (line.created_at) chain.created_at.emplace(*line.created_at);
    if (line.topic) chain.topic.emplace(*line.topic);
    chain.attribution = line.attribution;
    chain.relation = line.relation;
  });
  if (!folded) return std::unexpected(std::move(folded.error()));
  fit(chains);
  return chains;
}

}  // namespace veltrani::store
