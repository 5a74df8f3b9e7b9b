/*
 * Builds the items a review session puts to its tutor, and the strength and due time the map shows
 * for a node. Items start from merged nodes and chains: items() reads both from the graph store,
 * loads the chats behind the requested nodes, then hands everything to review_items(), which does
 * no reading itself. There each id is looked up, and its chain context and two flags are worked
 * out by the helpers above it. The GraphReview overloads narrow step by step, from a node with its
 * sessions down to an entry already found.
 */
#include "api/review/items.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "api/review/live.h"
#include "store/review/dates.h"
#include "store/subjects/subject.h"

namespace veltrani::api::review {

namespace {

using agents::prompts::ChainContext;
using agents::prompts::ReviewItem;

bool involves(const store::MergedChain& chain, const std::string& id) {
  return chain.conclusion == id || std::ranges::find(chain.premises, id) != chain.premises.end();
}

bool argued_family(store::DisciplineFamily family) {
  return family == store::DisciplineFamily::Humanities || family == store::DisciplineFamily::Social;
}

// Gathers names over all entailments the node takes part in, on either side. No such chain gives
// nullopt; a chain whose other ids have no known name still gives a context, with an empty list.
// The topic is the first one present, so a later chain can supply it even when the name list is
// already full.
std::optional<ChainContext> chain_context(const store::MergedNode& node, const std::vector<store::MergedChain>& chains,
                                          const std::unordered_map<std::string_view, std::string_view>& names) {
  std::optional<ChainContext> context;
  std::unordered_set<std::string_view> met;
  for (const auto& chain : chains) {
    if (chain.relation != store::Relation::Entails || !involves(chain, node.id)) continue;
    if (!context) context.emplace();
    if (!context->topic && chain.topic) context->topic = chain.topic;
    auto take = [&](const std::string& id) {
      // An id enters `met` before its name is looked up, so a repeated or unnamed id costs no
      // slot: premises p1, p1, u, p2 with u unnamed give two names.
      if (context->linked.size() >= kRelatedNames || id == node.id || !met.insert(id).second) return;
      if (auto it = names.find(id); it != names.end()) context->linked.emplace_back(it->second);
    };
    for (const auto& premise : chain.premises) take(premise);
    take(chain.conclusion);
  }
  return context;
}

bool general(const store::MergedNode& node, const store::SessionRecords& sessions) {
  // all_of is true on an empty range, so without this a node with no source would count as
  // general.
  if (node.provenance.empty()) return false;
  return std::ranges::all_of(node.provenance, [&](const store::ProvenancePoint& p) {
    auto it = sessions.find(p.chat_id);
    return it != sessions.end() && it->second.subject && it->second.subject->kind == store::SubjectKind::General;
  });
}

// A non-entailing chain settles it at once, whatever the marks or discipline. Otherwise the node
// needs a confusing mark, and its family decides.
bool argue_it(const store::MergedNode& node, const std::vector<store::MergedChain>& chains,
              const store::SessionRecords& sessions, store::marks::Marker& marker) {
  for (const auto& chain : chains) {
    if (chain.relation != store::Relation::Entails && involves(chain, node.id)) return true;
  }
  if (marker.node_marks(node).confusing == 0) return false;
  if (node.discipline) {
    // A discipline that maps to no family falls through to the sessions; one that does is final,
    // even when a session disagrees.
    if (auto family = store::subject::discipline_family(*node.discipline)) return argued_family(*family);
  }
  for (const auto& point : node.provenance) {
    auto it = sessions.find(point.chat_id);
    if (it == sessions.end() || !it->second.subject) continue;
    // The first source session with a subject decides alone; later ones are not consulted.
    return argued_family(it->second.subject->family());
  }
  return false;
}

}  // namespace

std::vector<ReviewItem> review_items(const std::vector<store::MergedNode>& nodes,
                                     const std::vector<store::MergedChain>& chains,
                                     const store::SessionRecords& sessions, const std::vector<std::string>& node_ids) {
  // Both maps hold views and pointers into `nodes`, which must stay unchanged while they are used.
  // emplace keeps the first node of a repeated id.
  std::unordered_map<std::string_view, std::string_view> names;
  std::unordered_map<std::string_view, const store::MergedNode*> by_id;
  for (const auto& node : nodes) {
    names.emplace(node.id, node.name);
    by_id.emplace(node.id, &node);
  }
  store::marks::Marker marker(sessions);
  std::vector<ReviewItem> out;
  out.reserve(node_ids.size());
  for (const auto& id : node_ids) {
    auto it = by_id.find(id);
    if (it == by_id.end()) {
      out.push_back(ReviewItem::missing(id));
      continue;
    }
    const store::MergedNode& node = *it->second;
    ReviewItem item;
    item.id = node.id;
    item.name = node.name;
    item.statement = node.statement;
    item.chain = chain_context(node, chains, names);
    item.in_map = true;
    item.outside_course = general(node, sessions);
    item.argue_it = argue_it(node, chains, sessions, marker);
    out.push_back(std::move(item));
  }
  return out;
}

std::vector<ReviewItem> GraphReviewItems::items(const std::vector<std::string>& node_ids) const {
  auto nodes = graph_->read_nodes_merged();
  auto chains = nodes ? graph_->read_chains_merged() : decltype(graph_->read_chains_merged())();
  if (!nodes || !chains) {
    std::vector<ReviewItem> out;
    for (const auto& id : node_ids) out.push_back(ReviewItem::missing(id));
    return out;
  }
  const std::unordered_set<std::string_view> wanted(node_ids.begin(), node_ids.end());
  store::SessionRecords sessions;
  // Filled before loading, so a chat that fails to load is not tried again for another node.
  std::unordered_set<std::string> tried;
  for (const auto& node : *nodes) {
    if (!wanted.contains(node.id)) continue;
    for (const auto& point : node.provenance) {
      if (!tried.insert(point.chat_id).second) continue;
      auto outcome = chats_->load(point.chat_id);
      if (outcome && outcome->loaded()) sessions.emplace(point.chat_id, std::move(*outcome->loaded()));
    }
  }
  return review_items(*nodes, *chains, sessions, node_ids);
}

std::string GraphReviewItems::debug() const {
  return "GraphReviewItems { graph: " + graph_->dir().string() + ", chats: " + chats_->dir().string() + " }";
}

core::Json GraphReview::field(const store::MergedNode& node, const store::SessionRecords& sessions) const {
  // Checked first so that no shaky mark is worked out for an untracked node.
  if (!tracks(node.id)) return nullptr;
  return field(node, store::marks::shaky_mark_at(node, sessions));
}

core::Json GraphReview::field(const store::MergedNode& node, std::optional<std::int64_t> mark) const {
  auto d = due(node, mark);
  if (!d) return nullptr;
  core::Json out = core::Json::object();
  out["strength"] = d->strength;
  out["nextDue"] = store::review::iso(d->next_due_ms);
  return out;
}

std::optional<GraphReview::Due> GraphReview::due(const store::MergedNode& node, std::optional<std::int64_t> mark) const {
  const store::NodeReview* found = entry(node.id);
  if (found == nullptr) return std::nullopt;
  return due(*found, node, mark);
}

GraphReview::Due GraphReview::due(const store::NodeReview& entry, const store::MergedNode& node,
                                  std::optional<std::int64_t> mark) const {
  return Due{entry.strength, effective_due(*doc_, entry, node, mark, now_, *zone_)};
}

}  // namespace veltrani::api::review
