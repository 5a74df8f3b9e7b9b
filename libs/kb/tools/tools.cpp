/*
 * Answers the knowledge-base tool calls. call() picks a handler by tool name; the handler checks
 * its arguments through Args, reads a graph, session list, session or notebook from the
 * KnowledgeSource, and shapes it into JSON or text. Bad arguments, source errors and ids that are
 * not found come back as a ToolError value. Nothing is kept here between calls: a paged request
 * reads and filters again, and the cursor or fromMessage says where to resume. Handlers hold
 * pointers and views into what the source returned, so those locals must live until the output is
 * built.
 */
#include "kb/tools/tools.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/utf8.h"
#include "kb/tools/args.h"
#include "kb/tools/catalogue.h"
#include "tools/unicode/unicode.h"

namespace veltrani::kb::tools {
namespace {

namespace unicode = veltrani::tools::unicode;

using Result = std::expected<ToolOutput, ToolError>;

// The names each tool hands to Args::create. They match the property names in catalogue.cpp and
// have to change with them. The array size is written out, so one set too large leaves an empty
// name at the end.
constexpr std::array<std::string_view, 4> kSearchNames{"query", "discipline", "limit", "cursor"};
constexpr std::array<std::string_view, 1> kNodeNames{"id"};
constexpr std::array<std::string_view, 4> kListNames{"query", "discipline", "limit", "cursor"};
constexpr std::array<std::string_view, 3> kSessionNames{"id", "fromMessage", "limit"};
constexpr std::array<std::string_view, 1> kNotebookNames{"discipline"};

std::unexpected<ToolError> fail(std::string message) { return std::unexpected(ToolError{std::move(message)}); }

std::unexpected<ToolError> read_failure(const SourceError& e) {
  return fail("could not read the knowledge base: " + e.message());
}

std::string in_quotes(std::string_view text) { return fmt::format("\"{}\"", text); }

core::Json optional_text(const std::optional<std::string>& value) {
  return value ? core::Json(*value) : core::Json(nullptr);
}

core::Json cursor_json(const std::optional<std::string>& next) { return optional_text(next); }

// A fact filed under `discipline`: the exact id, or none for "unsorted".
bool in_discipline(const std::optional<std::string>& own, const std::optional<std::string>& wanted) {
  if (!wanted) return true;
  // Comes before the id comparison: "unsorted" asks for items with no discipline at all, so one
  // tagged "biology" fails here and an untagged one passes.
  if (*wanted == kUnsorted) return !own.has_value();
  return own && *own == *wanted;
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// The points of one fact for the query's words, or none when some word is
// found nowhere in it.
std::optional<std::uint64_t> score(const KbNode& node, std::span<const std::string_view> words,
                                   std::string_view whole_query, const std::vector<std::string>* topics,
                                   const std::string& lower_name) {
  // Matching is by plain substring on bytes, so both sides must be lowered. Words, topics and name
  // arrive that way; the statement and aliases are lowered here.
  std::string statement = unicode::to_lower(node.statement);
  std::vector<std::string> aliases;
  aliases.reserve(node.aliases.size());
  for (const auto& a : node.aliases) aliases.push_back(unicode::to_lower(a));
  auto any_holds = [](const std::vector<std::string>& texts, std::string_view word) {
    return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return contains(t, word); });
  };
  std::uint64_t total = 0;
  for (auto word : words) {
    // Each word earns points once, at the first place that holds it: name 4, alias 2, topic 2,
    // statement 1. A word in both name and statement adds 4, not 5. One word with no hit drops the
    // fact, whatever the others earned.
    if (contains(lower_name, word)) {
      total += 4;
    } else if (any_holds(aliases, word)) {
      total += 2;
    } else if (topics != nullptr && any_holds(*topics, word)) {
      total += 2;
    } else if (contains(statement, word)) {
      total += 1;
    } else {
      return std::nullopt;
    }
  }
  // For the query "cell wall", the name "Cell wall" earns 4 + 4 and then 5, so 13. "Wall of a
  // cell" holds both words but not the phrase and stays at 8.
  if (contains(lower_name, whole_query)) total += 5;
  return total;
}

Result search_knowledge(const KnowledgeSource& source, const core::Json& arguments) {
  auto args = Args::create(arguments, kSearchNames);
  if (!args) return fail(std::move(args.error()));
  auto query = args->required_string("query");
  if (!query) return fail(std::move(query.error()));
  if (auto message = too_long("query", *query)) return fail(std::move(*message));
  auto discipline = args->discipline(source);
  if (!discipline) return fail(std::move(discipline.error()));
  auto limit = args->count("limit", kSearchLimitDefault, 1, kSearchLimitMax);
  if (!limit) return fail(std::move(limit.error()));
  auto offset = args->cursor();
  if (!offset) return fail(std::move(offset.error()));

  const std::string lowered = unicode::to_lower(*query);
  // The words are views into lowered, which must stay alive and unchanged until scoring is done.
  auto words = unicode::split_white_space(lowered);
  // Words past the limit neither filter nor score, though the phrase bonus still looks for the
  // whole query.
  if (words.size() > kMaxQueryWords) words.resize(kMaxQueryWords);

  auto graph = source.graph();
  if (!graph) return read_failure(graph.error());
  const auto topics = topics_by_node(graph->chains);

  struct Scored {
    // Points into graph->nodes, so graph has to outlive scored.
    const KbNode* node;
    std::uint64_t points;
    std::string lower_name;
  };
  std::vector<Scored> scored;
  for (const auto& node : graph->nodes) {
    if (!in_discipline(node.discipline, *discipline)) continue;
    auto t = topics.find(node.id);
    std::string lower_name = unicode::to_lower(node.name);
    auto points = score(node, words, lowered, t == topics.end() ? nullptr : &t->second, lower_name);
    if (points) scored.push_back(Scored{&node, *points, std::move(lower_name)});
  }
  // Most points first, then lowered name in byte order. Facts equal in both keep the order of the
  // graph, so a cursor lands in the same list on the next call as long as the source returns the
  // same graph.
  std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
    if (a.points != b.points) return a.points > b.points;
    return a.lower_name < b.lower_name;
  });

  auto paged = page(std::span<const Scored>(scored), *offset, *limit);
  core::Json results = core::Json::array();
  for (const auto& s : paged.items) results.push_back(node_brief(*s.node, kBriefSources));
  core::Json out = core::Json::object();
  out["results"] = std::move(results);
  out["total"] = scored.size();
  out["nextCursor"] = cursor_json(paged.next_cursor);
  return ToolOutput::json(std::move(out));
}

