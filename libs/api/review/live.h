// The live review view: the knowledge map as review sees it at one moment
// (its derived view, the sessions its provenance names, each node's marks
// and last shaky mark), built afresh per request, and the shared steps every
// review route runs over it: a node's effective due time, bringing
// "review.json" up to date with the map (seeding), and finding the review
// session still open today.
//
// Nothing here holds a lock across a wait: the map and session files are
// read inline by the caller's thread (run it on the blocking pool), and the
// document changes only through ReviewStore::update. Parsed sessions are
// kept between requests while their files stay unchanged (SessionCache).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "api/error.h"
#include "store/graph/derive.h"
#include "store/graph/marks.h"
#include "store/review/doc.h"
#include "store/review/seed.h"
#include "store/review/zone.h"
#include "store/session/rider.h"

namespace veltrani::api {

class AppState;

namespace review {

// A route's failure inside a review-store change: its ApiError, store
// errors converted the core's way.
struct Refusal {
  ApiError error;
  Refusal(ApiError e) : error(std::move(e)) {}                                   // NOLINT: implicit by design
  Refusal(const store::StoreError& e) : error(ApiError::from_store(e)) {}        // NOLINT
};

struct Live {
  store::GraphSnapshot view;         // every merged node and chain
  // The provenance's sessions that load (a shared snapshot, never changed).
  std::shared_ptr<const store::SessionRecords> sessions;
  std::unordered_map<std::string, store::NodeMarks> marks;  // every node
  std::unordered_map<std::string, std::int64_t> shaky;      // nodes with a dated shaky mark

  // A map read that fails is 500 "your input could not be saved: ...";
  // sessions that do not load are left out without a word.
  static std::expected<Live, ApiError> load(const AppState& state);

  // The node's effective due time; none when the document does not track it.
  std::optional<std::int64_t> due(const AppState& state, const store::ReviewDoc& doc, const store::MergedNode& node,
                                  std::int64_t now) const;

  bool has_node(std::string_view id) const;
  // One seed per map node, in map order.
  std::vector<store::SeedNode> seed_nodes() const;
};

// The distinct session ids of the node's provenance, first appearance first.
std::vector<std::string> node_chats(const store::MergedNode& node);

// The node's due time after the exams whose scope holds it and its shaky
// mark; none when the document does not track the node.
std::optional<std::int64_t> effective_due(const store::ReviewDoc& doc, const store::MergedNode& node,
                                          std::optional<std::int64_t> shaky_mark, std::int64_t now,
                                          const store::DayZone& zone);
// The same for the node's own entry, already found in the document.
std::int64_t effective_due(const store::ReviewDoc& doc, const store::NodeReview& entry, const store::MergedNode& node,
                           std::optional<std::int64_t> shaky_mark, std::int64_t now, const store::DayZone& zone);

// Seeds the map's new nodes into "review.json"; announces "review-changed"
// when it wrote. The document as it now stands.
std::expected<store::ReviewDoc, ApiError> sync(AppState& state, const Live& live, std::int64_t now);

// A rider has nothing left to ask once every node still in the map has its
// first answer, and a retry after a first miss.
bool rider_finished(const store::ReviewRider& rider, const std::function<bool(std::string_view)>& in_map);

struct OpenReview {
  std::string chat_id;
  std::vector<std::string> node_ids;
};

// The review session started today whose file loads, carries a rider and
// is not finished; none otherwise.
std::optional<OpenReview> open_session(const AppState& state, const store::ReviewDoc& doc, const Live& live,
                                       std::int64_t now);

// The state's clock in Unix ms, never below 0.
std::int64_t now_ms(const AppState& state);

}  // namespace review
}  // namespace veltrani::api
