/*
 * Reads a plan tree from JSON and writes it back, checks its structure, and works out from a
 * transcript which node is current and which are visited. Reading runs from from_value into
 * read_node and read_edge, with fields hiding whether a record came as an object or an array; one
 * bad element makes the whole read come back empty. Structure is not judged while reading:
 * duplicate ids, undeclared endpoints and cycles pass through, and validate_tree reports them,
 * calling find_cycle last. The cycle search and derive_statuses work on string views into their
 * arguments, so what they return is copied into strings.
 */
#include "agents/plan/tree.h"

#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

namespace veltrani::agents {
namespace {

using core::Json;

const Json* member(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The fields of a record that may be written as an object or as an array of
// its fields in declaration order; null when it is neither, or when the
// array's length or a required key is off. Optional fields come back null.
std::optional<std::vector<const Json*>> fields(const Json& v, std::initializer_list<std::string_view> keys,
                                               std::size_t required) {
  // These pointers borrow from `v`, so they hold only while that JSON value lives unchanged.
  std::vector<const Json*> out;
  if (v.is_array()) {
    // The array form has no optional tail: ["a", "A"] fails against a node's three keys, and a
    // node without a summary must spell it as null. That slot then comes back as a pointer to a
    // JSON null, not as a null pointer.
    if (v.size() != keys.size()) return std::nullopt;
    for (const auto& e : v) out.push_back(&e);
    return out;
  }
  if (!v.is_object()) return std::nullopt;
  std::size_t i = 0;
  for (auto key : keys) {
    const Json* m = member(v, key);
    // Relies on the required keys standing first in `keys`. With required = 2 for a node, a
    // missing title (i = 1) fails, while a missing summary (i = 2) is kept as a null pointer.
    if (m == nullptr && i < required) return std::nullopt;
    out.push_back(m);
    ++i;
  }
  return out;
}

std::optional<std::string> string_of(const Json* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<PlanNode> read_node(const Json& v) {
  auto f = fields(v, {"id", "title", "summary"}, 2);
  if (!f) return std::nullopt;
  auto id = string_of((*f)[0]);
  auto title = string_of((*f)[1]);
  if (!id || !title) return std::nullopt;
  PlanNode node{std::move(*id), std::move(*title), std::nullopt};
  const Json* summary = (*f)[2];
  // Absence arrives in two shapes, a null pointer for a missing key and a JSON null, and both
  // leave the summary unset. A value of another type rejects the node.
  if (summary != nullptr && !summary->is_null()) {
    if (!summary->is_string()) return std::nullopt;
    node.summary = summary->get<std::string>();
  }
  return node;
}

std::optional<PlanEdge> read_edge(const Json& v) {
  auto f = fields(v, {"from", "to"}, 2);
  if (!f) return std::nullopt;
  auto from = string_of((*f)[0]);
  auto to = string_of((*f)[1]);
  if (!from || !to) return std::nullopt;
  return PlanEdge{std::move(*from), std::move(*to)};
}

std::optional<std::uint64_t> read_version(const Json* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  // A non-negative number may still be held as signed, for example when the JSON was built in code
  // from an int, so it gets a second chance here. Floats fail both tests, even 1.0.
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

// derive_statuses dereferences assistant() with no null check of its own and relies on this test
// having passed.
bool is_complete_reply(const store::StoredMessage& m) {
  const auto* r = m.assistant();
  return r != nullptr && !r->generation_failed();
}

bool is_tagging_tool(std::string_view name) {
  return name == "open_response" || name == "explain" || name == "quiz";
}

}  // namespace

std::optional<PlanTree> PlanTree::from_record_value(const std::optional<core::Json>& value) {
  if (!value) return std::nullopt;
  return from_value(*value);
}

std::optional<PlanTree> PlanTree::from_value(const core::Json& value) {
  auto f = fields(value, {"nodes", "edges", "version"}, 3);
  if (!f) return std::nullopt;
  const Json* nodes = (*f)[0];
  const Json* edges = (*f)[1];
  // All three keys are required, so neither pointer can be null here, whichever form was read.
  if (!nodes->is_array() || !edges->is_array()) return std::nullopt;
  auto version = read_version((*f)[2]);
  if (!version) return std::nullopt;
  PlanTree tree;
  tree.version = *version;
  tree.nodes.reserve(nodes->size());
  for (const auto& n : *nodes) {
    auto node = read_node(n);
    if (!node) return std::nullopt;
    tree.nodes.push_back(std::move(*node));
  }
  tree.edges.reserve(edges->size());
  for (const auto& e : *edges) {
    auto edge = read_edge(e);
    if (!edge) return std::nullopt;
    tree.edges.push_back(std::move(*edge));
  }
  return tree;
}

// Writes the object form whatever form was read. The order of the assignments matters: a test
// compares the dumped text, with nodes, edges and version in that order.
core::Json PlanTree::to_value() const {
  Json nodes_json = Json::array();
  for (const auto& n : nodes) {
    Json node = Json::object();
    node["id"] = n.id;
    node["title"] = n.title;
    if (n.summary) node["summary"] = *n.summary;
    nodes_json.push_back(std::move(node));
  }
  Json edges_json = Json::array();
  for (const auto& e : edges) {
    Json edge = Json::object();
    edge["from"] = e.from;
    edge["to"] = e.to;
    edges_json.push_back(std::move(edge));
  }
  Json out = Json::object();
  out["nodes"] = std::move(nodes_json);
  out["edges"] = std::move(edges_json);
  out["version"] = version;
  return out;
}

bool PlanTree::has_node(std::string_view id) const {
  for (const auto& n : nodes) {
    if (n.id == id) return true;
  }
  return false;
}

std::vector<std::string> PlanTree::node_ids() const {
  std::vector<std::string> ids;
  ids.reserve(nodes.size());
  for (const auto& n : nodes) ids.push_back(n.id);
  return ids;
}

std::string_view status_name(PlanNodeStatus status) {
  switch (status) {
    case PlanNodeStatus::Current: return "current";
    case PlanNodeStatus::Visited: return "visited";
    case PlanNodeStatus::Upcoming: return "upcoming";
  }
  // Reached only by a value outside the three enumerators. With no default label in the switch, a
  // compiler that checks enum switches can point out a new enumerator.
  return "upcoming";
}

PlanNodeStatus DerivedStatuses::status_of(std::string_view id) const {
  // Tested first because a node that was taught, left and returned to is in `visited` as well as
  // being current.
  if (current && *current == id) return PlanNodeStatus::Current;
  for (const auto& v : visited) {
    if (v == id) return PlanNodeStatus::Visited;
  }
  return PlanNodeStatus::Upcoming;
}

std::optional<std::vector<std::string>> find_cycle(const PlanTree& tree) {
  std::unordered_map<std::string_view, std::vector<std::string_view>> successors;
  // Filled completely before the search starts, since the frames keep pointers to these lists. A
  // node without outgoing edges has no entry and uses kNone instead.
  for (const auto& e : tree.edges) successors[e.from].push_back(e.to);

  enum class Visit { OnPath, Done };
  std::unordered_map<std::string_view, Visit> state;  // absent: unvisited
  static const std::vector<std::string_view> kNone;

  // The recursive search of the definition, unrolled so that a long chain
  // of prerequisites cannot exhaust the stack: each frame is a node on the
  // path and the index of its next successor.
  struct Frame {
    std::string_view id;
    const std::vector<std::string_view>* next;
    std::size_t at = 0;
  };
  std::vector<Frame> path;
  auto enter = [&](std::string_view id) {
    state[id] = Visit::OnPath;
    auto it = successors.find(id);
    path.push_back(Frame{id, it == successors.end() ? &kNone : &it->second});
  };

  for (const auto& root : tree.nodes) {
    // The path is empty between roots, so a node already in `state` is Done and led to no cycle.
    // Undeclared ids are not roots: they are met only through edges from declared nodes.
    if (state.contains(root.id)) continue;
    enter(root.id);
    while (!path.empty()) {
      Frame& top = path.back();
      if (top.at == top.next->size()) {
        state[top.id] = Visit::Done;
        path.pop_back();
        continue;
      }
      // The index moves on before the child is entered, so the frame resumes at its next successor
      // afterwards. `s` is a copy because enter may reallocate `path` and leave `top` dangling; do
      // not use `top` after that call.
      std::string_view s = (*top.next)[top.at++];
      auto it = state.find(s);
      if (it == state.end()) {
        enter(s);
      } else if (it->second == Visit::OnPath) {
        // An edge back to a node on the path closes a cycle, and the nodes before that one merely
        // lead into it. With edges a to b, b to c and c to b, the path is a, b, c and `s` is b: a
        // is skipped, b and c are copied, and b is appended to give b, c, b.
        std::vector<std::string> cycle;
        bool in = false;
        for (const auto& f : path) {
          in = in || f.id == s;
          if (in) cycle.emplace_back(f.id);
        }
        cycle.emplace_back(s);
        return cycle;
      }
    }
  }
  return std::nullopt;
}

std::vector<std::string> validate_tree(const PlanTree& tree) {
  std::vector<std::string> problems;
  std::unordered_set<std::string_view> ids;
  for (const auto& n : tree.nodes) {
    // Reports each repeat after the first, so three nodes with one id give two messages.
    if (!ids.insert(n.id).second) problems.push_back(fmt::format("duplicate node id `{}`", n.id));
  }
  for (const auto& e : tree.edges) {
    if (e.from == e.to) problems.push_back(fmt::format("`{}` cannot be its own prerequisite (self-loop)", e.from));
    if (!ids.contains(e.from)) {
      problems.push_back(
          fmt::format("edge `{} --> {}` references `{}`, which is not a declared node", e.from, e.to, e.from));
    }
    if (!ids.contains(e.to)) {
      problems.push_back(
          fmt::format("edge `{} --> {}` references `{}`, which is not a declared node", e.from, e.to, e.to));
    }
  }
  if (auto cycle = find_cycle(tree)) {
    problems.push_back(
        fmt::format("the map has a cycle ({}) — prerequisites must form a DAG", fmt::join(*cycle, " --> ")));
  }
  return problems;
}

DerivedStatuses derive_statuses(const store::SessionRecord& record, const PlanTree& tree) {
  std::vector<std::string_view> tags;
  for (const auto& m : record.messages) {
    if (!is_complete_reply(m)) continue;
    for (const auto& block : m.assistant()->content) {
      const auto* call = block.as_tool_call();
      if (call == nullptr || !is_tagging_tool(call->name) || !call->arguments.is_object()) continue;
      const Json* node_id = member(call->arguments, "nodeId");
      if (node_id == nullptr || !node_id->is_string()) continue;
      // The view points into the record's own string, which stays put because the record is not
      // modified here.
      const auto& tag = node_id->get_ref<const std::string&>();
      if (tag.empty()) continue;
      if (tags.empty() || tags.back() != tag) tags.push_back(tag);
    }
  }
  // Unknown tags go only after the runs have collapsed, so equal
  // neighbours may meet again here; that is harmless below.
  std::erase_if(tags, [&](std::string_view t) { return !tree.has_node(t); });

  DerivedStatuses out;
  if (tags.empty()) return out;
  out.current = std::string(tags.back());
  std::unordered_set<std::string_view> seen;
  // The last tag is left out because it is the current one, but its node still counts as visited
  // if it was tagged earlier. Tags a, b, a give current a and visited a, b.
  for (std::size_t i = 0; i + 1 < tags.size(); ++i) {
    if (seen.insert(tags[i]).second) out.visited.emplace_back(tags[i]);
  }
  return out;
}

}  // namespace veltrani::agents
