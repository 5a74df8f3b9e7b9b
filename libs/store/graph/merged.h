// The map as every reader sees it: the node and chain lines of the logs
// folded into one `MergedNode` per node id and one `MergedChain` per chain
// key, in the order in which each id or key first occurs in its log.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "store/graph/model.h"

namespace veltrani::store {

struct MergedNode {
  std::string id;
  std::string name;       // of the first line
  std::string statement;  // of the first line; never changes
  // The first line's aliases as they are, then each later line's new
  // statement and new aliases, in the order met.
  std::vector<std::string> aliases;
  std::vector<ProvenancePoint> provenance;  // first line's, then new points
  std::optional<std::string> created_at;    // of the first line
  std::optional<std::string> birth_chat;    // chat of the first line's first point
  std::optional<std::string> discipline;    // the first any line carries

  friend bool operator==(const MergedNode&, const MergedNode&) = default;
};

struct MergedChain {
  std::string id;                       // of the first line with this key
  std::vector<std::string> premises;    // that line's, unsorted, repeats kept
  std::string conclusion;
  std::vector<ProvenancePoint> provenance;
  std::optional<std::string> created_at;
  std::optional<std::string> topic;        // the first any line carries
  std::optional<std::string> attribution;  // the first any line carries
  Relation relation = Relation::Entails;

  friend bool operator==(const MergedChain&, const MergedChain&) = default;
};

// What makes two chain lines the same chain: the premises sorted byte-wise
// without repeats, the conclusion and the relation. Nothing is trimmed or
// case-folded, and the line's own id plays no part.
struct ChainKey {
  std::vector<std::string> premises;
  std::string conclusion;
  Relation relation = Relation::Entails;

  friend bool operator==(const ChainKey&, const ChainKey&) = default;
};

struct ChainKeyHash {
  std::size_t operator()(const ChainKey& key) const noexcept;
};

ChainKey chain_key(const std::vector<std::string>& premises, const std::string& conclusion, Relation relation);

}  // namespace veltrani::store
