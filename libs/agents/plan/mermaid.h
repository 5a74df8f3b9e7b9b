// The tutor writes its teaching plan as one Mermaid flowchart block in a
// small dialect: a `graph`/`flowchart` header with a direction, node lines
// (`id`, `id[Title]`, `id(Title)`, `id("Title")`) and edge lines
// (`a --> b --> c`; `==>` and `-.->` mean the same). Everything else is
// refused with a message that repeats the accepted forms.
//
// Parsing always runs to the end of the text so that every problem comes
// back at once, each naming its line (counted from 1 over all lines, blank
// lines and comments included). Ids are permanent lowercase slugs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/plan/tree.h"

namespace veltrani::agents {

// One node reference of a node or edge line.
struct PlanEndpoint {
  std::string id;
  std::optional<std::string> title;
  friend bool operator==(const PlanEndpoint&, const PlanEndpoint&) = default;
};

// The tree (nodes in order of first mention, edges in written order without
// repeats, the given version), or every problem in line order followed by
// the empty-plan message and the tree's structural problems. Never both.
std::expected<PlanTree, std::vector<std::string>> parse_plan(std::string_view text, std::uint64_t version);

// Reads one endpoint text; on failure appends one message to `errors`.
std::optional<PlanEndpoint> parse_endpoint(std::string_view text, std::size_t line_number,
                                           std::vector<std::string>& errors);

// Exactly two white-space separated words: "graph" or "flowchart", then one
// of TD, TB, LR, RL, BT, both in any letter case.
bool is_header(std::string_view line);

// Runs of a-z and 0-9 joined by single "-" or "_".
bool is_slug(std::string_view id);

}  // namespace veltrani::agents
