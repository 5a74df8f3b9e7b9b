// PlanTree: a session's teaching plan, topics with permanent slug ids and
// the prerequisite edges between them, stored in the session record under
// "tree". Its JSON form is {"nodes": [{"id", "title", "summary"?}],
// "edges": [{"from", "to"}], "version"}; a reader also takes an array of
// the fields in that order in place of each object.
//
// A node's status (current, visited, upcoming) is never stored: it is
// derived from the "nodeId" tags of the tutor's checks in the transcript.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "store/session/record.h"

namespace veltrani::agents {

struct PlanNode {
  std::string id;
  std::string title;  // the id when no title was given
  std::optional<std::string> summary;
  friend bool operator==(const PlanNode&, const PlanNode&) = default;
};

// `from` must be understood before `to`.
struct PlanEdge {
  std::string from;
  std::string to;
  friend bool operator==(const PlanEdge&, const PlanEdge&) = default;
};

struct PlanTree {
  std::vector<PlanNode> nodes;  // declaration order
  std::vector<PlanEdge> edges;  // declaration order
  std::uint64_t version = 0;    // 1 for a session's first tree, +1 per replacement

  // Absent in, absent out; a value that does not read as a tree (a missing
  // key, a wrong type, a negative or fractional version) is absent too,
  // without a report.
  static std::optional<PlanTree> from_record_value(const std::optional<core::Json>& value);
  static std::optional<PlanTree> from_value(const core::Json& value);
  // The JSON form; "summary" only when present.
  core::Json to_value() const;

  // Exact, case-sensitive.
  bool has_node(std::string_view id) const;
  std::vector<std::string> node_ids() const;

  friend bool operator==(const PlanTree&, const PlanTree&) = default;
};

enum class PlanNodeStatus { Current, Visited, Upcoming };
// "current", "visited", "upcoming".
std::string_view status_name(PlanNodeStatus status);

struct DerivedStatuses {
  std::vector<std::string> visited;  // first-taught order, no repeats
  std::optional<std::string> current;

  // Current wins over visited; anything else is upcoming.
  PlanNodeStatus status_of(std::string_view id) const;
};

// Every structural problem, in order: duplicate ids, then per edge a
// self-loop and undeclared endpoints, then the first cycle found by a
// depth-first search from the nodes in declaration order. Empty when sound.
std::vector<std::string> validate_tree(const PlanTree& tree);

// The first cycle of the depth-first search above over all edges (also
// self-loops and edges to undeclared ids), as its ids with the first
// repeated at the end ("a", "b", "a"); none when the edges form a DAG.
std::optional<std::vector<std::string>> find_cycle(const PlanTree& tree);

// Statuses from the "nodeId" tags of the "open_response", "explain" and
// "quiz" calls of the record's complete replies: runs of one tag collapse,
// tags of nodes not in `tree` are dropped, the last tag is current.
DerivedStatuses derive_statuses(const store::SessionRecord& record, const PlanTree& tree);

}  // namespace veltrani::agents
