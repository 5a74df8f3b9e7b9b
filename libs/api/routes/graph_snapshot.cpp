// GET /api/graph: the whole map in one answer, written straight to text
// (a map of ten thousand propositions would otherwise be built twice, once
// as a document and once as its text).
#include <algorithm>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "api/review/items.h"
#include "api/review/live.h"
#include "api/review/session_cache.h"
#include "api/routes/graph.h"
#include "api/state.h"
#include "core/json_writer.h"
#include "platform/rt/blocking.h"
#include "store/graph/marks.h"
#include "store/review/dates.h"

namespace veltrani::api::routes::graph {
namespace {

constexpr std::string_view kDrawnLayout = "radial-depth-1";

void text_or_null(core::JsonWriter& w, const std::optional<std::string>& text) {
  if (text) {
    w.string(*text);
  } else {
    w.null();
  }
}

void strings(core::JsonWriter& w, const std::vector<std::string>& list) {
  w.begin_array();
  for (const auto& s : list) w.string(s);
  w.end_array();
}

void relation(core::JsonWriter& w, store::Relation r) { w.string(store::relation_word(r)); }

// NodeMarks::to_value written straight out: a map of ten thousand nodes
// would otherwise build, write and free ten thousand small documents.
void marks(core::JsonWriter& w, const store::NodeMarks& m) {
  w.begin_object();
  w.key("highlights");
  w.begin_object();
  w.key("key");
  w.number(static_cast<std::uint64_t>(m.key));
  w.key("exam");
  w.number(static_cast<std::uint64_t>(m.exam));
  w.key("confusing");
  w.number(static_cast<std::uint64_t>(m.confusing));
  w.end_object();
  w.key("shaky");
  w.boolean(m.shaky);
  w.end_object();
}

// What the answer needs beyond the derived view, gathered before any of it
// is written: the sessions the provenance names, each node's distinct
// chats, the sources and the drawn positions.
struct Gathered {
  std::shared_ptr<const store::SessionRecords> sessions;
  std::vector<std::vector<const std::string*>> node_chats;  // per node, first seen first
  std::vector<const std::string*> chats;                    // every chat named, first seen first
  store::SourceMap sources;
  std::optional<std::map<std::string, store::Position>> positions;
};

void write_nodes(core::JsonWriter& w, const store::GraphSnapshot& view) {
  w.key("nodes");
  w.begin_array();
  for (const auto& node : view.nodes) {
    w.begin_object();
    w.key("id");
    w.string(node.id);
    w.key("kind");
    w.string("proposition");
    w.key("name");
    w.string(node.name);
    w.key("statement");
    w.string(node.statement);
    w.key("aliases");
    strings(w, node.aliases);
    w.key("depth");
    auto depth = view.depth.find(node.id);
    w.number(static_cast<std::uint64_t>(depth == view.depth.end() ? 0 : depth->second));
    w.end_object();
  }
  for (const auto& imp : view.implications) {
    w.begin_object();
    w.key("id");
    w.string(imp.id);
    w.key("kind");
    w.string("implication");
    w.key("chainId");
    w.string(imp.chain_id);
    w.key("relation");
    relation(w, imp.relation);
    w.end_object();
  }
  w.end_array();
}

void write_propositions(core::JsonWriter& w, const AppState& state, const store::GraphSnapshot& view,
                        const store::SessionRecords& sessions) {
  const review::GraphReview reviews(state.review->load(), state.review->shared_zone(), review::now_ms(state));
  store::marks::Marker marker(sessions);
  w.key("propositions");
  w.begin_array();
  for (const auto& node : view.nodes) {
    w.begin_object();
    w.key("id");
    w.string(node.id);
    w.key("name");
    w.string(node.name);
    w.key("statement");
    w.string(node.statement);
    w.key("aliases");
    strings(w, node.aliases);
    w.key("createdAt");
    text_or_null(w, node.created_at);
    w.key("birthChat");
    text_or_null(w, node.birth_chat);
    w.key("discipline");
    text_or_null(w, node.discipline);
    w.key("provenance");
    w.begin_array();
    for (const auto& point : node.provenance) {
      w.begin_object();
      w.key("chatId");
      w.string(point.chat_id);
      w.key("messageId");
      w.string(point.message_id);
      w.end_object();
    }
    w.end_array();
    w.key("marks");
    marks(w, marker.node_marks(node));
    w.key("review");
    // The marker's shaky mark is the one field() would work out again.
    if (auto due = reviews.tracks(node.id) ? reviews.due(node, marker.shaky_mark_at(node)) : std::nullopt) {
      w.begin_object();
      w.key("strength");
      w.number(static_cast<std::uint64_t>(due->strength));
      w.key("nextDue");
      w.string(store::review::iso(due->next_due_ms));
      w.end_object();
    } else {
      w.null();
    }
    w.end_object();
  }
  w.end_array();
}

void write_chains(core::JsonWriter& w, const store::GraphSnapshot& view) {
  w.key("edges");
  w.begin_array();
  for (const auto& edge : view.arrows) {
    w.begin_object();
    w.key("from");
    w.string(edge.from);
    w.key("to");
    w.string(edge.to);
    w.key("relation");
    relation(w, edge.relation);
    w.end_object();
  }
  w.end_array();
  w.key("logicalEdges");
  w.begin_array();
  for (const auto& edge : view.logical_edges) {
    w.begin_object();
    w.key("from");
    w.string(edge.from);
    w.key("to");
    w.string(edge.to);
    w.end_object();
  }
  w.end_array();
  w.key("impLinks");
  w.begin_array();
  for (const auto& chain : view.chains) {
    w.begin_object();
    w.key("id");
    w.string(chain.id);
    w.key("premises");
    strings(w, chain.premises);
    w.key("conclusion");
    w.string(chain.conclusion);
    w.key("topic");
    text_or_null(w, chain.topic);
    w.key("relation");
    relation(w, chain.relation);
    w.key("attribution");
    text_or_null(w, chain.attribution);
    w.end_object();
  }
  w.end_array();
  w.key("chains");
  w.begin_array();
  for (const auto& chain : view.chains) {
    w.begin_object();
    w.key("id");
    w.string(chain.id);
    w.key("premises");
    strings(w, chain.premises);
    w.key("conclusion");
    w.string(chain.conclusion);
    w.key("createdAt");
    text_or_null(w, chain.created_at);
    w.key("topic");
    text_or_null(w, chain.topic);
    w.key("relation");
    relation(w, chain.relation);
    w.key("attribution");
    text_or_null(w, chain.attribution);
    w.end_object();
  }
  w.end_array();
  w.key("relationCounts");
  w.begin_object();
  for (auto r : {store::Relation::Entails, store::Relation::Supports, store::Relation::Contradicts,
                 store::Relation::RespondsTo}) {
    w.key(store::relation_word(r));
    w.number(static_cast<std::uint64_t>(view.count(r)));
  }
  w.end_object();
}

void write_rest(core::JsonWriter& w, const store::GraphSnapshot& view, const Gathered& g) {
  w.key("sessions");
  w.begin_object();
  for (const std::string* chat : g.chats) {
    auto record = g.sessions->find(*chat);
    if (record == g.sessions->end()) continue;
    w.key(*chat);
    w.string(record->second.title);
  }
  w.end_object();
  w.key("fileSources");
  w.begin_object();
  for (const auto& [id, entry] : g.sources) {
    w.key(id);
    w.string(entry.file_path);
  }
  w.end_object();
  w.key("nodeSessions");
  w.begin_object();
  for (std::size_t i = 0; i < view.nodes.size(); ++i) {
    w.key(view.nodes[i].id);
    w.begin_array();
    for (const std::string* chat : g.node_chats[i]) w.string(*chat);
    w.end_array();
  }
  w.end_object();
  w.key("clusters");
  w.begin_object();
  // In node order rather than the view's hash order, so that equal maps
  // give equal answers.
  for (const auto& node : view.nodes) {
    auto cluster = view.clusters.find(node.id);
    if (cluster == view.clusters.end()) continue;
    w.key(node.id);
    w.string(cluster->second);
  }
  w.end_object();
  w.key("positions");
  if (!g.positions) {
    w.null();
    return;
  }
  w.begin_object();
  for (const auto& [id, p] : *g.positions) {
    w.key(id);
    w.begin_object();
    w.key("x");
    w.number(p.x);
    w.key("y");
    w.number(p.y);
    w.end_object();
  }
  w.end_object();
}

}  // namespace

std::expected<store::GraphSnapshot, ApiError> build_snapshot(const AppState& state) {
  auto nodes = state.graph->read_nodes_merged();
  if (!nodes) return std::unexpected(ApiError::from_store(nodes.error()));
  auto chains = state.graph->read_chains_merged();
  if (!chains) return std::unexpected(ApiError::from_store(chains.error()));
  return store::derive::snapshot(std::move(*nodes), std::move(*chains));
}

std::expected<std::string, ApiError> snapshot_text(const AppState& state) {
  auto view = build_snapshot(state);
  if (!view) return std::unexpected(std::move(view.error()));

  Gathered g;
  // Each chat once, in the order the provenance first names it; a session
  // that does not load is left out for the whole request.
  std::unordered_set<std::string_view> seen;
  g.node_chats.reserve(view->nodes.size());
  for (const auto& node : view->nodes) {
    auto& mine = g.node_chats.emplace_back();
    for (const auto& point : node.provenance) {
      if (std::ranges::none_of(mine, [&](const std::string* c) { return *c == point.chat_id; })) {
        mine.push_back(&point.chat_id);
      }
      if (seen.insert(point.chat_id).second) g.chats.push_back(&point.chat_id);
    }
  }
  std::vector<std::string> ids;
  ids.reserve(g.chats.size());
  for (const std::string* chat : g.chats) ids.push_back(*chat);
  g.sessions = state.review_sessions->load(*state.chats, ids);

  auto sources = state.graph->read_sources();
  if (!sources) return std::unexpected(ApiError::from_store(sources.error()));
  g.sources = std::move(*sources);
  if (auto doc = state.graph->load_positions(); doc && doc->layout == kDrawnLayout) {
    g.positions = std::move(doc->positions);
  }

  std::string out;
  // About what an answer takes per node and per chain, reserved at once:
  // growing a text of many megabytes step by step copies and faults it in
  // again at every step.
  out.reserve(4096 + view->nodes.size() * 1024 + view->chains.size() * 768);
  core::JsonWriter w(out, core::JsonWriter::Layout::Compact);
  w.begin_object();
  write_nodes(w, *view);
  write_propositions(w, state, *view, *g.sessions);
  write_chains(w, *view);
  write_rest(w, *view, g);
  w.end_object();
  if (auto done = w.finish(); !done) return std::unexpected(ApiError::message(500, done.error().message()));
  return out;
}

rt::Task<Reply> snapshot(Call& call) {
  auto job = [state = call.state]() -> Reply {
    auto text = snapshot_text(*state);
    if (!text) return std::unexpected(std::move(text.error()));
    return http::server::Response::text(200, std::move(*text), "application/json");
  };
  co_return co_await rt::spawn_blocking(std::move(job));
}

}  // namespace veltrani::api::routes::graph
