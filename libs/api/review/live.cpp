/*
 * Joins what the map stores with what the review document tracks. Live::load reads nodes and
 * chains, derives one snapshot from them, then loads the sessions the nodes came from and works
 * out the marks, so each stage needs the one before it. The due-time functions combine those marks
 * with a ReviewDoc, and sync turns them into seeds inside a store update. open_session checks the
 * document's open session against the clock, its session file and the same snapshot.
 */
#include "api/review/live.h"

#include <algorithm>
#include <unordered_set>

#include "api/events.h"
#include "api/review/session_cache.h"
#include "api/state.h"
#include "core/timefmt.h"
#include "store/review/dates.h"
#include "store/review/ladder.h"

namespace veltrani::api::review {

std::int64_t now_ms(const AppState& state) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(state.clock->now().time_since_epoch()).count();
  // A clock set before 1970 would give a negative count; it reads as 0 here.
  return std::max<std::int64_t>(ms, 0);
}

std::vector<std::string> node_chats(const store::MergedNode& node) {
  std::vector<std::string> out;
  for (const auto& point : node.provenance) {
    // The linear search keeps first-appearance order, which a set would lose: points from chats a,
    // b, a give a, b.
    if (std::ranges::find(out, point.chat_id) == out.end()) out.push_back(point.chat_id);
  }
  return out;
}

std::expected<Live, ApiError> Live::load(const AppState& state) {
  auto nodes = state.graph->read_nodes_merged();
  if (!nodes) return std::unexpected(ApiError::from_store(nodes.error()));
  auto chains = state.graph->read_chains_merged();
  if (!chains) return std::unexpected(ApiError::from_store(chains.error()));
  Live live;
  // Both results are moved from here, so later steps must read live.view instead.
  live.view = store::derive::snapshot(std::move(*nodes), std::move(*chains));

  std::vector<std::string> ids;
  // The views point into the chat ids held by live.view.nodes, so the nodes must not change while
  // this set is in use.
  std::unordered_set<std::string_view> named;
  for (const auto& node : live.view.nodes) {
    for (const auto& point : node.provenance) {
      if (named.insert(point.chat_id).second) ids.push_back(point.chat_id);
    }
  }
  // The cache retains only the sessions of the latest call's ids, so the whole map's ids go in
  // together; asking node by node would drop the others each time and parse them again.
  live.sessions = state.review_sessions->load(*state.chats, ids);

  store::marks::Marker marker(*live.sessions);
  for (const auto& node : live.view.nodes) {
    live.marks.insert_or_assign(node.id, marker.node_marks(node));
    // A node without a dated shaky mark gets no entry, which due() later passes on as an empty
    // optional.
    if (auto at = marker.shaky_mark_at(node)) live.shaky.insert_or_assign(node.id, *at);
  }
  return live;
}

std::optional<std::int64_t> effective_due(const store::ReviewDoc& doc, const store::MergedNode& node,
                                          std::optional<std::int64_t> shaky_mark, std::int64_t now,
                                          const store::DayZone& zone) {
  auto entry = doc.nodes.find(node.id);
  if (entry == doc.nodes.end()) return std::nullopt;
  return effective_due(doc, entry->second, node, shaky_mark, now, zone);
}

std::int64_t effective_due(const store::ReviewDoc& doc, const store::NodeReview& entry, const store::MergedNode& node,
                           std::optional<std::int64_t> shaky_mark, std::int64_t now, const store::DayZone& zone) {
  std::vector<store::Exam> exams;
  // The node's chats are gathered only when there are exams to test them against. Exams whose
  // scope holds neither the node's discipline nor its chats have no say in its due time.
  if (!doc.exams.empty()) {
    const auto chats = node_chats(node);
    std::optional<std::string_view> discipline;
    if (node.discipline) discipline = *node.discipline;
    for (const auto& exam : doc.exams) {
      if (exam.scope.contains(discipline, chats)) exams.push_back(exam);
    }
  }
  return store::effective_due_ms(entry, exams, shaky_mark, now, zone);
}

