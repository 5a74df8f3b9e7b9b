// The auditor: the model turn of a batch that decides, for each submitted
// proposition, whether it is a node the map already holds. Here are its
// three read-only tools over the map (find, list_sessions,
// list_propositions), its `submit` tool, its system prompt and first
// message, and the reading of its verdicts. The tools never write and never
// fail as tool calls: a map read failure is an error text the model reads.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "agents/tools/graphmap.h"
#include "agents/tools/tools.h"
#include "core/json.h"
#include "engine/tool.h"
#include "store/graph/merge.h"

namespace veltrani::agents::extraction {

// The auditor's accepted answer: proposition id -> existing node id, and the
// propositions whose link may cross subjects. Everything unlinked creates.
struct AuditVerdicts {
  std::unordered_map<std::string, std::string> links;
  std::unordered_set<std::string> cross_discipline;

  friend bool operator==(const AuditVerdicts&, const AuditVerdicts&) = default;
};

// "pattern": a case-insensitive glob over names, statements and aliases.
class AuditorFindTool final : public BlockingTool {
 public:
  explicit AuditorFindTool(std::shared_ptr<const GraphMapSource> source) : source_(std::move(source)) {}
  std::string_view name() const override { return "find"; }
  std::string description() const override;
  core::Json input_schema() const override;
  tools::ToolOutcome run(const core::Json& args) override;

 private:
  std::shared_ptr<const GraphMapSource> source_;
};

// No arguments: one line per birth session of the map.
class AuditorSessionsTool final : public BlockingTool {
 public:
  explicit AuditorSessionsTool(std::shared_ptr<const GraphMapSource> source) : source_(std::move(source)) {}
  std::string_view name() const override { return "list_sessions"; }
  std::string description() const override;
  core::Json input_schema() const override;
  tools::ToolOutcome run(const core::Json& args) override;

 private:
  std::shared_ptr<const GraphMapSource> source_;
};

// "session": the propositions born there, with their full statements. An
// unknown id is answered with a hint, not an error.
class AuditorPropositionsTool final : public BlockingTool {
 public:
  explicit AuditorPropositionsTool(std::shared_ptr<const GraphMapSource> source) : source_(std::move(source)) {}
  std::string_view name() const override { return "list_propositions"; }
  std::string description() const override;
  core::Json input_schema() const override;
  tools::ToolOutcome run(const core::Json& args) override;

 private:
  std::shared_ptr<const GraphMapSource> source_;
};

namespace auditor {

// The system prompt of the auditor's conversation.
std::string_view audit_prompt();

core::Json submit_schema();
engine::ToolDefinition submit_def();

// The stage's first message: the map's size, the batch's subject and one
// line per submitted proposition.
std::string auditor_view(const std::vector<store::Finding>& findings, std::size_t node_count,
                         const std::optional<std::string>& subject);

// The verdicts, or every problem in entry order (one rejects the call).
std::expected<AuditVerdicts, std::vector<std::string>> parse_links(const core::Json& args,
                                                                  const std::set<std::string>& submitted);

// "{id} — {name}: {statement}[ [born in {session}]] [subject: {label}]".
std::string row_line(const PropositionRow& row);

}  // namespace auditor
}  // namespace veltrani::agents::extraction
