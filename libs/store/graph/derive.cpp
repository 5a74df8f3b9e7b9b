#include "store/graph/derive.h"

#include <limits>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace veltrani::store::derive {
namespace {

using Edge = std::pair<std::uint32_t, std::uint32_t>;

// Longest path ending in each node when the edges form no cycle; the
// relaxation passes reach the same fixed point, only slower. Returns false
// (and leaves `depth` alone) when there is a cycle.
bool depths_without_cycle(std::size_t count, const std::vector<Edge>& edges, std::vector<std::uint32_t>& depth) {
  std::vector<std::uint32_t> indegree(count, 0);
  std::vector<std::uint32_t> first_out(count + 1, 0);
  for (const auto& [from, to] : edges) {
    ++indegree[to];
    ++first_out[from + 1];
  }
  for (std::size_t i = 0; i < count; ++i) first_out[i + 1] += first_out[i];
  std::vector<std::uint32_t> targets(edges.size());
  std::vector<std::uint32_t> fill(first_out.begin(), first_out.end() - 1);
  for (const auto& [from, to] : edges) targets[fill[from]++] = to;

  std::vector<std::uint32_t> ready;
  ready.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i)
    if (indegree[i] == 0) ready.push_back(i);
  std::vector<std::uint32_t> result(count, 0);
  std::size_t done = 0;
  while (done < ready.size()) {
    std::uint32_t node = ready[done++];
    for (std::uint32_t k = first_out[node]; k < first_out[node + 1]; ++k) {
      std::uint32_t next = targets[k];
      if (result[node] + 1 > result[next]) result[next] = result[node] + 1;
      if (--indegree[next] == 0) ready.push_back(next);
    }
  }
  if (done != count) return false;
  depth = std::move(result);
  return true;
}

// The relaxation passes as such: later edges of a pass see the values that
// earlier edges of the same pass set, no depth passes `limit`, and at most
// `limit` passes are made.
void relax(std::uint64_t limit, const std::vector<Edge>& edges, std::vector<std::uint32_t>& depth) {
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  for (std::uint64_t pass = 0; pass < limit; ++pass) {
    bool changed = false;
    for (const auto& [from, to] : edges) {
      std::uint32_t candidate = depth[from] == kMax ? kMax : depth[from] + 1;
      if (candidate <= limit && candidate > depth[to]) {
        depth[to] = candidate;
        changed = true;
      }
    }
    if (!changed) break;
  }
}

}  // namespace

GraphSnapshot snapshot(std::vector<MergedNode> nodes, std::vector<MergedChain> chains) {
  GraphSnapshot out;
  out.nodes = std::move(nodes);

  // Ids are interned once so that the edge work below runs on integers.
  std::unordered_map<std::string_view, std::uint32_t> index;
  index.reserve(out.nodes.size());
  for (const auto& node : out.nodes) index.try_emplace(node.id, static_cast<std::uint32_t>(index.size()));
  auto find = [&](const std::string& id) -> const std::uint32_t* {
    auto it = index.find(id);
    return it == index.end() ? nullptr : &it->second;
  };

  out.chains.reserve(chains.size());
  for (auto& chain : chains) {
    bool valid = find(chain.conclusion) != nullptr;
    for (const auto& premise : chain.premises) valid = valid && find(premise) != nullptr;
    if (valid) out.chains.push_back(std::move(chain));
  }

  std::unordered_set<std::uint64_t> logical_pairs;
  std::vector<Edge> logical;
  for (const auto& chain : out.chains) {
    const Relation relation = chain.relation;
    ++out.relation_counts[static_cast<std::size_t>(relation)];
    if (relation != Relation::Entails && chain.premises.size() == 1) {
      out.arrows.push_back({chain.premises.front(), chain.conclusion, relation});
      continue;
    }
    out.implications.push_back({chain.id, chain.id, relation});
    const std::uint32_t to = *find(chain.conclusion);
    for (const auto& premise : chain.premises) {
      out.arrows.push_back({premise, chain.id, relation});
      if (relation != Relation::Entails) continue;
      const std::uint32_t from = *find(premise);
      if (logical_pairs.insert((std::uint64_t{from} << 32) | to).second) {
        logical.emplace_back(from, to);
        out.logical_edges.push_back({premise, chain.conclusion, Relation::Entails});
      }
    }
    out.arrows.push_back({chain.id, chain.conclusion, relation});
  }

  for (const auto& node : out.nodes)
    if (node.birth_chat) out.clusters.insert_or_assign(node.id, *node.birth_chat);

  std::vector<std::uint32_t> depth(index.size(), 0);
  if (!logical.empty() && !depths_without_cycle(index.size(), logical, depth)) relax(out.nodes.size(), logical, depth);
  out.depth.reserve(index.size());
  for (const auto& [id, i] : index) out.depth.emplace(std::string(id), depth[i]);
  return out;
}

}  // namespace veltrani::store::derive
