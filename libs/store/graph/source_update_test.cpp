/*
 * Tests update_source under contention and against a table that does not parse. Threads with their
 * own GraphStore objects edit one shared entry and one private entry each, and the final counts
 * show whether any update was lost.
 */
#include "store/graph/source_update.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "store/graph/testing/test_support.h"

namespace veltrani::store {
namespace {

using testing::read_file;
using testing::write_file;

// One recorded run, used both as seed text and as the value each writer parses and appends.
const char* kRun = R"({"startedAt":"2025-01-01T00:00:00.000Z","durationMs":5})";

class SourceUpdate : public testing::TempDirTest {
 protected:
  GraphStore store() const { return GraphStore::at(graph()); }
};

TEST_F(SourceUpdate, ChangesOneEntryUnderTheLockAndRefusesADamagedTable) {
  write_file(graph() / "sources.json", std::string(R"({"s1":{"id":"s1","filePath":"/a","extractions":[)") + kRun +
                                           R"(],"kept":1}})");
  // Eight writers, each appending one run to s1 and making its own entry:
  // a stale copy written back would lose some of them.
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) {
    // `i` is captured by value because the loop changes it while the threads run.
    writers.emplace_back([this, i] {
      auto s = store();
      ASSERT_TRUE(update_source(s, "s1", [](SourceEntry& e) {
        e.extractions.push_back(*RunUsage::from_json(*core::parse_json(kRun)));
      }));
      ASSERT_TRUE(update_source(s, "w" + std::to_string(i), [i](SourceEntry& e) {
        EXPECT_EQ(e.id, "w" + std::to_string(i)) << "a new entry starts with its id";
        EXPECT_TRUE(e.extractions.empty());
        e.file_path = "/w" + std::to_string(i);
      }));
    });
  }
  for (auto& w : writers) w.join();
  auto read = store().read_sources();
  ASSERT_TRUE(read.has_value());
  // The seeded s1 plus one entry from each of the eight writers.
  ASSERT_EQ(read->size(), 9u);
  // One seeded run plus eight appended ones.
  EXPECT_EQ(read->at("s1").extractions.size(), 9u);
  EXPECT_EQ(read->at("s1").file_path, "/a");
  EXPECT_FALSE(read->at("s1").extra.empty()) << "fields the change leaves alone stay";
  EXPECT_EQ(read->at("w5").file_path, "/w5");

  write_file(graph() / "sources.json", "{not json");
  bool called = false;
  auto refused = update_source(store(), "s1", [&](SourceEntry&) { called = true; });
  ASSERT_FALSE(refused.has_value());
  // The error must come before the callback runs, and the damaged bytes must stay as they were.
  EXPECT_FALSE(called);
  EXPECT_EQ(read_file(graph() / "sources.json"), "{not json");
}

}  // namespace
}  // namespace veltrani::store
