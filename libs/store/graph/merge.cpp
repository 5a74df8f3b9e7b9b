/*
 * Works out everything one batch will write, then appends it in one run under the lock. Links are
 * settled first, because they decide the id each finding is written under; chains are then
 * rewritten from finding ids to node ids, and only in that form can circular or needlessly large
 * arguments be recognised. Ids are minted before the first append, so a failure up to that point
 * leaves the logs as they were.
 */
#include "store/graph/merge.h"

#include <algorithm>

#include "core/ids.h"

namespace veltrani::store::merge {
namespace {

using Links = std::unordered_map<std::string, std::string>;

// Sorted and without repeats, as `std::includes` needs sorted ranges and the size comparison must
// count distinct premises: {A, A} becomes {A}.
std::vector<std::string> premise_set(const std::vector<std::string>& premises) {
  std::vector<std::string> set = premises;
  std::sort(set.begin(), set.end());
  set.erase(std::unique(set.begin(), set.end()), set.end());
  return set;
}

// Entailment premise sets per conclusion: the existing chains' and those
// kept so far in this batch.
class Entailments {
 public:
  // The set must come from `premise_set`; an unsorted one would break the subset test.
  void add(const std::string& conclusion, std::vector<std::string> set) { by_conclusion_[conclusion].push_back(std::move(set)); }

  // Some known set has fewer premises than `set` and lies inside it.
  bool has_strict_subset(const std::string& conclusion, const std::vector<std::string>& set) const {
    auto it = by_conclusion_.find(conclusion);
    if (it == by_conclusion_.end()) return false;
    return std::ranges::any_of(it->second, [&](const std::vector<std::string>& known) {
      // The size test makes the subset strict. Known {A} blocks {A, B}, since 1 < 2 and A is
      // inside; a second {A} passes, since 1 < 1 fails, so a repeated argument can still add its
      // provenance.
      return known.size() < set.size() && std::includes(set.begin(), set.end(), known.begin(), known.end());
    });
  }

