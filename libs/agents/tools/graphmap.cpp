/*
 * Answers questions about the knowledge map by scanning its merged nodes: grouped into sessions by
 * `birth_chat`, filtered to one session, or matched against a wildcard pattern. `StoreMapSource`
 * does the scanning and keeps no result between calls, so two calls may see different maps.
 * Failures of the store travel up as text in the `expected` results. The two tools at the end only
 * format what a `GraphMapSource` gives them, and they put a lead-in before such an error text.
 */
#include "agents/tools/graphmap.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "core/utf8.h"
#include "store/graph/store.h"
#include "tools/unicode/unicode.h"

namespace veltrani::agents {
namespace {

using core::Json;

// The fields are filled by position, so they must follow the order in `PropositionRow`; swapping
// name and statement would still compile.
PropositionRow row_of(const store::MergedNode& n) {
  return PropositionRow{n.id, n.name, n.statement, n.aliases, n.birth_chat, n.discipline};
}

// Lowering comes before decoding because a lower-case form may have a different number of
// characters. The byte count is an upper bound for the reservation, and bytes that do not decode
// become the replacement character. The loop relies on `decode_next` moving `pos` forward even
// then.
std::u32string lowered_chars(std::string_view text) {
  const std::string lower = tools::unicode::to_lower(text);
  std::u32string out;
  out.reserve(lower.size());
  std::size_t pos = 0;
  while (pos < lower.size()) out.push_back(core::utf8::decode_next(lower, pos).value_or(core::utf8::kReplacement));
  return out;
}

// The last component of a notes file's path as text; none when the path
// ends in no name (empty, a root, "." or "..").
std::optional<std::string> file_name(std::string_view path) {
  std::string_view last;
  std::size_t pos = 0;
  // A path without a further slash sets `slash` to the size, so `pos` ends one past it and stops
  // the loop. Equality is still allowed in, which covers an empty path and the empty part after a
  // final slash.
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(pos, slash - pos);
    // Empty and "." parts do not replace the last name: "notes/ch1.md/./" still gives "ch1.md". A
    // ".." does replace it, so "notes/.." ends in no name.
    if (!part.empty() && part != ".") last = part;
    pos = slash + 1;
  }
  if (last.empty() || last == "..") return std::nullopt;
  return core::utf8::lossy(last);
}

}  // namespace

// ---- GlobMatcher --------------------------------------------------------------

