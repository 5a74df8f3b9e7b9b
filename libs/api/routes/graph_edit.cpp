// The map's editing routes: deleting a proposition, storing the layout,
// reading and storing the render settings.
#include <algorithm>
#include <cmath>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "api/routes/graph.h"
#include "api/state.h"
#include "core/timefmt.h"
#include "platform/rt/blocking.h"
#include "store/graph/render.h"

namespace veltrani::api::routes::graph {
namespace {

constexpr double kBound = 1'000'000;
// Stored with each saved layout as its name; the tests compare the stored text, so changing it
// changes the file's contents.
constexpr std::string_view kLayout = "radial-depth-1";

// A finite number, or none (strings and other kinds included).
std::optional<double> coordinate(const core::Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  const double v = it->get<double>();
  // This must come before the clamp, which would turn an infinity into an accepted 1,000,000 and
  // pass a NaN through unchanged.
  if (!std::isfinite(v)) return std::nullopt;
  return std::clamp(v, -kBound, kBound);
}

// The sizes are unsigned, so a plain subtraction would wrap to a huge number if the map had grown
// between the two snapshots; that case counts as 0.
std::uint64_t shrunk_by(std::size_t before, std::size_t after) { return before > after ? before - after : 0; }

// Compares the derived map before and after the store's deletion to report what went. The run
// check comes first, so even an unknown id gets 409 while an extraction is in flight.
Reply delete_sync(const AppState& state, const std::string& id) {
  // A run in flight may be about to merge findings that name the node.
  if (state.extraction && !state.extraction->statuses().empty()) {
    return std::unexpected(
        ApiError::coded(409, "extraction_running", "an extraction run is in flight; retry after it drains"));
  }
  auto before = build_snapshot(state);
  if (!before) return std::unexpected(std::move(before.error()));
  // The search covers propositions alone: a chain's id is 404 here even though the view draws some
  // chains as implication nodes.
  if (std::ranges::none_of(before->nodes, [&](const store::MergedNode& n) { return n.id == id; })) {
    return std::unexpected(ApiError::coded(404, "not_found", "no such node"));
  }
  if (auto deleted = state.graph->delete_node(id); !deleted) {
    return std::unexpected(ApiError::from_store(deleted.error()));
  }
  auto after = build_snapshot(state);
  if (!after) return std::unexpected(std::move(after.error()));
  core::Json stats = core::Json::object();
  stats["nodesRemoved"] = shrunk_by(before->nodes.size(), after->nodes.size());
  stats["chainsRemoved"] = shrunk_by(before->chains.size(), after->chains.size());
  core::Json out = core::Json::object();
  out["stats"] = std::move(stats);
  out["graphRevision"] = state.graph->revision();
  return json_response(200, out);
}

Reply positions_sync(const AppState& state, const core::Json& body) {
  auto view = build_snapshot(state);
  if (!view) return std::unexpected(std::move(view.error()));
  auto placed = place_positions(*view, body);
  // With nothing placed the save is skipped, so a body of unknown ids or bad numbers answers with
  // an empty object and leaves the stored layout untouched.
  if (!placed.empty()) {
    store::PositionsDoc doc;
    doc.positions = placed;
    doc.layout = std::string(kLayout);
    doc.updated_at = core::timefmt::now_iso();
    if (auto saved = state.graph->save_positions(doc); !saved) {
      return std::unexpected(ApiError::from_store(saved.error()));
    }
  }
  return json_response(200, {{"positions", store::positions::to_value(placed)}});
}

}  // namespace

std::map<std::string, store::Position> place_positions(const store::GraphSnapshot& view, const core::Json& body) {
  // The known ids in the order placement visits them.
  std::vector<std::string_view> known;
  // These ids are views into the snapshot's own strings, so the snapshot must stay unchanged while
  // they are used; the returned map holds its own copies.
  known.reserve(view.nodes.size() + view.implications.size());
  for (const auto& node : view.nodes) known.push_back(node.id);
  for (const auto& imp : view.implications) known.push_back(imp.id);
  std::unordered_set<std::string_view> is_known;
  is_known.reserve(known.size());
  for (std::string_view id : known) is_known.insert(id);

  std::map<std::string, store::Position> out;
  if (body.is_object()) {
    // Every member in body order, repeated keys included: the last valid
    // one of an id wins.
    for (auto it = body.begin(); it != body.end(); ++it) {
      if (!it->is_object() || !is_known.contains(it.key())) continue;
      auto x = coordinate(*it, "x");
      auto y = coordinate(*it, "y");
      if (!x || !y) continue;
      out.insert_or_assign(it.key(), store::Position{*x, *y});
    }
  }
  // Without a single placed node there is nothing to place others beside, and the empty result
  // tells positions_sync not to save.
  if (out.empty()) return out;

  std::unordered_map<std::string_view, std::vector<std::string_view>> neighbours;
  // Each arrow is entered at both ends, so placement spreads against its direction too. Two arrows
  // between the same nodes make the neighbour count twice in the mean.
  for (const auto& edge : view.arrows) {
    neighbours[edge.from].push_back(edge.to);
    neighbours[edge.to].push_back(edge.from);
  }
  double k = 0;
  // This is one pass over a growing map: a node placed here can serve as neighbour to a later one,
  // but a node passed over is not tried again. The visiting order therefore decides the result.
  for (std::string_view known_id : known) {
    const std::string id(known_id);
    if (out.contains(id)) continue;
    auto near = neighbours.find(id);
    if (near == neighbours.end()) continue;
    double sx = 0, sy = 0;
    std::size_t n = 0;
    for (std::string_view other : near->second) {
      auto p = out.find(std::string(other));
      if (p == out.end()) continue;
      sx += p->second.x;
      sy += p->second.y;
      ++n;
    }
    if (n == 0) continue;
    k += 1;
    const double count = static_cast<double>(n);
    // The offset changes with k, so nodes that share the same neighbours don't land on one spot.
    // From A at (100, 100), B gets 100+20+1 and 100+20-1, so (121, 119); C beside B then has k = 2
    // and gets (143, 137).
    out.emplace(id, store::Position{sx / count + 20 + k, sy / count + 20 - k});
  }
  return out;
}

rt::Task<Reply> delete_node(Call& call) {
  // The id is copied into the job, which runs on another thread and so doesn't depend on the
  // call's own text.
  auto job = [state = call.state, id = std::string(call.capture("id"))] { return delete_sync(*state, id); };
  co_return co_await rt::spawn_blocking(std::move(job));
}

rt::Task<Reply> put_positions(Call& call) {
  // The body is moved out of the call, so call.json must not be read after this line.
  auto job = [state = call.state, body = std::move(call.json)] { return positions_sync(*state, body); };
  co_return co_await rt::spawn_blocking(std::move(job));
}

rt::Task<Reply> get_render_settings(Call& call) {
  auto job = [state = call.state]() -> Reply {
    // Having no settings to load is answered with 200 and null, not with an error.
    auto settings = state->graph->load_render_settings();
    return json_response(200, {{"settings", settings ? store::to_json(*settings) : core::Json(nullptr)}});
  };
  co_return co_await rt::spawn_blocking(std::move(job));
}

rt::Task<Reply> put_render_settings(Call& call) {
  auto job = [state = call.state, body = std::move(call.json)]() -> Reply {
    auto saved = state->graph->save_render_settings(body);
    if (!saved) return std::unexpected(ApiError::from_store(saved.error()));
    // The answer shows what the store kept, not what was sent, so a client can see which members
    // were dropped or replaced.
    return json_response(200, {{"settings", store::to_json(*saved)}});
  };
  co_return co_await rt::spawn_blocking(std::move(job));
}

}  // namespace veltrani::api::routes::graph
