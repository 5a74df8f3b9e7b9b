/*
 * Gives a model what it needs to match submitted propositions with graph nodes, and turns its
 * answer into checked verdicts. `auditor_view` lists the propositions with their ids; the three
 * tools then query one GraphMapSource each and answer in plain text, with nodes written by
 * `row_line`. The model sends its links in the shape of `submit_schema`, and `parse_links` checks
 * them against the submitted ids. The tools keep no state between calls, and nothing here writes
 * to the graph.
 */
#include "agents/extraction/auditor.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/utf8.h"
#include "store/subjects/subject.h"

namespace veltrani::agents::extraction {

namespace {

using core::Json;

// The prompt is tied to the code by name: the tools `list_sessions`, `list_propositions`, `find`
// and `submit`, and the fields `links` and `crossDiscipline`. Renaming one in the code alone would
// have the model call or fill something that is not there. The subject rule also depends on the
// labels that `auditor_view` and `row_line` print, because the model has no other view of a
// subject here.
constexpr std::string_view kAuditPrompt =
    "# Audit\n"
    "\n"
    "You decide IDENTITY, nothing else: for each submitted proposition, either link it to an existing node of the "
    "knowledge graph or let it create a new node. Links are your only deliverable \u2014 you never mint edges, never "
    "restate propositions, never edit anything.\n"
    "\n"
    "Procedure: ground yourself with one `list_sessions` call; read the plausibly-related sessions whole with "
    "`list_propositions`; run targeted `find` calls for each proposition's key terms; then make ONE `submit` call "
    "with your verdicts.\n"
    "\n"
    "EQUIVALENCE BIAS: paraphrases, rewordings and compressions of the same claim MERGE \u2014 hunt for right "
    "merges, not against wrong ones. Only genuinely distinct claims stay apart. When a submitted proposition says "
    "what an existing node says in different words, link it.\n"
    "\n"
    "SUBJECTS: the submitted propositions carry their session's subject, and every graph node shows the subject it "
    "was born in (or none). NEVER link a proposition to a node of a DIFFERENT subject \u2014 shared vocabulary "
    "across subjects is not a shared claim (a potential in physics is not a membrane potential in physiology). The "
    "one exception is the same claim stated in a discipline-neutral way \u2014 a mathematical identity, a unit or "
    "constant, a law both subjects state identically: link it and set `crossDiscipline: true` on that link. A "
    "proposition or node with no subject carries no constraint. Within one subject the equivalence bias above "
    "applies unchanged.\n"
    "\n"
    "OPPOSITION IS NOT IDENTITY: never link a proposition to a node that states the opposing claim \u2014 its "
    "denial, a rival answer to the same question, or a position set against it \u2014 however much wording the two "
    "share. Never link a claim to the same claim held by a different person or school: \"Merrin holds X\" and "
    "\"Tavish holds X\" are two nodes, and neither is the bare \"X\". Disagreement and attribution are links the "
    "extractor records between separate nodes, never grounds to fold them into one. The same view held by the same "
    "holder, reworded, still merges.\n"
    "\n"
    "The `links` field is required even when empty (empty means: every proposition creates).";

std::string plural(std::uint64_t n, std::string_view word) {
  return fmt::format("{} {}{}", n, word, n == 1 ? "" : "s");
}

// A missing discipline and one without a label both read "none", which the prompt tells the model
// to treat as no constraint.
std::string label_of(const std::optional<std::string>& discipline) {
  if (!discipline) return "none";
  auto label = store::subject::discipline_label(*discipline);
  return label ? std::string(*label) : std::string("none");
}

std::string read_failure(std::string_view message) { return fmt::format("Could not read the graph: {}", message); }

std::string lines_of(const std::vector<PropositionRow>& rows) {
  std::string out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out += '\n';
    out += auditor::row_line(rows[i]);
  }
  return out;
}

// The member's text, trimmed; empty when missing or not a text.
std::string entry_text(const Json& entry, std::string_view key) {
  // A model may put a string or a number into `links`. Such an entry yields an empty text, so
  // `parse_links` meets it as an empty id and can answer with a problem instead of an exception.
  if (!entry.is_object()) return {};
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_string()) return {};
  return std::string(core::utf8::trim(it->get_ref<const std::string&>()));
}

