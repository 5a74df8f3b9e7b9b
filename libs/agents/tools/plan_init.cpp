/*
 * Turns the tutor's Mermaid text into the scope's plan tree and reports the ids it found. run()
 * parses the block under the next version number and touches the scope only after the parse has
 * succeeded, so a refused block leaves the earlier tree in force.
 */
#include "agents/tools/plan_init.h"

#include <fmt/format.h>

#include "agents/plan/mermaid.h"

namespace veltrani::agents {

std::string PlanInitTool::description() const {
  return "Author the session's plan map as one mermaid graph block. Call it once right after the probe concludes, to "
         "present the map, and call it again whenever the map is wrong: the new block replaces the old tree "
         "wholesale. Mechanics: a `graph TD` header (any direction), one node per line as `slug[Short Title]`, and "
         "edges `from --> to` meaning 'from must be understood before to'; chains are allowed. Slugs are permanent "
         "lowercase ids (lowercase letters and digits joined by hyphens or underscores), chosen once and kept across "
         "rewrites. There is no node-count ceiling: make the map as elaborate as the subject genuinely needs; "
         "elaborate is fine, wrong is not. Every teach-phase check names its node via `nodeId`, and the lesson's "
         "position (current / visited / upcoming) derives from those tags: never mark progress yourself.";
}

core::Json PlanInitTool::input_schema() const {
  return object_schema_lenient({{"mermaid", json_schema::text("The whole map as a mermaid graph block.", true), true}});
}

tools::ToolOutcome PlanInitTool::run(const core::Json& args) {
  std::string text;
  // A missing or non-string `mermaid` leaves the text empty, and the parser then refuses it as an
  // empty plan.
  if (const core::Json* m = find_member(args, "mermaid"); m != nullptr && m->is_string()) text = m->get<std::string>();
  // Without a tree the version is 0 + 1 = 1; after version 6 it is 7.
  const std::uint64_t version = scope_->tree_version().value_or(0) + 1;
  auto tree = parse_plan(text, version);
  if (!tree) return invalid(name(), tree.error());

  // Message and details are built first, because the tree is moved into the scope at the end.
  auto message = fmt::format(
      "ok: plan saved with nodes [{}]. These ids are now the only valid `nodeId` values for every subsequent check — "
      "reference them exactly.",
      fmt::join(tree->node_ids(), ", "));
  core::Json details = core::Json::object();
  details["ok"] = true;
  details["tree"] = tree->to_value();
  scope_->set_tree(std::move(*tree));
  return tools::ToolOutcome::text(std::move(message)).with_details(std::move(details));
}

}  // namespace veltrani::agents