// Looks up fact names by id for the arguments get_node lists. Keys and values are views into the
// nodes passed in, so that vector must outlive the table and stay unchanged.
class NameTable {
 public:
  explicit NameTable(const std::vector<KbNode>& nodes) {
    for (const auto& n : nodes) names_[n.id] = n.name;  // a later fact with the same id wins
  }
  core::Json ref(const std::string& id) const {
    auto it = names_.find(id);
    core::Json out = core::Json::object();
    out["id"] = id;
    // An argument may name an id that is not among the nodes; it is still listed, with an empty
    // name.
    out["name"] = it == names_.end() ? std::string_view() : it->second;
    return out;
  }

 private:
  std::unordered_map<std::string_view, std::string_view> names_;
};

Result get_node(const KnowledgeSource& source, const core::Json& arguments) {
  auto args = Args::create(arguments, kNodeNames);
  if (!args) return fail(std::move(args.error()));
  auto id = args->required_string("id");
  if (!id) return fail(std::move(id.error()));

  auto graph = source.graph();
  if (!graph) return read_failure(graph.error());
  auto found = std::find_if(graph->nodes.begin(), graph->nodes.end(), [&](const KbNode& n) { return n.id == *id; });
  if (found == graph->nodes.end()) return fail("no fact with id " + in_quotes(*id));
  const KbNode& node = *found;
  const NameTable names(graph->nodes);

  core::Json concluded_by = core::Json::array();
  core::Json premise_of = core::Json::array();
  // The two tests are independent: an argument that has the fact both as conclusion and as premise
  // appears in both lists.
  for (const auto& chain : graph->chains) {
    if (chain.conclusion == node.id) {
      core::Json premises = core::Json::array();
      for (const auto& p : chain.premises) premises.push_back(names.ref(p));
      core::Json entry = core::Json::object();
      entry["premises"] = std::move(premises);
      entry["topic"] = optional_text(chain.topic);
      entry["relation"] = chain.relation;
      entry["attribution"] = optional_text(chain.attribution);
      concluded_by.push_back(std::move(entry));
    }
    if (std::find(chain.premises.begin(), chain.premises.end(), node.id) != chain.premises.end()) {
      core::Json others = core::Json::array();
      for (const auto& p : chain.premises) {
        // Leaves out the fact itself. For premises A, B and C, asking for B gives A and C; a lone
        // premise gives an empty array.
        if (p != node.id) others.push_back(names.ref(p));
      }
      core::Json entry = core::Json::object();
      entry["conclusion"] = names.ref(chain.conclusion);
      entry["withPremises"] = std::move(others);
      entry["topic"] = optional_text(chain.topic);
      entry["relation"] = chain.relation;
      entry["attribution"] = optional_text(chain.attribution);
      premise_of.push_back(std::move(entry));
    }
  }

  core::Json provenance = core::Json::array();
  for (std::size_t i = 0; i < node.provenance.size() && i < kDetailProvenance; ++i) {
    provenance.push_back(to_json(node.provenance[i]));
  }
  core::Json out = core::Json::object();
  out["id"] = node.id;
  out["name"] = node.name;
  out["statement"] = node.statement;
  out["aliases"] = node.aliases;
  out["discipline"] = optional_text(node.discipline);
  out["createdAt"] = optional_text(node.created_at);
  out["marks"] = to_json(node.marks);
  out["review"] = node.review ? to_json(*node.review) : core::Json(nullptr);
  out["sources"] = to_json(node.sources);
  out["concludedBy"] = std::move(concluded_by);
  out["premiseOf"] = std::move(premise_of);
  out["provenance"] = std::move(provenance);
  // With three entries over the cap the value is 3; at or under it the key is absent. The test
  // also keeps the unsigned subtraction from wrapping.
  if (node.provenance.size() > kDetailProvenance) out["moreProvenance"] = node.provenance.size() - kDetailProvenance;
  return ToolOutput::json(std::move(out));
}

