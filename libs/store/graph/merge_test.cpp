/*
 * Runs the merge on a graph folder in a temporary directory and checks both the returned counts
 * and what can be read back. The fixture writes earlier nodes and chains straight through the
 * store, and its `merge` helper runs a batch that is expected to succeed. Raw lines show what was
 * appended, while merged reads show how those lines fold together. The later tests cover a failing
 * append, a failing id source, and merges that run alongside deletions.
 */
#include "store/graph/merge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "store/graph/testing/test_support.h"

namespace veltrani::store {
namespace {

using testing::snapshot_files;
using testing::write_file;

class Merge : public testing::TempDirTest {
 protected:
  // The tests keep no store object, so what one call writes reaches the next through the folder.
  GraphStore store() const { return GraphStore::at(graph()); }

  // The statement and the provenance {"old", "m0"} differ from anything a batch here writes, so a
  // folded node shows which part came from where. The assertion inside leaves only this helper;
  // the test itself goes on.
  void existing_node(std::string id, std::optional<std::string> discipline = std::nullopt) {
    const NodeLine lines[] = {{.id = id, .name = id, .statement = "stated " + id, .provenance = {{"old", "m0"}},
                               .discipline = std::move(discipline)}};
    ASSERT_TRUE(store().append_node_lines(lines).has_value());
  }
  void existing_chain(std::vector<std::string> premises, std::string conclusion, Relation relation = Relation::Entails) {
    const ChainLine lines[] = {{.id = "arg_old", .premises = std::move(premises), .conclusion = std::move(conclusion),
                                .relation = relation}};
    ASSERT_TRUE(store().append_chain_lines(lines).has_value());
  }

  // For tests that expect counts. An error is reported and gives zero counts, and a `SourceGone`
  // gives zero counts too, so tests of those outcomes call `apply_merge` directly. This method
  // does not hide the namespace of the same name, because a name before `::` is looked up among
  // namespaces and types only.
  Merged merge(MergeInput input) {
    auto got = merge::apply_merge(store(), std::move(input));
    EXPECT_TRUE(got.has_value()) << got.error().message();
    if (!got || !std::holds_alternative<Merged>(*got)) return {};
    return std::get<Merged>(*got);
  }
  // Lines as they were appended, in order and unfolded, so a refined node appears once for each
  // line written about it.
  std::vector<NodeLine> node_lines() { return store().read_node_lines()->records; }
  std::vector<ChainLine> chain_lines() { return store().read_chain_lines()->records; }
};

// The message id is derived from the finding's id, so a provenance point can be traced back to its
// finding.
Finding finding(std::string id, std::string statement = "") {
  return Finding{.id = id, .name = "name " + id, .statement = statement.empty() ? "says " + id : statement,
                 .message_id = "msg-" + id};
}

// No message id is set, so the merge writes an empty one into the chain's provenance.
FindingChain chain(std::vector<std::string> premises, std::string conclusion, Relation relation = Relation::Entails) {
  return FindingChain{.premises = std::move(premises), .conclusion = std::move(conclusion), .relation = relation};
}

TEST_F(Merge, AGoneSourceReadsAndWritesNothingEvenOverABrokenMap) {
  // The unreadable format file is there so that a read made before the source check could show
  // itself as an error.
  write_file(graph() / "format.json", "garbage");
  const auto before = snapshot_files(graph());
  auto got = merge::apply_merge(store(), {.chat_id = "c", .findings = {finding("f")}, .source_present = false});
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(std::holds_alternative<SourceGone>(*got));
  EXPECT_EQ(snapshot_files(graph()), before);
}

TEST_F(Merge, ALinkedFindingRefinesTheExistingNode) {
  existing_node("prop_n");
  auto counts = merge(MergeInput{.chat_id = "c1",
                                 .findings = {finding("f1", "a new wording"), finding("f2")},
                                 .coverage_rows = {{.chat_id = "c1", .fp = "aa", .tokens = 3, .folded_at = "t"}},
                                 .created_at = "2025-01-01T00:00:00.000Z",
                                 .discipline = "biology",
                                 .links = {{"f1", "prop_n"}, {"f2", "prop_missing"}}});
  // f1 goes under prop_n; f2 names a node that does not exist and gets a new one. That lost link
  // is not in `links_revoked`, which counts contradictions only.
  EXPECT_EQ(counts, (Merged{.nodes_created = 1, .nodes_linked = 1}));

  auto lines = node_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].id, "prop_n");
  EXPECT_EQ(lines[1].provenance, (std::vector<ProvenancePoint>{{"c1", "msg-f1"}}));
  EXPECT_EQ(lines[1].created_at, "2025-01-01T00:00:00.000Z");
  EXPECT_EQ(lines[1].discipline, "biology");
  EXPECT_TRUE(lines[2].id.starts_with("prop_")) << "a link to no node mints a new id";
  EXPECT_NE(lines[2].id, "prop_missing");