 private:
  std::unordered_map<std::string, std::vector<std::vector<std::string>>> by_conclusion_;
};

// Step 3: a link holds when it names an existing node whose subject agrees
// with the batch's, or the auditor marked it as crossing subjects.
Links accept_links(const MergeInput& input,
                   const std::unordered_map<std::string, const std::optional<std::string>*>& nodes) {
  Links accepted;
  for (const auto& [finding, node] : input.links) {
    auto it = nodes.find(node);
    // A finding whose link is skipped here is not lost: it gets a new id like an unlinked one, and
    // the skip is not counted as revoked.
    if (it == nodes.end()) continue;
    const std::optional<std::string>& node_discipline = *it->second;
    // A missing subject on either side counts as agreement, so only two known and different
    // subjects need the auditor's mark.
    const bool agree = !input.discipline || !node_discipline || *node_discipline == *input.discipline;
    if (agree || input.cross_discipline.contains(finding)) accepted.emplace(finding, node);
  }
  return accepted;
}

// Step 4: links that would make a contradiction's two sides one node are
// withdrawn, on both sides. Gives how many were withdrawn.
std::size_t revoke_contradictions(const std::vector<FindingChain>& chains, Links& accepted) {
  // Gives a reference to the argument itself or to the entry in `accepted`, so no entry may be
  // erased while a result is in use.
  auto resolve = [&](const std::string& id) -> const std::string& {
    auto it = accepted.find(id);
    return it == accepted.end() ? id : it->second;
  };
  // Links are collected here and erased after the loop, so each chain is judged against the same
  // links and the order of chains does not matter.
  std::vector<std::string> revoked;
  auto revoke = [&](const std::string& id) {
    // An id that is already a node's own has no link to withdraw, and a finding in two
    // contradictions is counted once.
    if (accepted.contains(id) && std::ranges::find(revoked, id) == revoked.end()) revoked.push_back(id);
  };
  for (const auto& chain : chains) {
    if (chain.relation != Relation::Contradicts) continue;
    for (const auto& premise : chain.premises) {
      // A chain whose premise is literally its conclusion cannot be pulled apart by dropping
      // links; it is left for the circular check in `apply_merge`. With claim and counter both
      // linked to N, both sides resolve to N and two links go.
      if (premise == chain.conclusion || resolve(premise) != resolve(chain.conclusion)) continue;
      revoke(premise);
      revoke(chain.conclusion);
    }
  }
  for (const auto& id : revoked) accepted.erase(id);
  return revoked.size();
}

std::expected<std::string, StoreError> mint(std::string_view prefix, core::RandomSource& random,
                                            const core::Clock& clock) {
  auto id = core::ids::mint_id(prefix, random, clock);
  if (!id) return std::unexpected(StoreError::other("id mint failed: " + id.error().message()));
  return std::move(*id);
}

}  // namespace

std::expected<MergeOutcome, StoreError> apply_merge(const GraphStore& store, MergeInput input,
                                                    core::RandomSource& random, const core::Clock& clock) {
  // Tested before the lock is taken, so a batch without its source does not touch the folder.
  if (!input.source_present) return SourceGone{};
  const auto locked = store.lock();

  auto nodes = store.read_nodes_merged();
  if (!nodes) return std::unexpected(std::move(nodes.error()));
  auto chains = store.read_chains_merged();
  if (!chains) return std::unexpected(std::move(chains.error()));
  // The pointers refer into `nodes`, which must not be changed or moved from while this map is in
  // use.
  std::unordered_map<std::string, const std::optional<std::string>*> existing;
  existing.reserve(nodes->size());
  for (const auto& node : *nodes) existing.emplace(node.id, &node.discipline);

  Merged counts;
  Links accepted = accept_links(input, existing);
  // Must run before any node line is built, since a withdrawn link means the finding needs a new
  // id.
  counts.links_revoked = revoke_contradictions(input.chains, accepted);

  // Step 5: one node line per finding.
  std::unordered_map<std::string, std::string> written_as;
  std::vector<NodeLine> node_lines;
  node_lines.reserve(input.findings.size());
  for (auto& finding : input.findings) {
    std::string id;
    if (auto it = accepted.find(finding.id); it != accepted.end()) {
      id = it->second;
      ++counts.nodes_linked;
    } else {
      auto minted = mint("prop", random, clock);
      if (!minted) return std::unexpected(std::move(minted.error()));
      id = std::move(*minted);
      ++counts.nodes_created;
    }
    // Copied before `id` is moved into the line. If two findings share an id, both get a line and
    // chains refer to the later one.
    written_as.insert_or_assign(finding.id, id);
    node_lines.push_back(NodeLine{.id = std::move(id),
                                  .name = std::move(finding.name),
                                  .statement = std::move(finding.statement),
                                  .aliases = std::move(finding.aliases),
                                  .created_at = input.created_at,
                                  .provenance = {{input.chat_id, finding.message_id.value_or("")}},
                                  .discipline = input.discipline});
  }

  // Step 6: chains tied to nodes, through this batch's findings first.
  auto resolve = [&](const std::string& id) -> std::optional<std::string> {
    if (auto it = written_as.find(id); it != written_as.end()) return it->second;
    if (existing.contains(id)) return id;
    return std::nullopt;
  };
  std::vector<ChainLine> candidates;
  for (auto& chain : input.chains) {
    auto conclusion = resolve(chain.conclusion);
    std::vector<std::string> premises;
    // With no conclusion node the loop below stops at its first premise, and a chain without
    // premises never enters it; both end up as dropped.
    bool tied = conclusion.has_value() && !chain.premises.empty();
    for (const auto& premise : chain.premises) {
      auto resolved = tied ? resolve(premise) : std::nullopt;
      if (!resolved) {
        tied = false;
        break;
      }
      premises.push_back(std::move(*resolved));
    }
    // Compared by node id, because different finding ids can mean one node: with a linked to N,
    // the chain from a to N is circular. The test on `tied` comes first, as `conclusion` may be
    // empty.
    if (!tied || std::ranges::find(premises, *conclusion) != premises.end()) {
      ++counts.chains_dropped;
      continue;
    }
    auto minted = mint("arg", random, clock);
    if (!minted) return std::unexpected(std::move(minted.error()));
    candidates.push_back(ChainLine{.id = std::move(*minted),
                                   .premises = std::move(premises),
                                   .conclusion = std::move(*conclusion),
                                   .provenance = {{input.chat_id, chain.message_id.value_or("")}},
                                   .created_at = input.created_at,
                                   .topic = std::move(chain.topic),
                                   .relation = chain.relation,
                                   .attribution = std::move(chain.attribution)});
  }

  // Steps 7 and 8: fewest premises first, so that within one batch the
  // smaller argument wins whatever order the extractor used.
  std::ranges::stable_sort(candidates, {}, [](const ChainLine& c) { return c.premises.size(); });
  Entailments known;
  // Other relations are left out, so a supporting argument never blocks an entailment.
  for (const auto& chain : *chains)
    if (chain.relation == Relation::Entails) known.add(chain.conclusion, premise_set(chain.premises));
  std::vector<ChainLine> kept;
  kept.reserve(candidates.size());
  for (auto& candidate : candidates) {
    if (candidate.relation == Relation::Entails) {
      auto set = premise_set(candidate.premises);
      if (known.has_strict_subset(candidate.conclusion, set)) {
        ++counts.chains_dropped;
        continue;
      }
      // Recorded only when kept, so that later candidates of this batch are tested against it as
      // well as against the map.
      known.add(candidate.conclusion, std::move(set));
    }
    kept.push_back(std::move(candidate));
  }
  counts.chains_added = kept.size();

  // Nodes go first so that no chain line is written before the nodes it names, and coverage goes
  // last so that a batch whose nodes or chains failed is not recorded as covered.
  if (auto ok = locked.append_node_lines(node_lines); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = locked.append_chain_lines(kept); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = locked.append_coverage_rows(input.coverage_rows); !ok) return std::unexpected(std::move(ok.error()));
  return counts;
}

}  // namespace veltrani::store::merge
