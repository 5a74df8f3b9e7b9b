#include "store/graph/derive.h"

#include "store/graph/hash_slots.h"

#include <algorithm>
#include <limits>
#include <string_view>
#include <utility>

namespace veltrani::store::derive {
namespace {

using Edge = std::pair<std::uint32_t, std::uint32_t>;

// Longest path ending in each node, by taking nodes in topological order.
// Nodes that a cycle reaches never come out of that order; the others get
// their final depth. Returns whether every node came out.
bool longest_paths(std::size_t count, const std::vector<Edge>& edges, std::vector<std::uint32_t>& depth,
                   std::vector<bool>& settled) {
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
  depth.assign(count, 0);
  settled.assign(count, false);
  std::size_t done = 0;
  while (done < ready.size()) {
    std::uint32_t node = ready[done++];
    settled[node] = true;
    for (std::uint32_t k = first_out[node]; k < first_out[node + 1]; ++k) {
      std::uint32_t next = targets[k];
      if (depth[node] + 1 > depth[next]) depth[next] = depth[node] + 1;
      if (--indegree[next] == 0) ready.push_back(next);
    }
  }
  return done == count;
}

// The relaxation passes as such: later edges of a pass see the values that
// earlier edges of the same pass set, no depth passes `limit`, and at most
// `limit` passes are made. `ceiling` bounds each node's depth for good (its
// longest path when no cycle reaches it, else `limit`): an edge whose source
// has carried its ceiling, or whose target holds its own, can never change
// anything again, so it leaves the list and later passes walk only the edges
// still moving. The loop body has no branch on the data: which edges raise a
// depth is close to random, and mispredictions would cost more than the work.
void relax(std::uint64_t limit, std::vector<Edge> edges, const std::vector<std::uint32_t>& ceiling,
           std::vector<std::uint32_t>& depth) {
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  for (std::uint64_t pass = 0; pass < limit && !edges.empty(); ++pass) {
    bool changed = false;
    std::size_t kept = 0;
    for (const Edge& edge : edges) {
      const auto [from, to] = edge;
      const std::uint32_t source = depth[from];
      const std::uint32_t candidate = source + (source != kMax);
      const std::uint32_t current = depth[to];
      const bool raise = candidate <= limit && candidate > current;
      const std::uint32_t now = raise ? candidate : current;
      depth[to] = now;
      changed |= raise;
      edges[kept] = edge;
      kept += static_cast<unsigned>(source != ceiling[from]) & static_cast<unsigned>(now != ceiling[to]);
    }
    edges.resize(kept);
    if (!changed) break;
  }
}

}  // namespace

GraphSnapshot snapshot(std::vector<MergedNode> nodes, std::vector<MergedChain> chains) {
  GraphSnapshot out;
  out.nodes = std::move(nodes);

  // Ids are interned once so that the edge work below runs on integers;
  // `first` holds the position in `nodes` where each id is first met.
  HashSlots slots;
  slots.reserve(out.nodes.size());
  std::vector<std::uint32_t> first;
  first.reserve(out.nodes.size());
  for (std::uint32_t i = 0; i < out.nodes.size(); ++i) {
    const std::string& id = out.nodes[i].id;
    auto same = [&](std::uint32_t k) { return out.nodes[first[k]].id == id; };
    if (slots.emplace(text_hash(id), static_cast<std::uint32_t>(first.size()), same).second) first.push_back(i);
  }
  auto find = [&](const std::string& id) -> const std::uint32_t* {
    return slots.find(text_hash(id), [&](std::uint32_t k) { return out.nodes[first[k]].id == id; });
  };

  // Each surviving chain's interned conclusion, then its premises. The
  // chains that do not survive are dropped in place: a map whose chains all
  // hold moves none of them (tens of thousands, a dozen strings each).
  std::vector<std::uint32_t> interned;
  std::size_t kept = 0;
  for (std::size_t c = 0; c < chains.size(); ++c) {
    MergedChain& chain = chains[c];
    const std::size_t mark = interned.size();
    const std::uint32_t* at = find(chain.conclusion);
    bool valid = at != nullptr;
    if (valid) interned.push_back(*at);
    for (std::size_t p = 0; valid && p < chain.premises.size(); ++p) {
      at = find(chain.premises[p]);
      valid = at != nullptr;
      if (valid) interned.push_back(*at);
    }
    if (valid) {
      if (kept != c) chains[kept] = std::move(chain);
      ++kept;
    } else {
      interned.resize(mark);
    }
  }
  chains.erase(chains.begin() + static_cast<std::ptrdiff_t>(kept), chains.end());
  out.chains = std::move(chains);

  // Sized up front: the outputs hold tens of thousands of strings, and
  // regrowing them would move every one of them again.
  std::size_t arrows = 0, implications = 0, entail_premises = 0;
  for (const auto& chain : out.chains) {
    if (chain.relation != Relation::Entails && chain.premises.size() == 1) {
      ++arrows;
      continue;
    }
    ++implications;
    arrows += chain.premises.size() + 1;
    if (chain.relation == Relation::Entails) entail_premises += chain.premises.size();
  }
  out.arrows.reserve(arrows);
  out.implications.reserve(implications);
  out.logical_edges.reserve(entail_premises);

  // Logical pairs are told apart by their place in `logical`.
  HashSlots logical_pairs;
  logical_pairs.reserve(entail_premises);
  std::vector<Edge> logical;
  logical.reserve(entail_premises);
  const std::uint32_t* ids = interned.data();
  for (const auto& chain : out.chains) {
    const std::uint32_t* premise_ids = ids + 1;
    ids += 1 + chain.premises.size();
    const Relation relation = chain.relation;
    ++out.relation_counts[static_cast<std::size_t>(relation)];
    if (relation != Relation::Entails && chain.premises.size() == 1) {
      out.arrows.push_back({chain.premises.front(), chain.conclusion, relation});
      continue;
    }
    out.implications.push_back({chain.id, chain.id, relation});
    const std::uint32_t to = premise_ids[-1];
    for (std::size_t p = 0; p < chain.premises.size(); ++p) {
      const std::string& premise = chain.premises[p];
      out.arrows.push_back({premise, chain.id, relation});
      if (relation != Relation::Entails) continue;
      const Edge edge(premise_ids[p], to);
      const std::uint64_t key = (std::uint64_t{edge.first} << 32) | edge.second;
      auto same = [&](std::uint32_t k) { return logical[k] == edge; };
      if (logical_pairs.emplace(key, static_cast<std::uint32_t>(logical.size()), same).second) {
        logical.push_back(edge);
        out.logical_edges.push_back({premise, chain.conclusion, Relation::Entails});
      }
    }
    out.arrows.push_back({chain.id, chain.conclusion, relation});
  }

  out.clusters.reserve(out.nodes.size());
  for (const auto& node : out.nodes)
    if (node.birth_chat) out.clusters.insert_or_assign(node.id, *node.birth_chat);

  const std::size_t distinct = first.size();
  std::vector<std::uint32_t> depth(distinct, 0);
  if (!logical.empty()) {
    std::vector<std::uint32_t> longest;
    std::vector<bool> settled;
    if (longest_paths(distinct, logical, longest, settled)) {
      depth = std::move(longest);
    } else {
      // A depth held at the 32-bit maximum stays there when the limit is higher.
      const auto limit = static_cast<std::uint32_t>(
          std::min<std::size_t>(out.nodes.size(), std::numeric_limits<std::uint32_t>::max()));
      for (std::size_t i = 0; i < longest.size(); ++i)
        if (!settled[i]) longest[i] = limit;
      relax(out.nodes.size(), std::move(logical), longest, depth);
    }
  }
  out.depth.reserve(distinct);
  for (std::size_t k = 0; k < distinct; ++k) out.depth.emplace(out.nodes[first[k]].id, depth[k]);
  return out;
}

}  // namespace veltrani::store::derive