std::optional<std::int64_t> Live::due(const AppState& state, const store::ReviewDoc& doc,
                                      const store::MergedNode& node, std::int64_t now) const {
  std::optional<std::int64_t> mark;
  if (auto it = shaky.find(node.id); it != shaky.end()) mark = it->second;
  return effective_due(doc, node, mark, now, state.review->zone());
}

bool Live::has_node(std::string_view id) const {
  return std::ranges::any_of(view.nodes, [&](const store::MergedNode& n) { return n.id == id; });
}

std::vector<store::SeedNode> Live::seed_nodes() const {
  std::vector<store::SeedNode> out;
  out.reserve(view.nodes.size());
  for (const auto& node : view.nodes) {
    store::SeedNode seed;
    seed.created_at = node.created_at;
    seed.id = node.id;
    // A node without marks keeps the seed's default flags.
    if (auto it = marks.find(node.id); it != marks.end()) {
      seed.confusing = it->second.confusing != 0;
      seed.shaky = it->second.shaky;
    }
    out.push_back(std::move(seed));
  }
  return out;
}

std::expected<store::ReviewDoc, ApiError> sync(AppState& state, const Live& live, std::int64_t now) {
  const auto seeds = live.seed_nodes();
  const store::DayZone& zone = state.review->zone();
  // The lambda returns a copy of the seeded document, so the caller gets the state this update
  // produced without a second read.
  auto change = [&](store::ReviewDoc& doc) -> std::expected<store::ReviewDoc, Refusal> {
    store::review::seed(doc, seeds, now, zone);
    return doc;
  };
  auto updated = state.review->update(change);
  // The Refusal is unwrapped to the ApiError it carries, whether a store error or a route's own.
  if (!updated) return std::unexpected(std::move(updated.error().error));
  // Reached only after the update succeeded; a sync that changes nothing announces nothing.
  if (updated->changed) state.events.emit(AppEvent::review_changed());
  return std::move(updated->value);
}

bool rider_finished(const store::ReviewRider& rider, const std::function<bool(std::string_view)>& in_map) {
  if (rider.node_ids.empty()) return true;
  for (const auto& id : rider.node_ids) {
    // A node that has left the map can no longer hold the session open; if all of them have left,
    // the rider counts as finished.
    if (!in_map(id)) continue;
    const store::ReviewResult* first = rider.result(id, 1);
    if (first == nullptr) return false;
    // Only a first Miss calls for a second result, and any grade will do for it: Miss then Miss is
    // finished, Miss alone is not.
    if (first->grade == store::ReviewGrade::Miss && rider.result(id, 2) == nullptr) return false;
  }
  return true;
}

std::optional<OpenReview> open_session(const AppState& state, const store::ReviewDoc& doc, const Live& live,
                                       std::int64_t now) {
  // The checks on the document and the clock come first, so the session file is read only for a
  // session that started today.
  if (!doc.open_session) return std::nullopt;
  auto started = store::review::parse_iso_ms(doc.open_session->started_at);
  if (!started) return std::nullopt;
  const store::DayZone& zone = state.review->zone();
  // Local days are compared, not elapsed time: a session begun minutes before the day changes is
  // no longer open just after it.
  if (store::local_day(zone, *started) != store::local_day(zone, now)) return std::nullopt;
  auto outcome = state.chats->load(doc.open_session->chat_id);
  if (!outcome || !outcome->view()) return std::nullopt;
  const store::SessionRecord& record = *outcome->view();
  if (!record.review) return std::nullopt;
  // The set borrows ids from live, which outlives this call, and spares a scan of the whole map
  // for each rider node.
  std::unordered_set<std::string_view> ids;
  for (const auto& node : live.view.nodes) ids.insert(node.id);
  if (rider_finished(*record.review, [&](std::string_view id) { return ids.contains(id); })) return std::nullopt;
  return OpenReview{doc.open_session->chat_id, record.review->node_ids};
}

}  // namespace veltrani::api::review
