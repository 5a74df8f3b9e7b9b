// The drawable view of the map: which chains still hold, the edges to draw,
// one extra node per chain drawn as an implication, entailment between
// propositions with a depth per proposition, the session each proposition
// was born in, and how many chains of each relation there are.
//
// `derive::snapshot` is pure: no file, no lock, no failure. Depths follow
// bounded relaxation passes over the entailment edges, so a cycle ends with
// depths no larger than the number of nodes instead of looping.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "store/graph/merged.h"
#include "store/graph/model.h"

namespace veltrani::store {

// The ids of implication nodes and arrows are views of the ids that the
// snapshot's own `chains` hold: a map of twenty thousand chains has some
// hundred thousand of them, and copying each was most of the derivation's
// cost. A snapshot therefore moves (its chains stay where they are) but is
// never copied, which would leave the copy's views on the original.

// A chain drawn as a node of its own (the routes call it "implication").
struct ImplicationNode {
  std::string_view id;        // the chain's id
  std::string_view chain_id;  // the chain's id again
  Relation relation = Relation::Entails;

  friend bool operator==(const ImplicationNode&, const ImplicationNode&) = default;
};

// A drawable edge between node ids and/or implication ids.
struct Arrow {
  std::string_view from;
  std::string_view to;
  Relation relation = Relation::Entails;

  friend bool operator==(const Arrow&, const Arrow&) = default;
};

struct GraphSnapshot {
  GraphSnapshot() = default;
  GraphSnapshot(GraphSnapshot&&) = default;
  GraphSnapshot& operator=(GraphSnapshot&&) = default;
  GraphSnapshot(const GraphSnapshot&) = delete;
  GraphSnapshot& operator=(const GraphSnapshot&) = delete;

  std::vector<MergedNode> nodes;    // as handed in
  std::vector<MergedChain> chains;  // the chains whose ids all name nodes
  std::vector<ImplicationNode> implications;
  std::vector<Arrow> arrows;
  std::vector<Arrow> logical_edges;  // premise -> conclusion of entails chains, each pair once
  // Keyed by views of the ids (and birth chats) that `nodes` holds, like
  // the arrows: ten thousand string copies apiece were a large share of the
  // derivation.
  std::unordered_map<std::string_view, std::string_view> clusters;  // node id -> birth chat
  std::unordered_map<std::string_view, std::uint32_t> depth;        // every node id
  std::array<std::size_t, kRelationCount> relation_counts{};  // indexed by Relation

  std::size_t count(Relation r) const { return relation_counts[static_cast<std::size_t>(r)]; }
};

namespace derive {

GraphSnapshot snapshot(std::vector<MergedNode> nodes, std::vector<MergedChain> chains);

}  // namespace derive
}  // namespace veltrani::store
