/*
 * Puts stamps of various kinds into a temporary graph folder, works on it through `GraphStore`,
 * and then checks both the results and the bytes left on disk. Going through the store shows that
 * its reads and writes really consult the guard; only the revision test calls `guard_write`
 * directly. Refused operations are checked twice over: they must report the right kind of error
 * and leave the files as they were.
 */
#include "store/graph/format.h"

#include <gtest/gtest.h>

#include "store/graph/merge.h"
#include "store/graph/store.h"
#include "store/graph/testing/test_support.h"

namespace veltrani::store {
namespace {

using testing::read_file;
using testing::snapshot_files;
using testing::write_file;

class FormatGuard : public testing::TempDirTest {};

NodeLine line(std::string id) { return NodeLine{.id = std::move(id), .name = "n", .statement = "s"}; }

TEST_F(FormatGuard, FirstWriteStampsAFreshFolderAndReadsNeverDo) {
  auto store = GraphStore::at(graph());
  auto read = store.read_node_lines();
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(read->records.empty());
  // Looks for the folder, not just the stamp: a read must not even create the directory.
  EXPECT_FALSE(std::filesystem::exists(graph()));

  const NodeLine lines[] = {line("p1")};
  ASSERT_TRUE(store.append_node_lines(lines).has_value());
  const std::string stamp = read_file(graph() / "format.json");
  // Spelled out instead of using `kStampBytes`, so that a change to the constant fails here.
  EXPECT_EQ(stamp, "{\n  \"version\": 1\n}\n");
  EXPECT_EQ(stamp.size(), 19u);
  EXPECT_EQ(read_file(graph() / "nodes.jsonl"),
            R"({"id":"p1","name":"n","statement":"s","aliases":[],"provenance":[]})" "\n");
}

TEST_F(FormatGuard, EmptyAppendStillStampsButWritesNoLog) {
  auto store = GraphStore::at(graph());
  // The guard runs even when there is nothing to append, so the stamp appears while the log does
  // not.
  ASSERT_TRUE(store.append_chain_lines({}).has_value());
  EXPECT_TRUE(std::filesystem::exists(graph() / "format.json"));
  EXPECT_FALSE(std::filesystem::exists(graph() / "chains.jsonl"));
}

TEST_F(FormatGuard, AcceptedStampsAreNeverRewritten) {
  // One stamp is older than this build, the other carries an extra key. Both differ from the bytes
  // this build writes, so any rewrite would show in the last comparison.
  for (const char* stamp : {"{\"version\":0}", "{\"version\": 1, \"by\": \"later\"}\n"}) {
    write_file(graph() / "format.json", stamp);
    auto store = GraphStore::at(graph());
    const NodeLine lines[] = {line("p")};
    EXPECT_TRUE(store.read_node_lines().has_value()) << stamp;
    EXPECT_TRUE(store.append_node_lines(lines).has_value()) << stamp;
    EXPECT_TRUE(store.delete_session("c", true).has_value()) << stamp;
    EXPECT_EQ(read_file(graph() / "format.json"), stamp);
  }
}

TEST_F(FormatGuard, TooNewRefusesEveryReadAndWriteAndChangesNothing) {
  write_file(graph() / "format.json", "{\"version\":2}");
  write_file(graph() / "nodes.jsonl", "{\"id\":\"p\",\"name\":\"n\",\"statement\":\"s\"}\n");
  // The position belongs to an id that the node log does not hold, so a refused call that dropped
  // such entries would show when the files are compared.
  write_file(graph() / "positions.json", "{\"positions\":{\"gone\":{\"x\":1,\"y\":2}}}");
  const auto before = snapshot_files(graph());
  auto store = GraphStore::at(graph());
  const std::string text =
      "the app is older than its data — upgrade before touching the map (graph format 2, this build understands 1)";

  // An `ASSERT` in here leaves only the lambda, so one operation that wrongly succeeds does not
  // keep the later ones from being tried.
  auto expect_too_new = [&](const std::expected<void, StoreError>& r, const char* what) {
    ASSERT_FALSE(r.has_value()) << what;
    EXPECT_TRUE(r.error().is<StoreError::FormatTooNew>()) << what;
    EXPECT_EQ(r.error().message(), text) << what;
  };
  auto nodes = store.read_node_lines();
  ASSERT_FALSE(nodes.has_value());
  EXPECT_EQ(nodes.error().message(), text);
  EXPECT_FALSE(store.read_nodes_merged().has_value());
  EXPECT_FALSE(store.read_chains_merged().has_value());
  EXPECT_FALSE(store.read_coverage().has_value());
  EXPECT_FALSE(store.read_checkpoints().has_value());
  EXPECT_FALSE(store.read_sources().has_value());
  const ChainLine chains[] = {ChainLine{.id = "a", .premises = {"p"}, .conclusion = "q"}};
  expect_too_new(store.append_chain_lines(chains), "append chains");
  expect_too_new(store.append_checkpoint({.chat_id = "c", .folded_at = "t"}), "checkpoint");
  expect_too_new(store.delete_session("c", true), "delete session");
  expect_too_new(store.delete_node("p"), "delete node");
  expect_too_new(store.upsert_source({.id = "s"}), "upsert source");
  expect_too_new(store.save_positions({}), "positions");
  auto render = store.save_render_settings(core::Json::object());
  ASSERT_FALSE(render.has_value());
  EXPECT_TRUE(render.error().is<StoreError::FormatTooNew>());
  // A merge works through the store, and the refusal has to come out of it with its text
  // unchanged.
  auto merge = merge::apply_merge(store, MergeInput{.chat_id = "c", .findings = {{.id = "f", .name = "n", .statement = "s"}}});
  ASSERT_FALSE(merge.has_value());
  EXPECT_EQ(merge.error().message(), text);
  // One comparison after all the calls covers every one of them, since none may have changed a
  // file.
  EXPECT_EQ(snapshot_files(graph()), before);
}

TEST_F(FormatGuard, UnreadableStampsFailReadsAndWritesAlike) {
  struct Case {
    const char* bytes;
    // Only a part of the message is compared, because the rest may hold details that do not matter
    // here.
    const char* message_part;
  } cases[] = {
      {"{}", "missing field `version`"},
      {"", ""},
      {"{\"version\":\"1\"}", "invalid type: string \"1\", expected u64"},
      {"{\"version\":-1}", "invalid value: integer `-1`, expected u64"},
      {"{\"version\":1.5}", "invalid type: floating point"},
      {"{\"version\":4294967296}", "expected u32"},
      {"{\"version\":1,\"version\":1}", "duplicate field `version`"},
  };
  for (const auto& c : cases) {
    write_file(graph() / "format.json", c.bytes);
    auto store = GraphStore::at(graph());
    auto read = store.read_node_lines();
    ASSERT_FALSE(read.has_value()) << c.bytes;
    // Has to be an `ASSERT`: the lines below dereference the pointer that `as` gives for this kind
    // of error.
    ASSERT_TRUE(read.error().is<StoreError::Corrupt>()) << c.bytes;
    EXPECT_EQ(read.error().as<StoreError::Corrupt>()->path, graph() / "format.json");
    EXPECT_NE(read.error().as<StoreError::Corrupt>()->message.find(c.message_part), std::string::npos)
        << read.error().message();
    const NodeLine lines[] = {line("p")};
    auto write = store.append_node_lines(lines);
    ASSERT_FALSE(write.has_value()) << c.bytes;
    EXPECT_TRUE(write.error().is<StoreError::Corrupt>());
    // A write must not mend a damaged stamp by replacing it, as that would hide which version the
    // folder had.
    EXPECT_EQ(read_file(graph() / "format.json"), c.bytes);
    // The refusal comes before the log is opened for appending, so no file is left behind.
    EXPECT_FALSE(std::filesystem::exists(graph() / "nodes.jsonl"));
  }
}

TEST_F(FormatGuard, AFolderInPlaceOfTheStampIsAnIoError) {
  // Something is at the path but cannot be read as a file. This must not pass for a missing stamp,
  // which would count as version 1 and let both calls through.
  std::filesystem::create_directories(graph() / "format.json");
  auto store = GraphStore::at(graph());
  auto read = store.read_coverage();
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(read.error().is<StoreError::Io>());
  const CoverageRow rows[] = {{.chat_id = "c", .fp = "f", .folded_at = "t"}};
  auto write = store.append_coverage_rows(rows);
  ASSERT_FALSE(write.has_value());
  EXPECT_TRUE(write.error().is<StoreError::Io>());
}

TEST_F(FormatGuard, StampingDoesNotMoveTheRevision) {
  // Gives the folder something that counts towards the revision; the check for a non-zero value
  // below keeps the test from comparing 0 with 0.
  write_file(graph() / "positions.json", "{}");
  auto store = GraphStore::at(graph());
  const auto before = store.revision();
  ASSERT_NE(before, 0u);
  // Called directly, because a write through the store would also change a record file and could
  // move the revision by itself.
  ASSERT_TRUE(format::guard_write(graph()).has_value());
  // Confirms that a stamp was really written; otherwise an unchanged revision would prove nothing.
  ASSERT_TRUE(std::filesystem::exists(graph() / "format.json"));
  EXPECT_EQ(store.revision(), before);
}

}  // namespace
}  // namespace veltrani::store