  auto nodes = store().read_nodes_merged();
  ASSERT_TRUE(nodes.has_value());
  // Three lines make two nodes, as the line for f1 folds into prop_n.
  ASSERT_EQ(nodes->size(), 2u);
  EXPECT_EQ((*nodes)[0].statement, "stated prop_n");
  // The node keeps its first statement, and the later wording becomes an alias.
  EXPECT_EQ((*nodes)[0].aliases, (std::vector<std::string>{"a new wording"}));
  EXPECT_EQ((*nodes)[0].provenance, (std::vector<ProvenancePoint>{{"old", "m0"}, {"c1", "msg-f1"}}));
  EXPECT_EQ((*nodes)[0].discipline, "biology") << "a node without a subject takes the batch's";
  EXPECT_EQ(store().read_coverage()->records.size(), 1u);
}

TEST_F(Merge, LinksAcrossSubjectsNeedTheAuditorsMark) {
  struct Case {
    std::optional<std::string> input;
    std::optional<std::string> node;
    bool crossing_marked;
    bool linked;
  } cases[] = {
      {"physics", "biology", false, false},
      {"physics", "biology", true, true},
      {"physics", "physics", false, true},
      {std::nullopt, "biology", false, true},
      {"physics", std::nullopt, false, true},
  };
  int i = 0;
  for (const auto& c : cases) {
    // Each row gets its own node, because the folder is shared by all rows and a node from an
    // earlier row would already have its subject.
    const std::string node = "prop_" + std::to_string(i++);
    existing_node(node, c.node);
    MergeInput input{.chat_id = "c", .findings = {finding("f")}, .discipline = c.input, .links = {{"f", node}}};
    if (c.crossing_marked) input.cross_discipline.insert("f");
    auto counts = merge(std::move(input));
    // A refused link costs nothing but the identity: the finding is still written, as a new node.
    EXPECT_EQ(counts.nodes_linked, c.linked ? 1u : 0u) << node;
    EXPECT_EQ(counts.nodes_created, c.linked ? 0u : 1u) << node;
  }
}

TEST_F(Merge, AContradictionNeverCollapsesIntoOneNode) {
  existing_node("prop_n");
  auto counts = merge(MergeInput{.chat_id = "c",
                                 .findings = {finding("claim"), finding("counter")},
                                 .chains = {chain({"counter"}, "claim", Relation::Contradicts)},
                                 .links = {{"claim", "prop_n"}, {"counter", "prop_n"}}});
  // Both findings would have become prop_n, so both links go and both get new ids; the
  // contradiction then has two separate ends and is written.
  EXPECT_EQ(counts, (Merged{.nodes_created = 2, .chains_added = 1, .links_revoked = 2}));
  auto nodes = node_lines();
  ASSERT_EQ(nodes.size(), 3u);
  auto chains = chain_lines();
  ASSERT_EQ(chains.size(), 1u);
  EXPECT_EQ(chains[0].premises, (std::vector<std::string>{nodes[2].id}));
  EXPECT_EQ(chains[0].conclusion, nodes[1].id);
  EXPECT_EQ(chains[0].relation, Relation::Contradicts);
  EXPECT_TRUE(chains[0].id.starts_with("arg_"));

  // Against an existing node named directly, only the linked side goes.
  counts = merge(MergeInput{.chat_id = "c",
                            .findings = {finding("counter")},
                            .chains = {chain({"counter"}, "prop_n", Relation::Contradicts)},
                            .links = {{"counter", "prop_n"}}});
  // The conclusion is the node's own id and has no link, so one link is withdrawn, not two.
  EXPECT_EQ(counts, (Merged{.nodes_created = 1, .chains_added = 1, .links_revoked = 1}));
}

