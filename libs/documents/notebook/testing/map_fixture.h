// Tests of the notebooks: a scratch data folder whose map and sessions are
// written through the stores' own writers.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/data_dir.h"
#include "core/json.h"
#include "store/graph/store.h"
#include "store/session/store.h"

namespace veltrani::documents::notebook::testing {

// Builds a map on disk for a test. Nodes and chains are only collected until write() appends them
// to the logs, whereas notes() and session() save at once. A test that forgets write() therefore
// reads a map without its nodes.
class MapFixture {
 public:
  MapFixture() {
    std::random_device rd;
    // Two random numbers in the name keep test processes running at the same time out of each
    // other's folders.
    root_ = std::filesystem::temp_directory_path() / ("veltrani-notebook-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(root_);
  }
  ~MapFixture() {
    std::error_code ec;
    // The overload with an error code is used because an exception leaving a destructor would end
    // the test program.
    std::filesystem::remove_all(root_, ec);
  }
  // A copy would share the folder, and the first one destroyed would delete it under the other.
  MapFixture(const MapFixture&) = delete;
  MapFixture& operator=(const MapFixture&) = delete;

  const std::filesystem::path& root() const { return root_; }
  // Each call makes a new store on the same folder, so data passes between calls through the
  // files.
  store::GraphStore graph() const { return store::GraphStore(core::DataDir(root_)); }
  store::ChatStore chats() const { return store::ChatStore(core::DataDir(root_)); }

  // Provenance points are (chat id, message id).
  void node(std::string id, std::string name, std::string statement,
            std::vector<std::pair<std::string, std::string>> provenance = {},
            std::optional<std::string> discipline = std::nullopt) {
    store::NodeLine line;
    line.id = std::move(id);
    line.name = std::move(name);
    line.statement = std::move(statement);
    for (auto& [chat, message] : provenance) line.provenance.push_back({std::move(chat), std::move(message)});
    line.discipline = std::move(discipline);
    nodes_.push_back(std::move(line));
  }

  // The ids are not checked against the nodes, which lets a test write a chain to a node that does
  // not exist.
  void chain(std::string id, std::vector<std::string> premises, std::string conclusion,
             store::Relation relation = store::Relation::Entails, std::optional<std::string> topic = std::nullopt,
             std::optional<std::string> attribution = std::nullopt) {
    store::ChainLine line;
    line.id = std::move(id);
    line.premises = std::move(premises);
    line.conclusion = std::move(conclusion);
    line.relation = relation;
    line.topic = std::move(topic);
    line.attribution = std::move(attribution);
    chains_.push_back(std::move(line));
  }

  void notes(std::string id, std::string path, std::optional<std::string> imported_at) {
    store::SourceEntry entry;
    entry.id = std::move(id);
    entry.file_path = std::move(path);
    entry.imported_at = std::move(imported_at);
    // On failure ASSERT_TRUE returns from this helper only; the calling test carries on with the
    // failure recorded.
    ASSERT_TRUE(graph().upsert_source(std::move(entry)));
  }

  // A session record given as JSON, saved by the session store.
  void session(const core::Json& json) {
    auto record = store::SessionRecord::from_json(json);
    ASSERT_TRUE(record) << record.error();
    ASSERT_TRUE(chats().save(*record));
  }

  // Appends the nodes and chains given so far to the map's logs.
  void write() {
    ASSERT_TRUE(graph().append_node_lines(nodes_));
    ASSERT_TRUE(graph().append_chain_lines(chains_));
    // Clearing the lists keeps a second write() from appending the same lines again.
    nodes_.clear();
    chains_.clear();
  }

 private:
  std::filesystem::path root_;
  std::vector<store::NodeLine> nodes_;
  std::vector<store::ChainLine> chains_;
};

// Compares with testdata/NAME; VELTRANI_UPDATE_GOLDEN=1 rewrites the file.
inline void expect_golden(const std::string& name, const std::string& actual) {
  const auto path = std::filesystem::path(VELTRANI_TESTDATA_DIR) / name;
  // Only the variable's presence counts, not its value. The temporary stream is closed before the
  // file is read below, so an updating run compares the text with itself.
  if (std::getenv("VELTRANI_UPDATE_GOLDEN") != nullptr) std::ofstream(path, std::ios::binary | std::ios::trunc) << actual;
  std::ifstream in(path, std::ios::binary);
  std::stringstream golden;
  // A missing file reads as an empty string, so the comparison fails unless the actual text is
  // empty too.
  golden << in.rdbuf();
  EXPECT_EQ(actual, golden.str()) << name;
}

}  // namespace veltrani::documents::notebook::testing