Result list_sessions(const KnowledgeSource& source, const core::Json& arguments) {
  auto args = Args::create(arguments, kListNames);
  if (!args) return fail(std::move(args.error()));
  auto query = args->optional_string("query");
  if (!query) return fail(std::move(query.error()));
  std::optional<std::string> lowered;
  if (*query) {
    lowered = unicode::to_lower(**query);
    if (auto message = too_long("query", *lowered)) return fail(std::move(*message));
  }
  auto discipline = args->discipline(source);
  if (!discipline) return fail(std::move(discipline.error()));
  auto limit = args->count("limit", kSessionsLimitDefault, 1, kSessionsLimitMax);
  if (!limit) return fail(std::move(limit.error()));
  auto offset = args->cursor();
  if (!offset) return fail(std::move(offset.error()));

  std::vector<std::string_view> words;
  if (lowered) words = unicode::split_white_space(*lowered);

  auto sessions = source.sessions();
  if (!sessions) return read_failure(sessions.error());
  // Pointers into *sessions, in the order the source gave them. Nothing sorts them here, so "most
  // recently active first" in the tool's description rests on the source.
  std::vector<const KbSessionSummary*> kept;
  for (const auto& s : *sessions) {
    if (!in_discipline(s.discipline, *discipline)) continue;
    // Without a query, words is empty and the discipline alone decides. Otherwise the title must
    // hold each word as a substring, so "bio" finds "Microbiology".
    if (!words.empty()) {
      std::string title = unicode::to_lower(s.title);
      if (!std::all_of(words.begin(), words.end(), [&](std::string_view w) { return contains(title, w); })) continue;
    }
    kept.push_back(&s);
  }

  auto paged = page(std::span<const KbSessionSummary* const>(kept), *offset, *limit);
  core::Json list = core::Json::array();
  for (const auto* s : paged.items) list.push_back(to_json(*s));
  core::Json out = core::Json::object();
  out["sessions"] = std::move(list);
  out["total"] = kept.size();
  out["nextCursor"] = cursor_json(paged.next_cursor);
  return ToolOutput::json(std::move(out));
}

