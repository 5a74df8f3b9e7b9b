// The merge of one extraction batch into the map. Each finding becomes a
// node line: under the existing node the auditor linked it to, when that
// link holds, else under a new "prop" id. Each finding chain that can be
// tied to nodes becomes a chain line under a new "arg" id, unless it is
// circular or adds premises to an entailment already known for the same
// conclusion. Then the batch's coverage rows are appended. Only appends:
// repeated lines fold into one node or chain when the map is read.
//
// Identity comes from the auditor alone; names and statements are never
// compared. The merge only withdraws links that point at no node, cross
// subjects without the auditor's mark, or would make the two sides of a
// contradiction one node.
//
// The whole merge holds the graph folder's write lock, so no removal can
// rewrite the logs between what it read and what it appends.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "core/clock.h"
#include "core/random.h"
#include "store/errors/store_error.h"
#include "store/graph/model.h"
#include "store/graph/store.h"

namespace veltrani::store {

// A proposition as the extractor reported it; `id` is valid in its batch only.
struct Finding {
  std::string id;
  std::string name;
  std::string statement;
  std::vector<std::string> aliases;
  std::optional<std::string> message_id;
};

// An argument as the extractor reported it: premises and conclusion are
// finding ids of the batch or ids of existing nodes.
struct FindingChain {
  std::vector<std::string> premises;
  std::string conclusion;
  std::optional<std::string> message_id;
  std::optional<std::string> topic;
  std::optional<std::string> attribution;
  Relation relation = Relation::Entails;
};

struct MergeInput {
  std::string chat_id;  // the session's id, or the notes source's
  std::vector<Finding> findings;
  std::vector<FindingChain> chains;
  std::vector<CoverageRow> coverage_rows;
  std::string created_at;  // one timestamp for the whole batch
  std::optional<std::string> discipline;
  std::unordered_map<std::string, std::string> links;  // finding id -> existing node id
  std::unordered_set<std::string> cross_discipline;    // finding ids allowed to cross subjects
  bool source_present = true;
};

struct Merged {
  std::size_t nodes_created = 0;
  std::size_t nodes_linked = 0;
  std::size_t chains_added = 0;
  std::size_t chains_dropped = 0;
  std::size_t links_revoked = 0;

  friend bool operator==(const Merged&, const Merged&) = default;
};

// Nothing was read or written: the batch's session or source is gone.
struct SourceGone {
  friend bool operator==(const SourceGone&, const SourceGone&) = default;
};

using MergeOutcome = std::variant<Merged, SourceGone>;

namespace merge {

// Errors: a read error (a too-new map included) or an id that cannot be
// minted, before anything is written; then the first failing append, which
// leaves the earlier appends in place (nodes, then chains, then coverage).
std::expected<MergeOutcome, StoreError> apply_merge(const GraphStore& store, MergeInput input,
                                                    core::RandomSource& random = core::system_random(),
                                                    const core::Clock& clock = core::system_clock());

}  // namespace merge
}  // namespace veltrani::store
