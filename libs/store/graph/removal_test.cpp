/*
 * Exercises GraphStore removals by node and by session, comparing the folder's files or the
 * records read back with a hand-written seed. Most tests follow one path: seed the files, make one
 * delete call, then check which node lines, chains, positions, coverage and checkpoints are left.
 * The expected values follow from how the seeded records refer to each other, so a change to the
 * seed shifts results in several tests. The last test skips the seed and instead runs a remover
 * thread against several writer threads over one folder.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "store/graph/store.h"
#include "store/graph/testing/test_support.h"

namespace veltrani::store {
namespace {

using testing::read_file;
using testing::write_file;

class Removal : public testing::TempDirTest {
 protected:
  // Each call builds a new GraphStore over the test folder, so one step hands its result to the
  // next through the files on disk.
  GraphStore store() const { return GraphStore::at(graph()); }

  // p1 learned in c1 and c2 (two lines), p2 only in c1, p3 only in c2, p0
  // with no provenance at all.
  void seed() {
    // Five lines parse and one does not. The two p1 lines share an id but differ in statement and
    // provenance, so tests can tell line-wise removal from merged reading; "x" stands in for a
    // field that a rewrite has to carry along.
    write_file(graph() / "nodes.jsonl",
               R"({"id":"p1","name":"n1","statement":"s1","provenance":[{"chatId":"c1","messageId":"m"}],"x":1}
{"id":"p2","name":"n2","statement":"s2","provenance":[{"chatId":"c1","messageId":"m"}]}
broken line
{"id":"p3","name":"n3","statement":"s3","provenance":[{"chatId":"c2","messageId":"m"}]}
{"id":"p1","name":"n1","statement":"s1b","provenance":[{"chatId":"c2","messageId":"m"},{"chatId":"c1","messageId":"k"}]}
{"id":"p0","name":"n0","statement":"s0"}
)");
    // k2 and k3 have p3 as a premise once and k4 names it twice, so deleting p3 leaves only k1. k2
    // is the one chain that concludes p0.
    write_file(graph() / "chains.jsonl",
               R"({"id":"k1","premises":["p2"],"conclusion":"p1","provenance":[{"chatId":"c1","messageId":"m"}]}
{"id":"k2","premises":["p1","p3"],"conclusion":"p0","provenance":[{"chatId":"c2","messageId":"m"}]}
{"id":"k3","premises":["p3"],"conclusion":"p1","provenance":[{"chatId":"c1","messageId":"m"},{"chatId":"c2","messageId":"m"}]}
{"id":"k4","premises":["p3","p3"],"conclusion":"p1","provenance":[{"chatId":"c1","messageId":"m"}]}
)");
    write_file(graph() / "coverage.jsonl",
               R"({"chatId":"c1","fp":"a","tokens":1,"foldedAt":"t"}
{"chatId":"c2","fp":"b","tokens":1,"foldedAt":"t"}
)");
    write_file(graph() / "sessions.jsonl", R"({"chatId":"c2","foldedAt":"t"}
{"chatId":"c1","foldedAt":"t"}
)");
    // Seven positions in two forms: p1 is an array, the rest are objects. "ghost" matches no node
    // or chain, k1 and k3 belong to chains, and "layout" and "mine" are neighbours of the table
    // that a rewrite must keep.
    write_file(graph() / "positions.json", R"({"positions":{"p1":[1,2],"p2":{"x":3,"y":4},"p3":{"x":5,"y":6},"p0":{"x":0,"y":0},"k1":{"x":7,"y":8},"k3":{"x":9,"y":1.5},"ghost":{"x":1,"y":1}},"layout":"force","mine":[1]})");
  }
};

TEST_F(Removal, DeletingANodeTakesItsLinesAndEveryChainNamingIt) {
  seed();
  ASSERT_TRUE(store().delete_node("p3").has_value());
  // The rewrite drops the unparsable line, keeps the order of the others and writes "aliases" and
  // "provenance" even when empty. The two p1 lines stay separate, and "x" follows the known keys.
  EXPECT_EQ(read_file(graph() / "nodes.jsonl"),
            R"({"id":"p1","name":"n1","statement":"s1","aliases":[],"provenance":[{"chatId":"c1","messageId":"m"}],"x":1}
{"id":"p2","name":"n2","statement":"s2","aliases":[],"provenance":[{"chatId":"c1","messageId":"m"}]}
{"id":"p1","name":"n1","statement":"s1b","aliases":[],"provenance":[{"chatId":"c2","messageId":"m"},{"chatId":"c1","messageId":"k"}]}
{"id":"p0","name":"n0","statement":"s0","aliases":[],"provenance":[]}
)");
  EXPECT_EQ(read_file(graph() / "chains.jsonl"),
            R"({"id":"k1","premises":["p2"],"conclusion":"p1","provenance":[{"chatId":"c1","messageId":"m"}]}
)");
  // p3 goes with its node, k3 with its chain, and "ghost" because nothing owns it. The survivors
  // come out sorted by id, and p1's [1,2] is rewritten as an object with x 1.0 and y 2.0.
  EXPECT_EQ(read_file(graph() / "positions.json"), R"({
  "positions": {
    "k1": {
      "x": 7.0,
      "y": 8.0
    },
    "p0": {
      "x": 0.0,
      "y": 0.0
    },
    "p1": {
      "x": 1.0,
      "y": 2.0
    },
    "p2": {
      "x": 3.0,
      "y": 4.0
    }
  },
  "layout": "force",
  "mine": [
    1
  ]
}
)");
  // Coverage and checkpoints are not a node's.
  EXPECT_EQ(store().read_coverage()->records.size(), 2u);
}

// An id that matches nothing still succeeds, and the files are cleaned up as they would be for a
// real deletion.
TEST_F(Removal, DeletingAnUnknownIdStillRewritesAndPrunes) {
  seed();
  ASSERT_TRUE(store().delete_node("nobody").has_value());
  auto lines = store().read_node_lines();
  // Lines are counted before merging, so p1 counts twice: p1, p2, p3, p1, p0.
  EXPECT_EQ(lines->records.size(), 5u);
  EXPECT_EQ(lines->skipped_lines, 0u) << "the unparsable line is gone";
  auto positions = store().load_positions();
  ASSERT_TRUE(positions.has_value());
  EXPECT_FALSE(positions->positions.contains("ghost"));
  EXPECT_TRUE(positions->positions.contains("k3")) << "implication positions live with their chains";
  // Seven were seeded and only "ghost" is pruned.
  EXPECT_EQ(positions->positions.size(), 6u);
}

// With false as the second argument the node and position files stay byte for byte the same, so
// the broken line and the "ghost" position survive here, unlike in a removal that rewrites them.
TEST_F(Removal, PreservingTheMapRemovesOnlyCoverageAndCheckpoints) {
  seed();
  const auto nodes_before = read_file(graph() / "nodes.jsonl");
  const auto positions_before = read_file(graph() / "positions.json");
  ASSERT_TRUE(store().delete_session("c1", false).has_value());
  EXPECT_EQ(read_file(graph() / "coverage.jsonl"), R"({"chatId":"c2","fp":"b","tokens":1,"foldedAt":"t"})" "\n");
  EXPECT_EQ(read_file(graph() / "sessions.jsonl"), R"({"chatId":"c2","foldedAt":"t"})" "\n");
  EXPECT_EQ(read_file(graph() / "nodes.jsonl"), nodes_before);
  EXPECT_EQ(read_file(graph() / "positions.json"), positions_before);
}

// With true, points from c1 are taken out of each record, and a record left with no point goes. p0
// goes too, although it had no point to lose.
TEST_F(Removal, DeletingASessionsNodesKeepsWhatOtherSessionsTaught) {
  seed();
  ASSERT_TRUE(store().delete_session("c1", true).has_value());
  auto nodes = store().read_nodes_merged();
  ASSERT_TRUE(nodes.has_value());
  ASSERT_EQ(nodes->size(), 2u);
  // p1's first line lost its only point, so the second line now leads.
  EXPECT_EQ((*nodes)[0].id, "p3");
  // Merged nodes follow the order of their first remaining line. p3's line stands before p1's
  // second one, so p3 now comes first.
  EXPECT_EQ((*nodes)[1].id, "p1");
  EXPECT_EQ((*nodes)[1].statement, "s1b");
  // The second p1 line held points from c2 and c1; only the c1 point is filtered out and the line
  // itself stays.
  EXPECT_EQ((*nodes)[1].provenance, (std::vector<ProvenancePoint>{{"c2", "m"}}));
  EXPECT_EQ((*nodes)[1].birth_chat, "c2");

  auto chains = store().read_chain_lines();
  ASSERT_TRUE(chains.has_value());
  // k1: only c1. k2: its conclusion p0 had no provenance. k3 survives with
  // c2's point. k4: only c1.
  ASSERT_EQ(chains->records.size(), 1u);
  EXPECT_EQ(chains->records[0].id, "k3");
  EXPECT_EQ(chains->records[0].provenance, (std::vector<ProvenancePoint>{{"c2", "m"}}));

  auto positions = store().load_positions();
  ASSERT_TRUE(positions.has_value());
  std::vector<std::string> kept;
  for (const auto& [id, p] : positions->positions) kept.push_back(id);
  // The comparison relies on the positions iterating in id order. k3 stays because its chain kept
  // c2's point, while k1, p0, p2 and "ghost" are dropped.
  EXPECT_EQ(kept, (std::vector<std::string>{"k3", "p1", "p3"}));
}

// Both deletions succeed whatever the state of the positions file: a missing one is not created,
// and one whose entry lacks "y" keeps its exact bytes.
TEST_F(Removal, AMissingOrBrokenPositionsFileIsLeftAlone) {
  seed();
  std::filesystem::remove(graph() / "positions.json");
  ASSERT_TRUE(store().delete_node("p2").has_value());
  EXPECT_FALSE(std::filesystem::exists(graph() / "positions.json"));
  write_file(graph() / "positions.json", "{\"positions\":{\"p1\":{\"x\":1}}}");
  ASSERT_TRUE(store().delete_session("c2", true).has_value());
  EXPECT_EQ(read_file(graph() / "positions.json"), "{\"positions\":{\"p1\":{\"x\":1}}}");
}

// A removal rewrites the logs from what it read; appends that land between
// its read and its rewrite must survive, as must concurrent source upserts.
TEST_F(Removal, ConcurrentAppendsAndRemovalsLoseNoLine) {
  auto s = store();
  constexpr int kWriters = 3;
  constexpr int kBatches = 25;
  // Keeps the remover looping until the last writer is joined, so removals overlap the appends for
  // the whole run.
  std::atomic<bool> done{false};
  std::thread remover([&] {
    int i = 0;
    while (!done.load()) {
      // Cycles through victim-0 to victim-3, the same ids the writers keep appending, so that
      // removals have real lines to take out.
      EXPECT_TRUE(s.delete_node("victim-" + std::to_string(i++ % 4)).has_value());
      EXPECT_TRUE(s.delete_session("nobody", true).has_value());
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      auto own = GraphStore::at(graph());  // another copy, the same folder lock
      for (int b = 0; b < kBatches; ++b) {
        const std::string id = "w" + std::to_string(w) + "-" + std::to_string(b);
        // The "w" line must outlive the remover, so it carries a point from chat "c", which the
        // remover does not delete. The victim line has no provenance and may go at any time.
        const NodeLine lines[] = {{.id = id, .name = "n", .statement = "s", .provenance = {{"c", "m"}}},
                                  {.id = "victim-" + std::to_string(b % 4), .name = "v", .statement = "s"}};
        EXPECT_TRUE(own.append_node_lines(lines).has_value());
        // The chain names only the "w" node, so deleting a victim gives no reason to remove it.
        const ChainLine chains[] = {{.id = "k" + id, .premises = {id}, .conclusion = id, .provenance = {{"c", "m"}}}};
        EXPECT_TRUE(own.lock().append_chain_lines(chains).has_value());
        EXPECT_TRUE(own.upsert_source({.id = id}).has_value());
      }
    });
  }
  // The writers are joined before the flag is set, and the remover before anything is read, so the
  // counts below see a folder at rest.
  for (auto& t : writers) t.join();
  done = true;
  remover.join();

  auto nodes = s.read_node_lines();
  ASSERT_TRUE(nodes.has_value());
  EXPECT_EQ(nodes->skipped_lines, 0u);
  std::size_t kept = 0;
  // Victim lines may or may not be left at the end, so only ids starting with "w" count: 3 writers
  // times 25 batches gives 75.
  for (const auto& line : nodes->records) kept += line.id.starts_with("w") ? 1 : 0;
  EXPECT_EQ(kept, static_cast<std::size_t>(kWriters * kBatches));
  // No victim ever gets a chain or a source, so these totals can be compared whole.
  EXPECT_EQ(s.read_chain_lines()->records.size(), static_cast<std::size_t>(kWriters * kBatches));
  EXPECT_EQ(s.read_sources()->size(), static_cast<std::size_t>(kWriters * kBatches));
}

}  // namespace
}  // namespace veltrani::store
