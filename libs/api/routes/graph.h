// The knowledge map over HTTP.
//
//   GET    /api/graph                   the whole map in one answer
//   DELETE /api/graph/nodes/{id}        one proposition and every chain naming it
//   PUT    /api/graph/positions         the learner's layout (and its neighbours)
//   GET    /api/graph/render-settings   how the map is drawn, or null
//   PUT    /api/graph/render-settings   any JSON, stored sanitized
//   POST   /api/graph/coverage/extract  a session's extraction, started by hand
//   GET    /api/graph/status            the extraction runs in flight
//   GET    /api/graph/costs             what past extraction runs cost
//
// Every route reads the stores on the blocking pool. What is kept between
// requests is kept under the identity of the files it came from: parsed
// session files, the review document and the drawn positions
// (review::SessionCache), and the map's derived view and answer text
// (KeptMap, api/graph_kept.h); so an answer is always the one the files give
// now. A store failure answers 500 with "your input could not be saved: "
// and the store's text, except on the cost route, whose clients see the
// store's text alone.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <span>
#include <string>

#include "agents/engine_provider.h"
#include "api/error.h"
#include "api/routes/routes.h"
#include "core/json.h"
#include "store/graph/derive.h"
#include "store/graph/positions.h"
#include "store/session/usage.h"

namespace veltrani::api {

namespace routes::graph {

// The drawable view of the map as it stands: the merged nodes, then the
// merged chains (not read when the nodes fail), derived. A store failure is
// the store's 500.
std::expected<store::GraphSnapshot, ApiError> build_snapshot(const AppState& state);

// The answer of GET /api/graph as compact JSON text.
std::expected<std::string, ApiError> snapshot_text(const AppState& state);

// The same answer written piece by piece, as the route sends it. Every
// store read happens in open(), in the route's order, so a store failure is
// known before any text; each piece is then written on demand (or taken
// from the kept text, with each proposition's review worked out now), and
// what the answer holds stays with it (it never looks at the state again).
class SnapshotAnswer {
 public:
  // About what next() writes at a time.
  static constexpr std::size_t kPiece = 512 * 1024;

  static std::expected<SnapshotAnswer, ApiError> open(const AppState& state);
  SnapshotAnswer(SnapshotAnswer&&) noexcept;
  SnapshotAnswer& operator=(SnapshotAnswer&&) noexcept;
  ~SnapshotAnswer();

  // The next piece of compact JSON text, of at least `size` bytes unless
  // the answer ends first, cut between entries; empty once it has all been
  // given. A piece that is not valid UTF-8 is a 500 (the text stops there).
  std::expected<std::string, ApiError> next(std::size_t size);

  struct Parts;

 private:
  explicit SnapshotAnswer(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};

// The positions a PUT body gives (known ids only, finite numbers clamped
// to ±1,000,000, the last valid member of an id winning), then, when it
// gave any, each other node beside the mean of its placed neighbours,
// visiting the map's nodes in order and then its implication nodes.
std::map<std::string, store::Position> place_positions(const store::GraphSnapshot& view, const core::Json& body);

// A step's cost in millionths of a dollar: output, input, cache-read and
// cache-write tokens at their per-million prices, summed in that order,
// rounded half away from zero and held to the unsigned 64-bit range.
std::uint64_t step_micros(const store::CallUsage& step, const engine::Pricing& prices);

// The cost summary over the sessions' and notes sources' run usage:
// {"stages", "unpricedRuns", "subscriptionRuns", "recent"}; a store failure
// listing the sessions or reading the sources is 500 with its text alone.
std::expected<core::Json, ApiError> cost_summary(const AppState& state, std::span<const agents::CatalogModel> catalog);

rt::Task<Reply> snapshot(Call& call);
rt::Task<Reply> delete_node(Call& call);
rt::Task<Reply> put_positions(Call& call);
rt::Task<Reply> get_render_settings(Call& call);
rt::Task<Reply> put_render_settings(Call& call);
rt::Task<Reply> extract(Call& call);
rt::Task<Reply> status(Call& call);
rt::Task<Reply> costs(Call& call);

}  // namespace routes::graph
}  // namespace veltrani::api