// The upper bound is exclusive: 30 and 42 keep annotations on messages 30 to 41. Equal bounds, as
// on an empty page, keep nothing.
core::Json annotations_between(const std::vector<KbAnnotation>& list, std::uint64_t from, std::uint64_t to) {
  core::Json out = core::Json::array();
  for (const auto& a : list) {
    if (a.message_index >= from && a.message_index < to) out.push_back(to_json(a));
  }
  return out;
}

Result get_session(const KnowledgeSource& source, const core::Json& arguments) {
  auto args = Args::create(arguments, kSessionNames);
  if (!args) return fail(std::move(args.error()));
  auto id = args->required_string("id");
  if (!id) return fail(std::move(id.error()));
  // A position past the last message is no error. With 10 messages and fromMessage 15 the loop is
  // skipped, next is 15 and nextFromMessage is null, so the caller gets an empty page.
  auto from = args->count("fromMessage", kFromMessageDefault, 0, std::numeric_limits<std::uint64_t>::max());
  if (!from) return fail(std::move(from.error()));
  auto limit = args->count("limit", kMessagesLimitDefault, 1, kMessagesLimitMax);
  if (!limit) return fail(std::move(limit.error()));

  auto read = source.session(*id);
  if (!read) return read_failure(read.error());
  if (!*read) return fail("no session with id " + in_quotes(*id));
  const KbSession& session = **read;

  const std::uint64_t n = session.messages.size();
  std::uint64_t taken = 0;
  core::Json messages = core::Json::array();
  if (*from < n) {
    // The first message is always shown, however long, so that a page
    // never stalls on it.
    std::size_t bytes = 0;
    for (std::uint64_t i = *from; i < n && taken < *limit; ++i) {
      const auto& m = session.messages[i];
      // Checked before the message is added, so a page of two or more messages stays within
      // kPageTextBytes. Only message text counts, not the JSON around it.
      if (taken > 0 && bytes + m.text.size() > kPageTextBytes) break;
      bytes += m.text.size();
      messages.push_back(to_json(m));
      ++taken;
    }
  }
  const std::uint64_t next = *from + taken;  // taken > 0 only when from < n, so no overflow

  core::Json out = core::Json::object();
  out["session"] = to_json(session.summary);
  out["attachments"] = session.attachments;
  out["totalMessages"] = n;
  out["fromMessage"] = *from;
  out["messages"] = std::move(messages);
  // Bounded by next, not by from plus limit, so annotations on messages that the byte cap held
  // back come with the page that shows those messages.
  out["highlights"] = annotations_between(session.highlights, *from, next);
  out["bookmarks"] = annotations_between(session.bookmarks, *from, next);
  // With 42 short messages and a limit of 30, the page from 0 gives 30; the page from 30 reaches
  // 42 and gives null, which ends the paging.
  out["nextFromMessage"] = next < n ? core::Json(next) : core::Json(nullptr);
  return ToolOutput::json(std::move(out));
}