namespace graphmap {

GlobMatcher::GlobMatcher(std::string_view pattern) {
  pattern_ = lowered_chars(core::utf8::trim(pattern));
  // "Redox" is stored as "*redox*" and so finds "Balancing redox reactions". A "?" does not count
  // as a star here: "red?x" is wrapped as well.
  if (pattern_.find(U'*') == std::u32string::npos) pattern_ = U"*" + pattern_ + U"*";
}

// Walks both strings once and goes back only to the latest star. Take "*ab" on "aab": the star
// first covers nothing, "a" matches, then "b" meets the second "a". The walk returns to just after
// the star, which now covers one character, and "ab" matches the rest. Older stars need no retry,
// because widening them cannot help once a later star has been reached.
bool GlobMatcher::matches(std::string_view text) const {
  const std::u32string t = lowered_chars(text);
  const std::u32string& p = pattern_;
  std::size_t pi = 0, ti = 0, mark = 0;
  std::optional<std::size_t> star;
  while (ti < t.size()) {
    if (pi < p.size() && (p[pi] == U'?' || p[pi] == t[ti])) {
      ++pi;
      ++ti;
    } else if (pi < p.size() && p[pi] == U'*') {
      star = pi++;
      mark = ti;
    } else if (star) {
      pi = *star + 1;
      ti = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == U'*') ++pi;
  // Pattern left over means the text ended too early: "a*b" on "a" skips the star, stops at "b"
  // and fails.
  return pi == p.size();
}

}  // namespace graphmap

// ---- StoreMapSource -------------------------------------------------------------

std::shared_ptr<StoreMapSource> StoreMapSource::create(std::shared_ptr<const store::GraphStore> store,
                                                       std::shared_ptr<const ChatTitles> titles) {
  return std::make_shared<StoreMapSource>(std::move(store), std::move(titles));
}

// The name and kind are settled when a session's first node turns up, so `title` is asked once per
// session and not once per proposition. Nodes without a birth chat belong to no session and are
// passed over.
std::expected<std::vector<SessionSummary>, std::string> StoreMapSource::sessions() const {
  auto nodes = store_->read_nodes_merged();
  if (!nodes) return std::unexpected(nodes.error().message());
  auto sources = store_->read_sources();
  if (!sources) return std::unexpected(sources.error().message());

  std::map<std::string, SessionSummary, std::less<>> by_id;
  for (const auto& node : *nodes) {
    if (!node.birth_chat) continue;
    const std::string& id = *node.birth_chat;
    auto [it, fresh] = by_id.try_emplace(id);
    SessionSummary& s = it->second;
    if (fresh) {
      s.id = id;
      auto source = sources->find(id);
      // The "src_" prefix marks a file even when the store has no source record for it; the id
      // then serves as the name.
      if (source != sources->end() || id.starts_with("src_")) {
        s.kind = "file";
        if (source == sources->end()) {
          s.name = id;
        } else {
          // A path that ends in no name is shown whole.
          s.name = file_name(source->second.file_path).value_or(source->second.file_path);
        }
      } else {
        s.kind = "chat";
        s.name = titles_->title(id).value_or(id);
      }
    }
    ++s.proposition_count;
    if (node.created_at) {
      const std::string& at = *node.created_at;
      // Dates are compared as text, which follows time only while they share one format ordered
      // from year down, such as "2024-03-01" before "2024-10-01". An empty value held so far gives
      // way to the next date.
      if (!s.created_at || s.created_at->empty() || at < *s.created_at) s.created_at = at;
      if (!s.last_active || s.last_active->empty() || at > *s.last_active) s.last_active = at;
    }
  }

  std::vector<SessionSummary> out;
  out.reserve(by_id.size());
  for (auto& [id, s] : by_id) out.push_back(std::move(s));
  auto dated = [](const SessionSummary& s) { return s.last_active && !s.last_active->empty(); };
  // Newest first, then undated: sessions last active in May, in March and at no known date come
  // out in that order. An empty date counts as undated, and equal dates fall back to the id, so
  // the order does not vary between calls.
  std::stable_sort(out.begin(), out.end(), [&](const SessionSummary& a, const SessionSummary& b) {
    if (dated(a) != dated(b)) return dated(a);
    if (dated(a) && *a.last_active != *b.last_active) return *a.last_active > *b.last_active;
    return a.id < b.id;
  });
  return out;
}

std::expected<std::optional<std::vector<PropositionRow>>, std::string> StoreMapSource::propositions(
    std::string_view session) const {
  auto nodes = store_->read_nodes_merged();
  if (!nodes) return std::unexpected(nodes.error().message());
  std::vector<PropositionRow> rows;
  for (const auto& node : *nodes) {
    if (node.birth_chat && *node.birth_chat == session) rows.push_back(row_of(node));
  }
  // An empty list is never returned: the caller gets at least one row or none, which is how an
  // unknown id is told apart.
  if (rows.empty()) return std::nullopt;
  return rows;
}

std::expected<std::vector<PropositionRow>, std::string> StoreMapSource::find(std::string_view pattern) const {
  auto nodes = store_->read_nodes_merged();
  if (!nodes) return std::unexpected(nodes.error().message());
  const graphmap::GlobMatcher matcher(pattern);
  std::vector<PropositionRow> rows;
  for (const auto& node : *nodes) {
    // The tests are joined by "or", so a node that matches by name and by alias is still listed
    // once. Unlike `propositions`, finding nothing gives an empty list.
    bool hit = matcher.matches(node.name) || matcher.matches(node.statement) ||
               std::any_of(node.aliases.begin(), node.aliases.end(), [&](const auto& a) { return matcher.matches(a); });
    if (hit) rows.push_back(row_of(node));
  }
  return rows;
}

// ---- the tools --------------------------------------------------------------------

std::string ListSessionsTool::description() const {
  return "List every session (chat or imported notes file) that ever contributed a proposition to the learner's "
         "knowledge map, most recent first. Each line carries the name, kind, proposition count, created and "
         "last-active dates, and the id to pass to list_propositions. Use it to see what earlier sessions established "
         "before probing.";
}

core::Json ListSessionsTool::input_schema() const { return object_schema_lenient({}); }

tools::ToolOutcome ListSessionsTool::run(const core::Json&) {
  auto sessions = source_->sessions();
  if (!sessions) return tools::ToolOutcome::error("Could not read the knowledge graph: " + sessions.error());
  if (sessions->empty()) {
    return tools::ToolOutcome::text("The knowledge graph is empty — no sessions have contributed propositions yet.");
  }
  // The view points into the summary's own string, so the argument must outlive it; here
  // `sessions` lives until the text is built.
  auto date = [](const std::optional<std::string>& d) -> std::string_view {
    return d && !d->empty() ? std::string_view(*d) : std::string_view("unknown");
  };
  std::string text;
  for (const auto& s : *sessions) {
    if (!text.empty()) text += '\n';
    fmt::format_to(std::back_inserter(text), "{} — {}, {} proposition{}, created {}, last active {} (id: {})", s.name,
                   s.kind, s.proposition_count, s.proposition_count == 1 ? "" : "s", date(s.created_at),
                   date(s.last_active), s.id);
  }
  return tools::ToolOutcome::text(std::move(text));
}

std::string ListPropositionsTool::description() const {
  return "List the NAMES of the propositions born in one session of the learner's knowledge map. `session` is an id "
         "from list_sessions.";
}

core::Json ListPropositionsTool::input_schema() const {
  return object_schema_lenient({{"session", json_schema::text("A session id from list_sessions."), true}});
}

// The result has two layers: the outer one tells whether the map could be read, the inner one
// whether the session has propositions. An unknown id is answered with ordinary text rather than
// an error, and that text sends the model back to list_sessions.
tools::ToolOutcome ListPropositionsTool::run(const core::Json& args) {
  std::string_view session = trimmed_text(args, "session");
  auto rows = source_->propositions(session);
  if (!rows) return tools::ToolOutcome::error("Could not read the knowledge graph: " + rows.error());
  if (!*rows) {
    return tools::ToolOutcome::text(fmt::format(
        "No session `{}` is known to the map — call list_sessions for the current list of ids.", session));
  }
  std::string text;
  for (const auto& r : **rows) {
    if (!text.empty()) text += '\n';
    text += "- ";
    text += r.name;
  }
  return tools::ToolOutcome::text(std::move(text));
}

}  // namespace veltrani::agents
