/*
 * Builds small maps by hand and larger ones at random, passes them through `derive::snapshot` and
 * compares what comes out. The hand-built cases also fix the order of implications and arrows,
 * since the vectors are compared element by element. The random cases turn each map into a list of
 * distinct entailment edges in chain order, run `reference_depths` over it and expect the same
 * depth for every id. The generators have fixed seeds and are used through plain remainders, so a
 * failing round number names the same graph on each run.
 */
#include "store/graph/derive.h"

#include <gtest/gtest.h>

#include <random>

namespace veltrani::store {
namespace {

// Without a birth chat the node gets no entry in `clusters`, though it still gets a depth.
MergedNode node(std::string id, std::optional<std::string> birth = std::nullopt) {
  return MergedNode{.id = std::move(id), .birth_chat = std::move(birth)};
}

MergedChain chain(std::string id, std::vector<std::string> premises, std::string conclusion,
                  Relation relation = Relation::Entails) {
  return MergedChain{.id = std::move(id), .premises = std::move(premises), .conclusion = std::move(conclusion),
                     .relation = relation};
}

std::vector<MergedNode> nodes(std::initializer_list<const char*> ids) {
  std::vector<MergedNode> out;
  for (const char* id : ids) out.push_back(node(id));
  return out;
}

TEST(DeriveSnapshot, EdgesAndImplicationsByRelationAndPremiseCount) {
  // `X` has one premise and still becomes a node because it entails; `S` and `R`, with one premise
  // and other relations, become direct arrows; `K` has two premises and gets a node for them to
  // meet in.
  auto s = derive::snapshot(nodes({"P", "Q", "C"}),
                            {chain("X", {"P"}, "C"), chain("S", {"P"}, "C", Relation::Supports),
                             chain("K", {"P", "Q"}, "C", Relation::Contradicts), chain("X2", {"P"}, "C"),
                             chain("R", {"Q"}, "C", Relation::RespondsTo)});
  EXPECT_EQ(s.implications, (std::vector<ImplicationNode>{{"X", "X", Relation::Entails},
                                                          {"K", "K", Relation::Contradicts},
                                                          {"X2", "X2", Relation::Entails}}));
  // Arrows follow chain order, and within a chain drawn as a node the premises come before the
  // conclusion: `K` gives P to K, Q to K, then K to C.
  EXPECT_EQ(s.arrows, (std::vector<Arrow>{{"P", "X", Relation::Entails},
                                          {"X", "C", Relation::Entails},
                                          {"P", "C", Relation::Supports},
                                          {"P", "K", Relation::Contradicts},
                                          {"Q", "K", Relation::Contradicts},
                                          {"K", "C", Relation::Contradicts},
                                          {"P", "X2", Relation::Entails},
                                          {"X2", "C", Relation::Entails},
                                          {"Q", "C", Relation::RespondsTo}}));
  // `X` and `X2` both lead from P to C and share one edge here. `S` joins the same pair but does
  // not entail, so it adds none.
  EXPECT_EQ(s.logical_edges, (std::vector<Arrow>{{"P", "C", Relation::Entails}})) << "each pair once";
  EXPECT_EQ(s.depth.at("C"), 1u);
  EXPECT_EQ(s.depth.at("P"), 0u);
  // Chains are counted, not distinct edges, so `X` and `X2` make 2 although they share a logical
  // edge.
  EXPECT_EQ(s.count(Relation::Entails), 2u);
  EXPECT_EQ(s.count(Relation::Supports), 1u);
  EXPECT_EQ(s.count(Relation::Contradicts), 1u);
  EXPECT_EQ(s.count(Relation::RespondsTo), 1u);
}

TEST(DeriveSnapshot, ChainsNamingMissingNodesVanishEverywhere) {
  // `gone1` lacks a premise and `gone2` lacks its conclusion, so both ends of the check are
  // covered. One missing premise drops the whole chain, even though A is there.
  auto s = derive::snapshot({node("A", "chat1"), node("B")},
                            {chain("gone1", {"A", "Z"}, "B"), chain("gone2", {"A"}, "Z", Relation::Supports),
                             chain("ok", {"A"}, "B")});
  ASSERT_EQ(s.chains.size(), 1u);
  EXPECT_EQ(s.chains[0].id, "ok");
  EXPECT_EQ(s.implications.size(), 1u);
  // Both arrows belong to `ok`: A to ok and ok to B.
  EXPECT_EQ(s.arrows.size(), 2u);
  EXPECT_EQ(s.count(Relation::Entails), 1u);
  EXPECT_EQ(s.count(Relation::Supports), 0u);
  EXPECT_EQ(s.clusters.size(), 1u);
  EXPECT_EQ(s.clusters.at("A"), "chat1");
  EXPECT_EQ(s.depth.size(), 2u) << "a node without a birth chat still has a depth";
  EXPECT_TRUE(derive::snapshot({}, {chain("c", {"A"}, "B")}).chains.empty());
}

TEST(DeriveSnapshot, DepthsAlongChainsAndAroundCycles) {
  struct Case {
    // The order matters around a cycle, because each pass uses depths already raised earlier in
    // the same pass. With A to B, then B to A and two nodes, the first pass gives B 1 and A 2; the
    // next would give B 3, which is over the limit, so B stays at 1.
    std::vector<std::pair<std::string, std::string>> edges;  // premise -> conclusion, in chain order
    // Ids without edges count too: they raise the limit. A alone on its loop climbs one step a
    // pass and stops at 3 only because B and C are handed in as well.
    std::vector<const char*> ids;
    std::map<std::string, std::uint32_t> depth;
  } cases[] = {
      {{{"A", "B"}, {"B", "C"}}, {"A", "B", "C"}, {{"A", 0}, {"B", 1}, {"C", 2}}},
      {{{"B", "C"}, {"A", "B"}}, {"A", "B", "C"}, {{"A", 0}, {"B", 1}, {"C", 2}}},
      {{{"A", "B"}, {"B", "A"}}, {"A", "B"}, {{"A", 2}, {"B", 1}}},
      {{{"A", "A"}}, {"A", "B", "C"}, {{"A", 3}, {"B", 0}, {"C", 0}}},
      {{{"A", "B"}, {"B", "C"}, {"C", "A"}, {"C", "D"}}, {"A", "B", "C", "D"}, {{"A", 3}, {"B", 4}, {"C", 2}, {"D", 3}}},
  };
  for (const auto& c : cases) {
    std::vector<MergedNode> ns;
    for (const char* id : c.ids) ns.push_back(node(id));
    std::vector<MergedChain> cs;
    for (const auto& [p, q] : c.edges) cs.push_back(chain(p + q, {p}, q));
    auto s = derive::snapshot(ns, cs);
    // Copies the views into owned strings in sorted order, so the result can be compared with the
    // expected map and printed on failure.
    std::map<std::string, std::uint32_t> got(s.depth.begin(), s.depth.end());
    EXPECT_EQ(got, c.depth) << c.edges.size() << " edges, first " << c.edges[0].first << c.edges[0].second;
  }
}

// The passes as they are defined, to check the quicker road for graphs
// without cycles against them on many random graphs.
// `node_count` is the number of nodes handed in, repeated ids included.
std::map<std::string, std::uint32_t> reference_depths(const std::vector<std::string>& ids,
                                                      const std::vector<std::pair<std::string, std::string>>& edges,
                                                      std::size_t node_count = 0) {
  // Zero means that no id is repeated, so the length of `ids` is the limit.
  const std::size_t n = node_count ? node_count : ids.size();
  std::map<std::string, std::uint32_t> depth;
  // Gives ids that no edge touches an entry of 0, as the snapshot has a depth for every node id.
  for (const auto& id : ids) depth[id] = 0;
  for (std::size_t pass = 0; pass < n; ++pass) {
    bool changed = false;
    for (const auto& [from, to] : edges) {
      std::uint32_t candidate = depth[from] + 1;
      // A candidate above the limit is dropped, not lowered to it. With a limit of 4, a node at
      // depth 4 offers 5 and leaves its successor as it was.
      if (candidate <= n && candidate > depth[to]) {
        depth[to] = candidate;
        changed = true;
      }
    }
    // A pass without a change would repeat itself exactly, so the rest can be skipped.
    if (!changed) break;
  }
  return depth;
}

TEST(DeriveSnapshot, DepthsMatchTheDefinedPassesOnRandomGraphs) {
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    const int n = 1 + static_cast<int>(rng() % 9);
    const bool acyclic = round % 2 == 0;
    std::vector<std::string> ids;
    std::vector<MergedNode> ns;
    for (int i = 0; i < n; ++i) {
      ids.push_back("n" + std::to_string(i));
      ns.push_back(node(ids.back()));
    }
    std::vector<MergedChain> cs;
    std::vector<std::pair<std::string, std::string>> logical;
    const int edges = static_cast<int>(rng() % 14);
    for (int e = 0; e < edges; ++e) {
      int a = static_cast<int>(rng() % n), b = static_cast<int>(rng() % n);
      // Keeping only edges from a lower to a higher index rules out cycles and self-loops in even
      // rounds; odd rounds may have both.
      if (acyclic && a >= b) continue;
      cs.push_back(chain("c" + std::to_string(e), {ids[a]}, ids[b]));
      // Keeps the first occurrence of each pair, in chain order. A repeated edge would be relaxed
      // twice in a pass, which can change the depths around a cycle.
      if (std::ranges::find(logical, std::pair(ids[a], ids[b])) == logical.end()) logical.emplace_back(ids[a], ids[b]);
    }
    auto s = derive::snapshot(ns, cs);
    std::map<std::string, std::uint32_t> got(s.depth.begin(), s.depth.end());
    EXPECT_EQ(got, reference_depths(ids, logical)) << "round " << round;
  }
}

// Larger graphs where an acyclic part feeds cycles and cycles feed acyclic
// tails, with a few ids handed in twice (the pass limit counts every node
// handed in): the passes must end exactly where the definition ends them,
// also for nodes that settle early and for nodes held at the limit.
TEST(DeriveSnapshot, DepthsMatchTheDefinedPassesWhereCyclesMeetAcyclicParts) {
  std::mt19937 rng(11);
  int held_at_limit = 0;
  for (int round = 0; round < 200; ++round) {
    const int n = 10 + static_cast<int>(rng() % 50);
    std::vector<std::string> ids;
    std::vector<MergedNode> ns;
    for (int i = 0; i < n; ++i) {
      ids.push_back("n" + std::to_string(i));
      ns.push_back(node(ids.back()));
    }
    // Adds up to two repeated ids, so `ns.size()` can exceed the number of distinct ids and the
    // two possible limits differ.
    for (int twice = static_cast<int>(rng() % 3); twice > 0; --twice) ns.push_back(node(ids[rng() % n]));
    std::vector<MergedChain> cs;
    std::vector<std::pair<std::string, std::string>> logical;
    const int chains = static_cast<int>(rng() % (3 * n));
    for (int c = 0; c < chains; ++c) {
      const int to = static_cast<int>(rng() % n);
      std::vector<std::string> premises;
      for (int p = 1 + static_cast<int>(rng() % 3); p > 0; --p) {
        const bool backwards = rng() % 25 == 0;
        // Most premises come from a lower index, which keeps large parts acyclic. About one in 25
        // is drawn from `to` upwards and may close a cycle or a self-loop. Index 0 has nothing
        // below it, so it always takes that branch, which also avoids a remainder by zero.
        const int from = backwards || to == 0 ? to + static_cast<int>(rng() % (n - to)) : static_cast<int>(rng() % to);
        premises.push_back(ids[from]);
      }
      const Relation relation = rng() % 5 == 0 ? Relation::Supports : Relation::Entails;
      // Only entailing chains feed the reference, so a snapshot that let a supporting chain raise
      // a depth would differ. This has to run before `premises` is moved into the chain.
      if (relation == Relation::Entails)
        for (const auto& p : premises)
          if (std::ranges::find(logical, std::pair(p, ids[to])) == logical.end()) logical.emplace_back(p, ids[to]);
      cs.push_back(chain("c" + std::to_string(c), std::move(premises), ids[to], relation));
    }
    auto s = derive::snapshot(ns, cs);
    std::map<std::string, std::uint32_t> got(s.depth.begin(), s.depth.end());
    // Passes the count with repeats: for 30 ids and 2 repeats the limit is 32, not 30.
    EXPECT_EQ(got, reference_depths(ids, logical, ns.size())) << "round " << round;
    // Adds at most one per round, however many nodes reached the limit.
    held_at_limit += std::ranges::any_of(got, [&](const auto& d) { return d.second == ns.size(); });
  }
  // Guards the generator itself: if its numbers are changed so that cycles become rare, the
  // comparison above could pass without testing the limit.
  EXPECT_GT(held_at_limit, 20) << "the graphs must reach the limit often enough to test it";
}

}  // namespace
}  // namespace veltrani::store