Result get_notebook(const KnowledgeSource& source, const core::Json& arguments) {
  auto args = Args::create(arguments, kNotebookNames);
  if (!args) return fail(std::move(args.error()));
  auto discipline = args->discipline(source);
  if (!discipline) return fail(std::move(discipline.error()));
  // A view into the string held by discipline, which lives through the notebook call. It stays
  // empty when no discipline was asked for.
  std::optional<std::string_view> wanted;
  if (*discipline) wanted = **discipline;
  auto text = source.notebook(wanted);
  if (!text) return read_failure(text.error());
  return ToolOutput::text(cut_notebook(std::move(*text)));
}

}  // namespace

std::expected<ToolOutput, ToolError> call(const KnowledgeSource& source, std::string_view name,
                                          const core::Json& arguments) {
  if (name == kSearchKnowledge) return search_knowledge(source, arguments);
  if (name == kGetNode) return get_node(source, arguments);
  if (name == kListSessions) return list_sessions(source, arguments);
  if (name == kGetSession) return get_session(source, arguments);
  if (name == kGetNotebook) return get_notebook(source, arguments);
  return fail("unknown tool " + in_quotes(name));
}

// Short form of a fact for result lists. It takes the first max_sources sources and counts the
// rest: 8 sources with a limit of 3 give 3 entries and moreSources 5, while exactly 3 leave that
// key out.
core::Json node_brief(const KbNode& node, std::size_t max_sources) {
  core::Json sources = core::Json::array();
  for (std::size_t i = 0; i < node.sources.size() && i < max_sources; ++i) sources.push_back(to_json(node.sources[i]));
  core::Json out = core::Json::object();
  out["id"] = node.id;
  out["name"] = node.name;
  out["statement"] = node.statement;
  out["discipline"] = optional_text(node.discipline);
  out["marks"] = to_json(node.marks);
  out["review"] = node.review ? to_json(*node.review) : core::Json(nullptr);
  out["sources"] = std::move(sources);
  if (node.sources.size() > max_sources) out["moreSources"] = node.sources.size() - max_sources;
  return out;
}

// Gives premises and conclusion alike the topic of their argument, lowered so that score() can
// match it and spellings that differ in case are kept once. Arguments without a topic are skipped;
// a fact that gets no topic has no entry, and search_knowledge passes a null pointer for it.
std::unordered_map<std::string, std::vector<std::string>> topics_by_node(std::span<const KbChain> chains) {
  std::unordered_map<std::string, std::vector<std::string>> out;
  auto add = [&](const std::string& id, const std::string& topic) {
    auto& list = out[id];
    if (std::find(list.begin(), list.end(), topic) == list.end()) list.push_back(topic);
  };
  for (const auto& chain : chains) {
    if (!chain.topic) continue;
    const std::string topic = unicode::to_lower(*chain.topic);
    for (const auto& p : chain.premises) add(p, topic);
    add(chain.conclusion, topic);
  }
  return out;
}

// Cuts text over kNotebookBytes, at a line end where there is one, and appends kNotebookContinues.
// Text of exactly the limit is returned as it is. The ending comes on top of the cut, so the
// result can exceed the limit.
std::string cut_notebook(std::string text) {
  if (text.size() <= kNotebookBytes) return text;
  // Steps back to a UTF-8 character boundary, so that a cut made without a line break does not
  // split a character.
  std::size_t boundary = kNotebookBytes;
  while (boundary > 0 && !core::utf8::is_char_boundary(text, boundary)) --boundary;
  std::size_t cut = boundary;
  if (boundary > 0) {
    auto lf = std::string_view(text).substr(0, boundary).rfind('\n');
    // Keeps the line break itself: with the last one at byte 90, 91 bytes remain. A single
    // overlong line has none and is cut at the character boundary.
    if (lf != std::string_view::npos) cut = lf + 1;
  }
  text.resize(cut);
  text += kNotebookContinues;
  return text;
}

}  // namespace veltrani::kb::tools