Json text_property(std::string_view description) { return Json{{"type", "string"}, {"description", description}}; }

}  // namespace

std::string AuditorFindTool::description() const {
  return "Case-insensitive glob over node names, statements AND aliases (a bare term gets surrounding wildcards). "
         "Each hit returns id, name, the full statement, and its birth-session id.";
}

core::Json AuditorFindTool::input_schema() const {
  return object_schema_lenient({{"pattern", Json{{"type", "string"}}, true}});
}

tools::ToolOutcome AuditorFindTool::run(const core::Json& args) {
  // A missing or non-text pattern stays empty and is still searched for. The pattern is passed on
  // as written: the wildcards promised in the description are not added here but left to the
  // source.
  std::string pattern;
  if (const Json* p = find_member(args, "pattern"); p != nullptr && p->is_string()) pattern = p->get<std::string>();
  auto rows = source_->find(pattern);
  if (!rows) return tools::ToolOutcome::error(read_failure(rows.error()));
  // An explicit answer lets the model tell a search without hits from a failed read, which comes
  // back as an error.
  if (rows->empty()) return tools::ToolOutcome::text("no matches");
  return tools::ToolOutcome::text(lines_of(*rows));
}

std::string AuditorSessionsTool::description() const {
  return "List every birth session of the graph: name, kind, proposition count, and the id to pass to "
         "list_propositions.";
}

core::Json AuditorSessionsTool::input_schema() const { return object_schema_lenient({}); }

tools::ToolOutcome AuditorSessionsTool::run(const core::Json&) {
  auto sessions = source_->sessions();
  if (!sessions) return tools::ToolOutcome::error(read_failure(sessions.error()));
  if (sessions->empty()) return tools::ToolOutcome::text("the graph is empty");
  std::string out;
  for (std::size_t i = 0; i < sessions->size(); ++i) {
    const auto& s = (*sessions)[i];
    if (i > 0) out += '\n';
    out += fmt::format("{} \u2014 {}, {} (id: {})", s.name, s.kind, plural(s.proposition_count, "proposition"), s.id);
  }
  return tools::ToolOutcome::text(std::move(out));
}

std::string AuditorPropositionsTool::description() const {
  return "List a session's born propositions WITH full statement text. `session` is an id from list_sessions.";
}

core::Json AuditorPropositionsTool::input_schema() const {
  return object_schema_lenient({{"session", Json{{"type", "string"}}, true}});
}

tools::ToolOutcome AuditorPropositionsTool::run(const core::Json& args) {
  const std::string session(trimmed_text(args, "session"));
  auto rows = source_->propositions(session);
  if (!rows) return tools::ToolOutcome::error(read_failure(rows.error()));
  // The result has two layers: the outer one fails when the graph cannot be read, the inner one is
  // empty when the session is unknown. The hint repeats the trimmed id, so the model sees what was
  // looked up. A known session without propositions passes both checks and gives an empty text.
  if (!*rows) {
    return tools::ToolOutcome::text(
        fmt::format("No session `{}` \u2014 call list_sessions for the current ids.", session));
  }
  return tools::ToolOutcome::text(lines_of(**rows));
}