TEST_F(Merge, ChainsThatCannotBeTiedOrAreCircularAreDropped) {
  existing_node("prop_n");
  auto counts = merge(MergeInput{.chat_id = "c",
                                 .findings = {finding("a"), finding("b")},
                                 .chains = {chain({"a", "nowhere"}, "b"), chain({"a"}, "nowhere"), chain({}, "b"),
                                            chain({"a"}, "prop_n"), chain({"a", "prop_n"}, "prop_n"),
                                            chain({"b"}, "a", Relation::Supports)},
                                 .links = {{"a", "prop_n"}}});
  // a is prop_n, so a -> prop_n and {a, prop_n} -> prop_n are circular.
  EXPECT_EQ(counts, (Merged{.nodes_created = 1, .nodes_linked = 1, .chains_added = 1, .chains_dropped = 5}));
}

TEST_F(Merge, EntailmentsKeepOnlyTheSmallestArgumentForAConclusion) {
  existing_node("A");
  existing_node("B");
  existing_node("C");
  existing_node("D");
  // The batch has no findings: its chains name existing nodes directly. Sorted by number of
  // premises, {A} comes first and the other three keep their order, so {A} is already known when
  // {A, B} is tested.
  auto counts = merge(MergeInput{.chat_id = "c",
                                 .chains = {chain({"A", "B"}, "C"), chain({"A"}, "C"), chain({"A", "A"}, "C"),
                                            chain({"B", "D"}, "C")}});
  // {A} wins over {A, B} whatever the order; {A, A} is the same set as {A}
  // and is written (it folds on reading); {B, D} shares nothing with {A}.
  EXPECT_EQ(counts, (Merged{.chains_added = 3, .chains_dropped = 1}));
  auto chains = chain_lines();
  ASSERT_EQ(chains.size(), 3u);
  EXPECT_EQ(chains[0].premises, (std::vector<std::string>{"A"}));
  EXPECT_EQ(chains[1].premises, (std::vector<std::string>{"A", "A"}));
  EXPECT_EQ(chains[2].premises, (std::vector<std::string>{"B", "D"}));
  // {A} and {A, A} fold into one chain, and {B, D} is the other.
  EXPECT_EQ(store().read_chains_merged()->size(), 2u);
}

TEST_F(Merge, KnownEntailmentsBlockLargerOnesButNotOtherRelations) {
  existing_node("A");
  existing_node("B");
  existing_node("C");
  existing_chain({"A"}, "C");
  auto counts = merge(MergeInput{.chat_id = "c",
                                 .chains = {chain({"A", "B"}, "C"), chain({"A", "B"}, "C", Relation::Supports),
                                            chain({"A"}, "C")}});
  // The entailment from {A, B} is blocked by the stored {A}. The same premises under Supports are
  // not tested, and the repeat of {A} is no strict superset, so both are written.
  EXPECT_EQ(counts, (Merged{.chains_added = 2, .chains_dropped = 1}));
  auto merged = store().read_chains_merged();
  ASSERT_EQ(merged->size(), 2u);
  // The stored chain was written without provenance, so this point can only come from the repeat.
  EXPECT_EQ((*merged)[0].provenance, (std::vector<ProvenancePoint>{{"c", ""}})) << "the exact repeat folded in";
}

