/*
 * Builds the listing of the five tools: name, title, description and a JSON schema of the
 * arguments. definitions() fills a properties object per tool, tool() wraps it through schema()
 * and sets the title, and to_json() turns one definition into the protocol's shape. Key order
 * matters, since the tests compare dumped text and key sequences, so keys are inserted in the
 * order they should appear. A finished schema is const and held by shared pointer, so copies of a
 * definition share it.
 */
#include "kb/tools/catalogue.h"

#include <limits>
#include <optional>

#include <fmt/format.h>

namespace veltrani::kb::tools {
namespace {

// Ends up in the discipline argument of three tools, so a change here alters three schemas and the
// text the test spells out.
constexpr std::string_view kDisciplineHint =
    "A discipline id such as \"biology\", \"chemistry\", \"physics\", \"mathematics\", \"history\" or "
    "\"philosophy\"; \"unsorted\" selects untagged items.";

core::Json text_property(std::string description) {
  core::Json p = core::Json::object();
  p["type"] = "string";
  p["description"] = std::move(description);
  return p;
}

// An empty maximum leaves the key out instead of writing null. With 1 and 50 the keys are type,
// minimum, maximum, description; with 0 and no maximum they are type, minimum, description.
core::Json integer_property(std::uint64_t minimum, std::optional<std::uint64_t> maximum, std::string description) {
  core::Json p = core::Json::object();
  p["type"] = "integer";
  p["minimum"] = minimum;
  if (maximum) p["maximum"] = *maximum;
  p["description"] = std::move(description);
  return p;
}

// The two parts are joined with nothing between them, so the lead has to bring its own trailing
// space, as in "Only this discipline. ".
core::Json discipline_property(std::string_view lead) {
  return text_property(fmt::format("{}{}", lead, kDisciplineHint));
}

// The title goes into the annotations, not beside the name, and the four hints keep their defaults
// from ToolAnnotations. A tool that changes data would have to set them after this returns.
ToolDefinition tool(std::string_view name, std::string_view title, std::string_view description,
                    core::Json properties, std::vector<std::string> required) {
  ToolDefinition def;
  def.name = name;
  def.description = description;
  def.input_schema = schema(std::move(properties), required);
  def.annotations.title = title;
  return def;
}

}  // namespace

core::Json ToolDefinition::to_json() const {
  core::Json hints = core::Json::object();
  hints["title"] = annotations.title;
  hints["readOnlyHint"] = annotations.read_only_hint;
  hints["destructiveHint"] = annotations.destructive_hint;
  hints["idempotentHint"] = annotations.idempotent_hint;
  hints["openWorldHint"] = annotations.open_world_hint;
  core::Json out = core::Json::object();
  out["name"] = name;
  out["description"] = description;
  // A definition without a schema yields an empty object, so the key is still there and no null
  // pointer is followed. Otherwise the shared schema is copied and stays as it was.
  out["inputSchema"] = input_schema ? *input_schema : core::Json::object();
  out["annotations"] = std::move(hints);
  return out;
}

std::shared_ptr<const core::Json> schema(core::Json properties, const std::vector<std::string>& required) {
  core::Json out = core::Json::object();
  out["type"] = "object";
  out["properties"] = std::move(properties);
  // With no required names the key is absent, not an empty array: list_sessions and get_notebook
  // get just type, properties and additionalProperties.
  if (!required.empty()) out["required"] = required;
  out["additionalProperties"] = false;
  return std::make_shared<const core::Json>(std::move(out));
}

// The order of the push_back calls is the order of the listing, and the tests index into it. A
// tool added here also needs a branch in call() in tools.cpp, or calling it ends in "unknown
// tool".
std::vector<ToolDefinition> definitions() {
  std::vector<ToolDefinition> out;

  core::Json search = core::Json::object();
  search["query"] = text_property("Words to look for (case-insensitive).");
  search["discipline"] = discipline_property("Only facts in this discipline. ");
  search["limit"] = integer_property(1, kSearchLimitMax,
                                     fmt::format("Results per page (default {}).", kSearchLimitDefault));
  search["cursor"] = text_property("nextCursor from the previous page.");
  out.push_back(tool(kSearchKnowledge, "Search knowledge",
                     "Search the learner's knowledge map in Veltrani. Matches every word of the query against fact "
                     "names, statements, aliases and the topics of the arguments a fact belongs to. Returns matching "
                     "facts with their id, name, statement, discipline, the learner's marks (highlight counts and "
                     "whether the fact is shaky), spaced-review strength, and the sessions it was learned in. "
                     "Results are paged: pass nextCursor back as cursor for more.",
                     std::move(search), {"query"}));

  core::Json node = core::Json::object();
  node["id"] = text_property("A fact id from search_knowledge or another get_node.");
  out.push_back(tool(kGetNode, "Get fact",
                     "Read one fact from the learner's knowledge map by id: its full statement and aliases, marks, "
                     "review strength, the arguments that conclude it (concludedBy: premises \u2192 this fact, with "
                     "topic), the arguments it takes part in as a premise (premiseOf: this fact \u2192 a conclusion) "
                     "\u2014 each with its relation (entails, supports, contradicts or respondsTo) and, when named, "
                     "who argues it \u2014 and where it was learned (session id, message id and position, and the "
                     "learner's highlighted passage when one names it).",
                     std::move(node), {"id"}));

  core::Json list = core::Json::object();
  list["query"] = text_property("Words that must appear in the title (case-insensitive).");
  list["discipline"] = discipline_property("Only sessions in this discipline. ");
  list["limit"] = integer_property(1, kSessionsLimitMax,
                                   fmt::format("Sessions per page (default {}).", kSessionsLimitDefault));
  list["cursor"] = text_property("nextCursor from the previous page.");
  out.push_back(tool(kListSessions, "List sessions",
                     "List the learner's Veltrani study sessions, most recently active first: id, title, kind, "
                     "discipline, created and updated times, and message count. Optionally filter by words in the "
                     "title or by discipline. Paged: pass nextCursor back as cursor for more.",
                     std::move(list), {}));

  core::Json session = core::Json::object();
  session["id"] = text_property("A session id from list_sessions or a fact's sources.");
  // No upper bound, because the number of messages depends on the session; for a position past the
  // end get_session answers with an empty page and a null nextFromMessage.
  session["fromMessage"] = integer_property(
      0, std::nullopt, fmt::format("Position of the first message to return (default {}).", kFromMessageDefault));
  // The early stop named here is the kPageTextBytes check in get_session. A page can hold fewer
  // messages than limit while more remain, so callers must go by nextFromMessage.
  session["limit"] = integer_property(
      1, kMessagesLimitMax,
      fmt::format("Messages per page (default {}); a page also stops early when its text grows long.",
                  kMessagesLimitDefault));
  out.push_back(tool(kGetSession, "Get session",
                     "Read a session's transcript: the learner's and tutor's messages (role, text, time) with the "
                     "learner's highlights and bookmarks on them, plus the names of attached files. Tool activity is "
                     "left out. Paged by message position: start at fromMessage (default 0) and continue from "
                     "nextFromMessage until it is null.",
                     std::move(session), {"id"}));

  core::Json notebook = core::Json::object();
  notebook["discipline"] = discipline_property("Only this discipline. ");
  out.push_back(tool(kGetNotebook, "Get notebook",
                     "Read the learner's notebook: the whole knowledge map as Markdown, grouped by discipline and by "
                     "the session or notes file each fact came from, with the arguments behind each fact. Optionally "
                     "one discipline only.",
                     std::move(notebook), {}));
  return out;
}

}  // namespace veltrani::kb::tools
