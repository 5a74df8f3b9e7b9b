/*
 * Turns plan text into a tree in one pass over its lines. parse_plan sorts each line into blank,
 * comment, header, unsupported statement, node or edge; edge lines are cut by split_edge, and
 * parse_endpoint reads each piece as well as whole node lines. Readable endpoints go into a
 * NodeList, which merges repeated mentions, while problems gather in one shared vector so that a
 * bad line does not stop the pass. At the end validate_tree checks the collected nodes and edges,
 * and a single problem is enough to withhold the tree.
 */
#include "agents/plan/mermaid.h"

#include <array>
#include <set>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "core/utf8.h"
#include "tools/unicode/unicode.h"

namespace veltrani::agents {
namespace {

constexpr std::string_view kHint =
    "accepted forms are a node line (`id`, `id[Title]`, `id(Title)` or `id(\"Title\")`) or an edge line "
    "(`from --> to`, chains allowed; `==>` and `-.->` also work)";

// A plain prefix test on the whole line: "end" also refuses a line that starts with `endocrine`,
// and "style" one that starts with `styles`. "class " keeps its space so that `classroom` can
// still open a line.
bool starts_with_unsupported(std::string_view lowered) {
  static constexpr std::array<std::string_view, 7> kPrefixes = {
      "subgraph", "end", "style", "classdef", "class ", "linkstyle", "click"};
  for (auto p : kPrefixes) {
    if (lowered.starts_with(p)) return true;
  }
  return false;
}

// The endpoint texts of an edge line, trimmed, split at every arrow.
std::vector<std::string_view> split_edge(std::string_view line) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  std::size_t i = 0;
  // For `a --> b` the arrow is found at index 2, "a" is stored and the next part starts at 5. In
  // `a ---> b` the match comes one character later, so the first part is "a -" and fails as an id.
  // An arrow at either end leaves an empty part, which parse_endpoint reports as a missing
  // endpoint.
  while (i < line.size()) {
    std::size_t arrow = 0;
    if (line.substr(i, 4) == "-.->") {
      arrow = 4;
    } else if (line.substr(i, 3) == "==>" || line.substr(i, 3) == "-->") {
      arrow = 3;
    }
    if (arrow == 0) {
      ++i;
      continue;
    }
    parts.push_back(core::utf8::trim(line.substr(start, i - start)));
    i += arrow;
    start = i;
  }
  parts.push_back(core::utf8::trim(line.substr(start)));
  return parts;
}

// Must know the same arrows as split_edge; one missing here would send its line to the node
// branch.
bool is_edge_line(std::string_view line) {
  return line.find("-.->") != std::string_view::npos || line.find("==>") != std::string_view::npos ||
         line.find("-->") != std::string_view::npos;
}

// Nodes in order of first mention; a title once given is never replaced.
class NodeList {
 public:
  void enter(PlanEndpoint endpoint) {
    // The key is a copy of the id, and the stored index is the place the new node is about to
    // take, so the node has to be appended right after.
    auto [it, fresh] = index_.try_emplace(endpoint.id, nodes_.size());
    if (fresh) {
      // Built before the id is moved into the node, because an untitled node copies its id as
      // title.
      std::string title = endpoint.title ? std::move(*endpoint.title) : endpoint.id;
      nodes_.push_back(PlanNode{std::move(endpoint.id), std::move(title), std::nullopt});
      return;
    }
    PlanNode& node = nodes_[it->second];
    // A title equal to the id counts as not given yet: `b` followed by `b("Second topic")` takes
    // the title, and a later `b[Other]` changes nothing.
    if (endpoint.title && node.title == node.id) node.title = std::move(*endpoint.title);
  }
  bool empty() const { return nodes_.empty(); }
  // Leaves index_ pointing at nodes that are gone, so nothing may be entered afterwards.
  std::vector<PlanNode> take() { return std::move(nodes_); }

 private:
  std::vector<PlanNode> nodes_;
  std::unordered_map<std::string, std::size_t> index_;
};

}  // namespace

bool is_slug(std::string_view id) {
  if (id.empty()) return false;
  bool after_separator = true;  // the start behaves like a separator: no separator may follow it
  for (char c : id) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      after_separator = false;
    } else if (c == '-' || c == '_') {
      if (after_separator) return false;
      after_separator = true;
    } else {
      return false;
    }
  }
  // Still set after a trailing separator, which refuses `x_`.
  return !after_separator;
}

bool is_header(std::string_view line) {
  auto w = tools::unicode::split_white_space(line);
  if (w.size() != 2) return false;
  auto kind = tools::unicode::to_lower(w[0]);
  auto direction = tools::unicode::to_lower(w[1]);
  return (kind == "graph" || kind == "flowchart") &&
         (direction == "td" || direction == "tb" || direction == "lr" || direction == "rl" || direction == "bt");
}