namespace auditor {

std::string_view audit_prompt() { return kAuditPrompt; }

core::Json submit_schema() {
  Json link_props = Json::object();
  link_props["id"] = text_property("A findings proposition id (p1, p2, \u2026).");
  link_props["linkTo"] = text_property("The EXISTING graph node id it is the same claim as.");
  link_props["crossDiscipline"] =
      Json{{"type", "boolean"},
           {"description",
            "true ONLY when linkTo is a node of a different subject and both state the same discipline-neutral "
            "claim."}};
  Json link = Json{{"type", "object"}};
  link["properties"] = std::move(link_props);
  // `crossDiscipline` is left out of the required fields because `parse_links` reads its absence
  // as false.
  link["required"] = Json::array({"id", "linkTo"});
  Json links = Json{{"type", "array"}};
  links["items"] = std::move(link);
  Json schema = Json{{"type", "object"}};
  schema["properties"] = Json::object();
  schema["properties"]["links"] = std::move(links);
  // Requiring the list even when empty keeps a forgotten field apart from the verdict that every
  // proposition creates a node.
  schema["required"] = Json::array({"links"});
  return schema;
}

engine::ToolDefinition submit_def() {
  return {"submit",
          "Deliver your identity verdicts in ONE call. `links` lists every proposition that IS an existing node (id "
          "\u2192 linkTo); everything absent creates. Required even when empty.",
          submit_schema()};
}

std::string auditor_view(const std::vector<store::Finding>& findings, std::size_t node_count,
                         const std::optional<std::string>& subject) {
  std::string out = fmt::format("The graph currently holds {}.\n\nSubmitted propositions (subject: {}):\n",
                                plural(node_count, "node"), label_of(subject));
  for (const auto& f : findings) {
    // The newline leads each entry, so the first one follows a blank line after the header and the
    // message ends without a newline. The id comes first because the model must send it back in
    // `submit`.
    out += fmt::format("\n{} \u2014 {}: {}", f.id, f.name, f.statement);
    if (!f.aliases.empty()) out += fmt::format(" (aliases: {})", fmt::join(f.aliases, "; "));
  }
  return out;
}

// Verdicts are accepted as a whole or not at all. With p1 and p2 submitted, links for p1 and p9
// return one problem, "link 2: `p9` is not one of the submitted proposition ids", and the good
// link for p1 is discarded with it. An empty array skips the loop and returns empty verdicts.
std::expected<AuditVerdicts, std::vector<std::string>> parse_links(const core::Json& args,
                                                                  const std::set<std::string>& submitted) {
  const Json* links = find_member(args, "links");
  if (links == nullptr || !links->is_array()) {
    return std::unexpected(std::vector<std::string>{"the `links` field is required (empty array when everything creates)"});
  }
  std::vector<std::string> problems;
  AuditVerdicts verdicts;
  std::size_t n = 0;
  for (const Json& entry : *links) {
    // Counting before the checks keeps the number equal to the entry's place in the array,
    // starting at 1, even after rejected entries.
    ++n;
    std::string id = entry_text(entry, "id");
    std::string link_to = entry_text(entry, "linkTo");
    if (!submitted.contains(id)) {
      problems.push_back(fmt::format("link {}: `{}` is not one of the submitted proposition ids", n, id));
      continue;
    }
    // This catches an empty id only; the function has no access to the graph and does not look the
    // node up.
    if (link_to.empty()) {
      problems.push_back(fmt::format("link {}: linkTo must name an existing node id", n));
      continue;
    }
    const Json* cross = find_member(entry, "crossDiscipline");
    // This must come before the link is stored, since the next statement moves `id` away. Only a
    // JSON true counts; the text "true" is ignored.
    if (cross != nullptr && cross->is_boolean() && cross->get<bool>()) verdicts.cross_discipline.insert(id);
    // When an id occurs twice, the later link replaces the earlier one: p1 to n1, then p1 to n2,
    // leaves n2.
    verdicts.links.insert_or_assign(std::move(id), std::move(link_to));
  }
  if (!problems.empty()) return std::unexpected(std::move(problems));
  return verdicts;
}

// Both `find` and `list_propositions` print nodes this way, so the model sees one format. The
// birth part disappears when no session is recorded, but the subject is printed even as "none":
// "n1 — Osmosis: Water moves. [subject: none]".
std::string row_line(const PropositionRow& row) {
  std::string birth = row.birth_chat ? fmt::format(" [born in {}]", *row.birth_chat) : std::string();
  return fmt::format("{} \u2014 {}: {}{} [subject: {}]", row.id, row.name, row.statement, birth,
                     label_of(row.discipline));
}

}  // namespace auditor
}  // namespace veltrani::agents::extraction
