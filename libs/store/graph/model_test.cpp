/*
 * Holds the stored form of the map's records in place from two sides. The fixture tests send whole
 * JSONL files through GraphStore's readers and jsonio's writer and compare bytes, so key order,
 * extra keys and skipped lines are checked together. The refusal tables give single lines to
 * `from_json` and compare the whole error text, so a reworded message fails here too. The
 * remaining tests check attribution cleaning and the written form of a provenance point without
 * touching the disk.
 */
#include "store/graph/model.h"

#include <gtest/gtest.h>

#include "store/graph/store.h"
#include "store/graph/testing/test_support.h"
#include "store/jsonio/jsonio.h"

namespace veltrani::store {
namespace {

using testing::read_file;
using testing::testdata;
using testing::write_file;

class RecordRoundTrip : public testing::TempDirTest {
 protected:
  // Reads `file` from the fixture through the store and writes what parsed
  // back; the result must equal the expected fixture byte for byte.
  template <typename Line, typename ReadFn>
  void check(const std::string& file, const std::string& fixture, std::uint64_t skipped, ReadFn read) {
    write_file(graph() / file, testdata(fixture + ".in.jsonl"));
    auto store = GraphStore::at(graph());
    // `read` is a pointer to a GraphStore member, which lets one body serve all four record types.
    auto got = (store.*read)();
    ASSERT_TRUE(got.has_value()) << got.error().message();
    // A line that cannot be read is skipped and counted instead of failing the whole read, so the
    // count is checked apart from the bytes.
    EXPECT_EQ(got->skipped_lines, skipped);
    auto out = root() / (fixture + ".out.jsonl");
    ASSERT_TRUE(jsonio::rewrite_jsonl(out, got->records).has_value());
    EXPECT_EQ(read_file(out), testdata(fixture + ".out.jsonl"));
  }
};

TEST_F(RecordRoundTrip, NodeLinesKeepExtraKeysInOrderAndNormaliseTolerated) {
  check<NodeLine>("nodes.jsonl", "nodes", 1, &GraphStore::read_node_lines);
}

TEST_F(RecordRoundTrip, ChainLinesWriteRelationOnlyWhenNotEntails) {
  check<ChainLine>("chains.jsonl", "chains", 1, &GraphStore::read_chain_lines);
}

TEST_F(RecordRoundTrip, CheckpointsAcceptCrLfAndALastLineWithoutFeed) {
  check<CheckpointRow>("sessions.jsonl", "sessions", 1, &GraphStore::read_checkpoints);
}

TEST_F(RecordRoundTrip, CoverageTokensDefaultToZeroAndMustBePlainIntegers) {
  check<CoverageRow>("coverage.jsonl", "coverage", 1, &GraphStore::read_coverage);
}

// Folds every outcome into one string that a table can compare. The "parse: " prefix keeps a JSON
// fault apart from a refused record, so a row cannot pass by failing in the wrong step. The
// duplicate rows also rely on `parse_json` keeping both members, since `from_json` can only refuse
// a repeat it gets to see.
template <typename Record>
std::string refusal(std::string_view text) {
  auto doc = core::parse_json(text);
  if (!doc) return "parse: " + doc.error().message();
  auto got = Record::from_json(*doc);
  return got ? std::string("accepted") : got.error();
}

struct Refusal {
  const char* line;
  const char* message;
};

TEST(RecordRefusals, NodeLines) {
  // Null is not taken for an empty list in `aliases` or `provenance`. The last row shows that a
  // repeat is judged by key and not by value: the second `discipline` is null and still counts as
  // a duplicate.
  const Refusal cases[] = {
      {R"({"name":"n","statement":"s"})", "missing field `id`"},
      {R"({"id":"p","statement":"s"})", "missing field `name`"},
      {R"({"id":"p","id":"q","name":"n","statement":"s"})", "duplicate field `id`"},
      {R"({"id":"p","name":"n","statement":"s","aliases":null})", "invalid type: null, expected a sequence"},
      {R"({"id":"p","name":"n","statement":"s","provenance":{"chatId":"c"}})", "invalid type: map, expected a sequence"},
      {R"({"id":"p","name":"n","statement":"s","provenance":null})", "invalid type: null, expected a sequence"},
      {R"({"id":"p","name":"n","statement":"s","provenance":[{"messageId":"m"}]})", "missing field `chatId`"},
      {R"({"id":"p","name":"n","statement":"s","aliases":["a",1]})", "invalid type: integer `1`, expected a string"},
      {R"({"id":"p","name":"n","statement":"s","createdAt":5})", "invalid type: integer `5`, expected a string"},
      {R"({"id":7,"name":"n","statement":"s"})", "invalid type: integer `7`, expected a string"},
      {R"(["p"])", "invalid type: sequence, expected struct NodeLine"},
      {R"({"id":"p","name":"n","statement":"s","discipline":"biology","discipline":null})", "duplicate field `discipline`"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal<NodeLine>(c.line), c.message) << c.line;
}

TEST(RecordRefusals, ChainLinesAndRows) {
  // "Supports" fails on its capital letter alone. A refused text is quoted in the message, while
  // other values appear as compact JSON, such as 7 or the nested object.
  const Refusal chains[] = {
      {R"({"id":"a","premises":["p"],"conclusion":"c","relation":"Supports"})", "unknown chain relation `Supports`"},
      {R"({"id":"a","premises":["p"],"conclusion":"c","relation":7})", "unknown chain relation 7"},
      {R"({"id":"a","premises":["p"],"conclusion":"c","relation":{"w":[1]}})", R"(unknown chain relation {"w":[1]})"},
      {R"({"id":"a","conclusion":"c"})", "missing field `premises`"},
      {R"({"id":"a","premises":"p","conclusion":"c"})", "invalid type: string \"p\", expected a sequence"},
      {R"({"id":"a","premises":["p"],"conclusion":"c","topic":"x","topic":"y"})", "duplicate field `topic`"},
  };
  for (const auto& c : chains) EXPECT_EQ(refusal<ChainLine>(c.line), c.message) << c.line;

  // Only a non-negative integer literal is taken for `tokens`. 2.0 and 1e2 are whole in value but
  // read as floats, and 1e2 is reported as `100.0` because the message prints the parsed number.
  // -1 is an integer out of range, hence "invalid value" and not "invalid type". The last row has
  // no `tokens` either, yet only `foldedAt` is reported, as the count has a default.
  const Refusal rows[] = {
      {R"({"chatId":"c","fp":"f","tokens":-1,"foldedAt":"t"})", "invalid value: integer `-1`, expected u64"},
      {R"({"chatId":"c","fp":"f","tokens":2.5,"foldedAt":"t"})", "invalid type: floating point `2.5`, expected u64"},
      {R"({"chatId":"c","fp":"f","tokens":2.0,"foldedAt":"t"})", "invalid type: floating point `2.0`, expected u64"},
      {R"({"chatId":"c","fp":"f","tokens":1e2,"foldedAt":"t"})", "invalid type: floating point `100.0`, expected u64"},
      {R"({"chatId":"c","fp":"f","tokens":"3","foldedAt":"t"})", "invalid type: string \"3\", expected u64"},
      {R"({"chatId":"c","fp":"f"})", "missing field `foldedAt`"},
  };
  for (const auto& c : rows) EXPECT_EQ(refusal<CoverageRow>(c.line), c.message) << c.line;
  // Beyond 64 bits the number reads as a float, which is refused the same way.
  EXPECT_TRUE(refusal<CoverageRow>(R"({"chatId":"c","fp":"f","tokens":18446744073709551616,"foldedAt":"t"})")
                  .starts_with("invalid type: floating point"));

  EXPECT_EQ(refusal<CheckpointRow>(R"({"chatId":"c"})"), "missing field `foldedAt`");
  EXPECT_EQ(refusal<CheckpointRow>(R"({"chatId":"c","chatId":"d","foldedAt":"t"})"), "duplicate field `chatId`");
}

TEST(CleanAttribution, TrimsAndCutsByScalarValues) {
  const std::string hundred(100, 'a');
  // The accented letter is the 80th scalar value but takes two bytes, so the kept text is 81 bytes
  // long. A cut that counted bytes would split the letter.
  const std::string accented = std::string(79, 'x') + "é" + "  tail";
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"  Kant  ", "Kant"},
      {" \u00a0\u2003 ", std::nullopt},  // Unicode White_Space, not just ASCII
      {"", std::nullopt},
      {hundred, std::string(80, 'a')},
      {accented, std::string(79, 'x') + "é"},
      {std::string(79, 'y') + " z", std::string(79, 'y')},  // the cut leaves a trailing blank
      {std::string(90, 'z').replace(0, 2, "ü"), "ü" + std::string(79, 'z')},
  };
  // In the last case two of 90 letters give way to one two-byte letter, leaving 89 scalar values;
  // the cut keeps that letter and 79 more.
  for (const auto& c : cases) EXPECT_EQ(model::clean_attribution(c.in), c.out) << c.in;
}

TEST(ProvenancePointForm, AlwaysWritesBothKeysAndDropsUnknownOnes) {
  // `chatId` alone is enough to read a point. The missing `messageId` becomes "" and is written
  // out as such, while `x` is lost.
  auto point = ProvenancePoint::from_json(*core::parse_json(R"({"x":1,"chatId":"c"})"));
  ASSERT_TRUE(point.has_value());
  EXPECT_EQ(*core::dump_compact(to_json(*point)), R"({"chatId":"c","messageId":""})");
}

}  // namespace
}  // namespace veltrani::store