std::optional<PlanEndpoint> parse_endpoint(std::string_view text, std::size_t line_number,
                                           std::vector<std::string>& errors) {
  text = core::utf8::trim(text);
  if (text.empty()) {
    errors.push_back(fmt::format("line {}: an edge is missing one of its endpoints; {}", line_number, kHint));
    return std::nullopt;
  }
  // Whichever bracket comes first ends the id, so `a[Rates (per second)]` splits at the square one
  // and the round pair stays in the title.
  std::size_t open = text.find_first_of("[(");
  std::string_view id = core::utf8::trim(text.substr(0, open));
  std::string_view label = open == std::string_view::npos ? std::string_view() : core::utf8::trim(text.substr(open));
  // Checked before the label, so `[Title]` is reported as an empty id and not as a bad title.
  if (!is_slug(id)) {
    errors.push_back(fmt::format(
        "line {}: `{}` is not a valid node id — ids are permanent lowercase slugs: lowercase letters and digits "
        "joined by hyphens or underscores (e.g. `chain-rule`, `le-chatelier`)",
        line_number, id));
    return std::nullopt;
  }
  PlanEndpoint out{std::string(id), std::nullopt};
  if (open == std::string_view::npos) return out;

  bool square = label.starts_with('[') && label.ends_with(']');
  bool round = label.starts_with('(') && label.ends_with(')');
  if (label.size() < 2 || !(square || round)) {
    errors.push_back(fmt::format("line {}: could not read the title of `{}`; {}", line_number, id, kHint));
    return std::nullopt;
  }
  std::string_view inner = core::utf8::trim(label.substr(1, label.size() - 2));
  // Quotes go after the outer trim and the rest is not trimmed again, so blanks inside them
  // survive. The length test keeps a lone `"` as a title instead of reading it as both ends of a
  // pair.
  if (inner.size() >= 2 && inner.front() == '"' && inner.back() == '"') inner = inner.substr(1, inner.size() - 2);
  // An empty title is no error; it stays unset and the node shows its id.
  if (!inner.empty()) out.title = std::string(inner);
  return out;
}

std::expected<PlanTree, std::vector<std::string>> parse_plan(std::string_view text, std::uint64_t version) {
  std::vector<std::string> errors;
  NodeList nodes;
  std::vector<PlanEdge> edges;
  std::set<std::pair<std::string, std::string>> edge_set;
  bool header_seen = false;

  std::size_t line_number = 0;
  std::size_t pos = 0;
  // Runs once more when pos equals the size, which covers empty text and a final newline; the last
  // line sets pos past the size and ends the loop.
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view raw = text.substr(pos, end - pos);
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    pos = end + 1;
    ++line_number;

    std::string_view line = core::utf8::trim(raw);
    if (line.empty() || line.starts_with("%%")) continue;
    if (!header_seen) {
      // Set even when the check fails, so the header is reported once. The failed line then goes
      // on as an ordinary statement, and its nodes and edges still count.
      header_seen = true;
      if (is_header(line)) continue;
      errors.push_back(fmt::format(
          "line {}: the first line must be a `graph` or `flowchart` header with a direction (TD, TB, LR, RL or BT), "
          "e.g. `graph TD`",
          line_number));
    }
    // Only the prefix test looks at the lower-cased line: ids stay case-sensitive.
    if (starts_with_unsupported(tools::unicode::to_lower(line))) {
      errors.push_back(
          fmt::format("line {}: subgraphs, styles and classes are not part of the plan dialect; {}", line_number, kHint));
      continue;
    }
    // Has to come before the node branch, where `flowchart LR` would fail as an id because of its
    // space.
    if (is_header(line)) continue;

    if (!is_edge_line(line)) {
      if (auto endpoint = parse_endpoint(line, line_number, errors)) nodes.enter(std::move(*endpoint));
      continue;
    }
    std::vector<std::optional<std::string>> ids;
    for (auto part : split_edge(line)) {
      auto endpoint = parse_endpoint(part, line_number, errors);
      if (!endpoint) {
        // The empty slot holds the place of an unreadable endpoint, so `a --> B --> c` does not
        // turn into an edge from a to c.
        ids.emplace_back();
        continue;
      }
      // Copied first, since the next step moves the endpoint away.
      ids.emplace_back(endpoint->id);
      nodes.enter(std::move(*endpoint));
    }
    for (std::size_t i = 0; i + 1 < ids.size(); ++i) {
      if (!ids[i] || !ids[i + 1]) continue;
      const std::string& a = *ids[i];
      const std::string& b = *ids[i + 1];
      if (a == b) {
        errors.push_back(fmt::format("line {}: `{} --> {}` is a self-loop — a node cannot be its own prerequisite",
                                     line_number, a, b));
      } else if (edge_set.emplace(a, b).second) {
        // Reached only for a pair not seen before; self-loops are kept out too, so validate_tree
        // does not meet them.
        edges.push_back(PlanEdge{a, b});
      }
    }
  }

  // Added only when no line was refused, since those messages already explain why there are no
  // nodes. It must also run before take() empties the list.
  if (nodes.empty() && errors.empty()) errors.emplace_back("the plan is empty — declare at least one node");
  PlanTree tree{nodes.take(), std::move(edges), version};
  // Runs even after line errors, on whatever could be read, so a cycle is reported along with them
  // and after them.
  for (auto& problem : validate_tree(tree)) errors.push_back(std::move(problem));
  if (!errors.empty()) return std::unexpected(std::move(errors));
  return tree;
}

}  // namespace veltrani::agents
