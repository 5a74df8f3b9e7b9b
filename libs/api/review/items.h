// Read-only views of the review state for other parts of the system.
//
// GraphReviewItems gives the tutor of a review session its items: for each
// node id of the session's rider, the proposition's name and statement, the
// names of its argument chain, whether it was learned outside a course, and
// whether to pose it as an "argue it" item. It never fails: a map that does
// not read gives missing items, sessions that do not load only weaken the
// two flags.
//
// GraphReview gives, per map node, its review strength and effective due
// time, for the views that draw the map beside its review state.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agents.h"
#include "core/json.h"
#include "store/graph/marks.h"
#include "store/graph/store.h"
#include "store/review/doc.h"
#include "store/review/zone.h"
#include "store/session/store.h"

namespace veltrani::api::review {

inline constexpr std::size_t kRelatedNames = 4;

class GraphReviewItems final : public agents::ReviewItems {
 public:
  GraphReviewItems(std::shared_ptr<const store::GraphStore> graph, std::shared_ptr<const store::ChatStore> chats)
      : graph_(std::move(graph)), chats_(std::move(chats)) {}

  std::vector<agents::prompts::ReviewItem> items(const std::vector<std::string>& node_ids) const override;
  // "GraphReviewItems" with the folders of its two stores.
  std::string debug() const;

 private:
  std::shared_ptr<const store::GraphStore> graph_;
  std::shared_ptr<const store::ChatStore> chats_;
};

// The items of `node_ids` over an already read map and its loaded sessions.
std::vector<agents::prompts::ReviewItem> review_items(const std::vector<store::MergedNode>& nodes,
                                                      const std::vector<store::MergedChain>& chains,
                                                      const store::SessionRecords& sessions,
                                                      const std::vector<std::string>& node_ids);

class GraphReview {
 public:
  GraphReview(store::ReviewDoc doc, std::shared_ptr<const store::DayZone> zone, std::int64_t now)
      : GraphReview(std::make_shared<const store::ReviewDoc>(std::move(doc)), std::move(zone), now) {}
  // Over a document kept between requests (SessionCache::review_doc).
  GraphReview(std::shared_ptr<const store::ReviewDoc> doc, std::shared_ptr<const store::DayZone> zone, std::int64_t now)
      : doc_(std::move(doc)), zone_(std::move(zone)), now_(now < 0 ? 0 : now) {}

  // {"strength", "nextDue"} (the effective due time) for a tracked node,
  // else null.
  core::Json field(const store::MergedNode& node, const store::SessionRecords& sessions) const;
  // Whether the document holds an entry for the node.
  bool tracks(std::string_view id) const { return doc_->nodes.contains(id); }
  // The same with the node's shaky mark already worked out (by a
  // marks::Marker that serves a whole map over the same sessions).
  core::Json field(const store::MergedNode& node, std::optional<std::int64_t> shaky_mark) const;
  // What field() says, unwritten, for a writer that streams a whole map.
  struct Due {
    std::uint8_t strength = 0;
    std::int64_t next_due_ms = 0;
  };
  std::optional<Due> due(const store::MergedNode& node, std::optional<std::int64_t> shaky_mark) const;
  // The node's entry, or null when the document does not track it; and what
  // due() says for an entry already found, so that a writer of a whole map
  // looks each node up once.
  const store::NodeReview* entry(std::string_view id) const {
    auto it = doc_->nodes.find(id);
    return it == doc_->nodes.end() ? nullptr : &it->second;
  }
  Due due(const store::NodeReview& entry, const store::MergedNode& node, std::optional<std::int64_t> shaky_mark) const;

 private:
  std::shared_ptr<const store::ReviewDoc> doc_;
  std::shared_ptr<const store::DayZone> zone_;
  std::int64_t now_;
};

}  // namespace veltrani::api::review