TEST_F(Merge, IdenticalUnlinkedFindingsStayTwoNodes) {
  auto counts = merge(MergeInput{.chat_id = "c", .findings = {finding("x", "same"), finding("y", "same")}});
  // Equal statements do not join findings; without a link each one gets its own id.
  EXPECT_EQ(counts.nodes_created, 2u);
  EXPECT_EQ(store().read_nodes_merged()->size(), 2u);
}

TEST_F(Merge, AFailedChainAppendLeavesNodesInAndCoverageOut) {
  // Reads see no chains; the append cannot create the file the link names.
  std::filesystem::create_directories(graph());
  // The link points into a folder that does not exist, so opening it for append cannot create the
  // target, while the other logs in the folder can still be written.
  std::filesystem::create_symlink(graph() / "no-such-folder" / "chains.jsonl", graph() / "chains.jsonl");
  auto got = merge::apply_merge(store(), MergeInput{.chat_id = "c",
                                                    .findings = {finding("a"), finding("b")},
                                                    .chains = {chain({"a"}, "b")},
                                                    .coverage_rows = {{.chat_id = "c", .fp = "f", .folded_at = "t"}}});
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().is<StoreError::Io>());
  // The nodes were appended before the chains failed, and they stay.
  EXPECT_EQ(node_lines().size(), 2u);
  // Coverage is appended after the chains, so the failure stops the merge before this file is
  // created.
  EXPECT_FALSE(std::filesystem::exists(graph() / "coverage.jsonl"));
}

// Fails on every request with error number 5, which gives the test below a fixed message to
// compare.
class BrokenRandom final : public core::RandomSource {
 public:
  std::expected<void, core::IoError> fill(std::span<std::byte>) override {
    return std::unexpected(core::IoError::from_errno(5));
  }
};

TEST_F(Merge, AnIdThatCannotBeMintedStopsBeforeAnyWrite) {
  BrokenRandom random;
  auto got = merge::apply_merge(store(), MergeInput{.chat_id = "c", .findings = {finding("a")}}, random);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "id mint failed: Input/output error (os error 5)");
  // Not even the folder exists, so neither the lock nor the reads before the mint created it.
  EXPECT_FALSE(std::filesystem::exists(graph()));
}

TEST_F(Merge, ConcurrentMergesAndNodeDeletionsLoseNoLine) {
  constexpr int kBatches = 40;
  std::atomic<bool> done{false};
  // Deletes an id that no line carries, so a correct deletion removes nothing and a missing line
  // at the end means that one was lost between a merge and a deletion.
  std::thread remover([&] {
    while (!done.load()) EXPECT_TRUE(store().delete_node("prop_gone").has_value());
  });
  std::vector<std::thread> mergers;
  for (int m = 0; m < 2; ++m) {
    // `m` is captured by value, since the loop variable changes while the thread runs; the rest
    // outlives the threads and is captured by reference.
    mergers.emplace_back([&, m] {
      for (int b = 0; b < kBatches; ++b) {
        const std::string chat = "c" + std::to_string(m);
        auto got = merge::apply_merge(store(), MergeInput{.chat_id = chat,
                                                          .findings = {finding("a"), finding("b")},
                                                          .chains = {chain({"a"}, "b")},
                                                          .coverage_rows = {{.chat_id = chat, .fp = std::to_string(b), .folded_at = "t"}}});
        EXPECT_TRUE(got.has_value());
      }
    });
  }
  for (auto& t : mergers) t.join();
  // Set only after both mergers have been joined, so that deletions keep running for as long as
  // there are merges.
  done = true;
  remover.join();
  // Two threads with 40 batches of two findings give 160 node lines. No finding is linked, so none
  // shares an id with another; chains and coverage rows come to one per batch, 80 each.
  EXPECT_EQ(node_lines().size(), 2u * 2 * kBatches);
  EXPECT_EQ(chain_lines().size(), 2u * kBatches);
  EXPECT_EQ(store().read_coverage()->records.size(), 2u * kBatches);
}

}  // namespace
}  // namespace veltrani::store
