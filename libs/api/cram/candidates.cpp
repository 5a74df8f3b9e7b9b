/*
 * Turns the live map into candidates for a cram sheet, and later turns the picks into the model's
 * input. The candidate step runs first; the request step takes that list back with the picks and
 * joins both to the same map by id. The lookup tables hold views and pointers into the caller's
 * data, so that data must not change during a call. The results own their strings, and no state is
 * kept between calls.
 */
#include "api/cram/candidates.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "store/subjects/subject.h"

namespace veltrani::api::cram {
namespace {

// The order of the reasons is fixed, and a confusing mark hides "shaky". A node with an exam mark,
// strength 1 and 3 links gives "important for the exam", "weak in review", "central: many links".
// The list may be empty.
std::vector<std::string> reasons(const store::CramCandidate& c, store::CramTier tier) {
  std::vector<std::string> out;
  if (c.exam_highlighted) out.emplace_back("important for the exam");
  if (c.confusing_highlighted) {
    out.emplace_back("confusing");
  } else if (c.shaky) {
    out.emplace_back("shaky");
  }
  if (c.strength < 2) out.emplace_back("weak in review");
  if (c.key_highlighted) out.emplace_back("key idea or definition");
  if (c.chain_conclusion) out.emplace_back("conclusion of a chain");
  if (c.link_count > 1) out.emplace_back("central: many links");
  if (tier == store::CramTier::Premise) out.emplace_back("premise of a chosen conclusion");
  return out;
}

}  // namespace

Candidates candidates(const review::Live& live, const store::ReviewDoc& doc, const store::Exam* exam) {
  // Links and conclusions are gathered over the whole map before the exam's scope is applied, so a
  // chain to a node outside the scope still counts.
  std::unordered_map<std::string_view, std::uint64_t> links;
  std::unordered_set<std::string_view> conclusions;
  for (const auto& chain : live.view.chains) {
    std::unordered_set<std::string_view> named;
    for (const auto& id : chain.premises) {
      // An id counts once per chain: premises A, A, B with conclusion B add one link to A and one
      // to B.
      if (named.insert(id).second) ++links[id];
    }
    if (named.insert(chain.conclusion).second) ++links[chain.conclusion];
    if (chain.relation == store::Relation::Entails) conclusions.insert(chain.conclusion);
  }

  Candidates out;
  for (const auto& node : live.view.nodes) {
    if (exam != nullptr) {
      // A node without a discipline is not dropped here; the scope gets an empty discipline and
      // can still match by the node's chats.
      auto discipline = node.discipline ? std::optional<std::string_view>(*node.discipline) : std::nullopt;
      if (!exam->scope.contains(discipline, review::node_chats(node))) continue;
    }
    store::CramCandidate c;
    c.id = node.id;
    c.name = node.name;
    // A node missing from the links, the marks or the review doc is still a candidate and keeps
    // the defaults of those fields.
    if (auto it = links.find(node.id); it != links.end()) c.link_count = it->second;
    if (auto it = live.marks.find(node.id); it != live.marks.end()) {
      c.exam_highlighted = it->second.exam > 0;
      c.confusing_highlighted = it->second.confusing > 0;
      c.key_highlighted = it->second.key > 0;
      c.shaky = it->second.shaky;
    }
    c.chain_conclusion = conclusions.contains(node.id);
    if (auto it = doc.nodes.find(node.id); it != doc.nodes.end()) c.strength = it->second.strength;
    out.candidates.push_back(std::move(c));
  }

  std::vector<const store::MergedChain*> entails;
  for (const auto& chain : live.view.chains) {
    if (chain.relation == store::Relation::Entails) entails.push_back(&chain);
  }
  // Sorting by id makes the chain order independent of the map's order. Pointers are sorted, so no
  // chain is copied until its turn below.
  std::ranges::stable_sort(entails, [](const auto* a, const auto* b) { return a->id < b->id; });
  for (const auto* chain : entails) out.chains.push_back({chain->premises, chain->conclusion});
  return out;
}

agents::cram::CramRequest request(const review::Live& live, const std::vector<store::CramCandidate>& candidates,
                                  const std::vector<store::CramPick>& picks, const store::Exam* exam,
                                  std::uint8_t minutes) {
  std::unordered_map<std::string_view, const store::CramCandidate*> by_id;
  for (const auto& c : candidates) by_id.emplace(c.id, &c);
  std::unordered_map<std::string_view, const store::MergedNode*> nodes;
  for (const auto& node : live.view.nodes) nodes.emplace(node.id, &node);
  std::unordered_set<std::string_view> picked;
  for (const auto& p : picks) picked.insert(p.id);

  agents::cram::CramRequest out;
  out.minutes = minutes;
  for (const auto& pick : picks) {
    auto node = nodes.find(pick.id);
    auto candidate = by_id.find(pick.id);
    // A pick that has lost its node or its candidate is skipped without an error, so there can be
    // fewer facts than picks.
    if (node == nodes.end() || candidate == by_id.end()) continue;
    agents::cram::CramFact fact;
    fact.id = node->second->id;
    fact.name = node->second->name;
    fact.statement = node->second->statement;
    if (const auto& d = node->second->discipline) {
      // A discipline without a known label is passed on as its raw text.
      fact.discipline = std::string(store::subject::discipline_label(*d).value_or(*d));
    }
    fact.why = reasons(*candidate->second, pick.tier);
    out.facts.push_back(std::move(fact));
  }
  for (const auto& chain : live.view.chains) {
    if (!picked.contains(chain.conclusion)) continue;
    // One premise that was not picked drops the chain. With no premises at all the test holds, and
    // the picked conclusion is enough.
    if (!std::ranges::all_of(chain.premises, [&](const std::string& id) { return picked.contains(id); })) continue;
    agents::cram::CramLink link;
    link.premises = chain.premises;
    link.conclusion = chain.conclusion;
    link.relation = std::string(store::relation_word(chain.relation));
    if (chain.relation != store::Relation::Entails) link.attribution = chain.attribution;
    out.links.push_back(std::move(link));
  }
  if (exam != nullptr) out.exam = agents::cram::Exam{exam->name, exam->date};
  return out;
}

}  // namespace veltrani::api::cram
