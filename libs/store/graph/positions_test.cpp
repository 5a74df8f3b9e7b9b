/*
 * Checks the positions file both through GraphStore and through the bare `positions` functions.
 * Round trips compare the saved bytes, and damaged files must load as absent with a logged
 * message, so that the caller carries on as if there were no file.
 */
#include "store/graph/positions.h"

#include <gtest/gtest.h>

#include "logging/log.h"
#include "store/graph/store.h"
#include "store/graph/testing/test_support.h"

namespace veltrani::store {
namespace {

using testing::read_file;
using testing::testdata;
using testing::write_file;

class Positions : public testing::TempDirTest {
 protected:
  std::filesystem::path file() const { return graph() / "positions.json"; }
};

TEST_F(Positions, RoundTripOrdersIdsAndKeepsUnknownKeysLast) {
  write_file(file(), testdata("positions.in.json"));
  auto store = GraphStore::at(graph());
  auto doc = store.load_positions();
  ASSERT_TRUE(doc.has_value());
  ASSERT_TRUE(store.save_positions(*doc).has_value());
  EXPECT_EQ(read_file(file()), testdata("positions.out.json"));
}

TEST_F(Positions, AnEmptyMapSavesBackAsItself) {
  write_file(file(), R"({"positions": {}})");
  auto doc = positions::load(file());
  ASSERT_TRUE(doc.has_value());
  EXPECT_TRUE(doc->positions.empty());
  EXPECT_FALSE(doc->layout || doc->updated_at);
  ASSERT_TRUE(positions::save(file(), *doc).has_value());
  // The absent `layout` and `updatedAt` must not appear, and the file ends with a line feed.
  EXPECT_EQ(read_file(file()), "{\n  \"positions\": {}\n}\n");
}

TEST_F(Positions, DamagedFilesLoadAsAbsent) {
  EXPECT_FALSE(positions::load(file()).has_value()) << "missing";
  // Among these, a point lacks y, an array has one number, and "1" is a text that must not be
  // converted to a number.
  const char* damaged[] = {
      "not json",
      R"({"positions":{"p":{"x":1}}})",
      R"({"positions":{"p":[1]}})",
      R"({"positions":{"p":{"x":"1","y":2}}})",
      R"({"positions":{},"positions":{}})",
      R"({"positions":{},"layout":"a","layout":"b"})",
      R"({"positions":null})",
      R"({"layout":5})",
      R"([])",
  };
  for (const char* text : damaged) {
    write_file(file(), text);
    // A new capture for each text, begun after the write, so the single record expected below
    // comes from this load alone.
    logging::ScopedCapture capture;
    EXPECT_FALSE(positions::load(file()).has_value()) << text;
    auto records = capture.records();
    ASSERT_EQ(records.size(), 1u) << text;
    EXPECT_EQ(records[0].message, "corrupt JSON ignored (first-boot semantics)");
  }
  write_file(file(), R"({"layout":null,"updatedAt":null})");
  EXPECT_TRUE(positions::load(file()).has_value()) << "null reads as absent, and positions default to none";
}

}  // namespace
}  // namespace veltrani::store
