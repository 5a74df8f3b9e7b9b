/*
 * Checks line_reader against jsonio::read_jsonl, which serves as the reference: both read the same
 * file, and their records, order and skipped counts must agree. Each test builds ledger text in
 * memory, writes it under root(), and only then reads it both ways. Whole records are compared
 * directly, while views go through expect_views_match, which turns them into lines and leaves
 * unknown fields out of the comparison. Agreement alone would also hold if both readers took every
 * line, so the tests add fixed counts or lower bounds for the skipped lines.
 */
#include "store/graph/line_reader.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "store/graph/testing/test_support.h"

namespace veltrani::store {
namespace {

using testing::write_file;

// Adds nothing to its base, whose root() is the directory the ledgers are written to.
class FastRoad : public testing::TempDirTest {};

// The views of a ledger carry the known fields of the ordinary reader's
// records, and skip the same lines. Gives the skipped count.
template <typename Line, typename View>
std::uint64_t expect_views_match(const std::filesystem::path& path,
                                 std::expected<std::uint64_t, StoreError> (*views)(
                                     const std::filesystem::path&, const std::function<void(const View&)>&)) {
  std::vector<Line> seen;
  // Each view is turned into a Line inside the callback, so the comparison below does not depend
  // on a view outliving its call.
  auto skipped = views(path, [&](const View& v) { seen.push_back(line_reader::to_line(v)); });
  auto slow = jsonio::read_jsonl<Line>(path);
  // EXPECT, not ASSERT: gtest's fatal assertions return without a value and cannot be used in a
  // function that returns one. The next line therefore leaves by hand before either result is
  // dereferenced.
  EXPECT_TRUE(skipped && slow);
  if (!skipped || !slow) return 0;
  EXPECT_EQ(*skipped, slow->skipped_lines);
  EXPECT_EQ(seen.size(), slow->records.size());
  // A size mismatch above does not stop the function, so the shorter length keeps both indexes in
  // range and the common records are still compared.
  for (std::size_t i = 0; i < std::min(seen.size(), slow->records.size()); ++i) {
    Line expected = slow->records[i];
    // Views carry known fields only, so the ordinary record's unknown ones are emptied before the
    // comparison; a line with "extra":"x" must still match on the rest.
    expected.extra = core::Json::object();
    EXPECT_EQ(seen[i], expected) << path.filename() << " record " << i;
  }
  return *skipped;
}

// Every line must come out of the fast road exactly as the ordinary reader
// makes it, and be skipped exactly when the ordinary reader skips it.
TEST_F(FastRoad, GivesTheOrdinaryReadersRecordsAndCounts) {
  // 140 arrays nested one inside another, used below as the value of an unknown key.
  const std::string deep = std::string(140, '[') + std::string(140, ']');
  const std::string nodes = std::string(R"({"id":"e\u00e9\ud83d\ude00","name":"n","statement":"s\"q\\"})") + "\n" +
                            R"(  {"id":"p","name":"n","statement":"s","x":18446744073709551615,"y":-5,"z":1.5e300,"w":-0.0}  )" "\r\n" +
                            R"({"id":"p","name":"n","statement":"s","x":1,"x":2,"n":{"a":[{"b":null}],"a":true}})" "\n" +
                            R"({"id":"p","name":"n","statement":"s","big":123456789012345678901234567890})" "\n" +
                            R"({"id":"p","name":"n","statement":"s","deep":)" + deep + "}\n" +
                            R"({"id":"p","name":"n","statement":"s","id":"q"})" "\n" +
                            R"({"id":"p","name":"n","statement":"s","provenance":[{"chatId":"c","chatId":"d"}]})" "\n" +
                            R"({"id":"p","name":"n","statement":"s","provenance":[{"chatId":"c","messageId":null}]})" "\n" +
                            R"({"id":"p","name":"n","statement":"s","discipline":" law\u2003"})" "\n" +
                            R"({"id":"p","name":"n","statement":"s\xff"})" "\n" +
                            R"({"id":"p","name":"n","statement":"s"} trailing)" "\n" +
                            "[1]\n\n \t \n" +
                            R"({"id":"last","name":"n","statement":"s","aliases":["a",2]})";
  const std::string chains = std::string(R"({"id":"a","premises":["p"],"conclusion":"c","relation":"respondsTo","topic":7})") + "\n" +
                             R"({"id":"a","premises":["p"],"conclusion":"c","relation":"entails","attribution":"\u00a0Hume "})" "\n" +
                             R"({"id":"a","premises":["p"],"conclusion":"c","relation":["supports"]})" "\n" +
                             R"({"id":"a","premises":["p"],"conclusion":"c","relation":"contradicts","relation":"supports"})" "\n" +
                             R"({"id":"a","premises":[],"conclusion":"c","topic":"  t  ","createdAt":null,"e":{}})" "\n";

  write_file(root() / "nodes.jsonl", nodes);
  write_file(root() / "chains.jsonl", chains);
  auto fast_nodes = line_reader::read_node_lines(root() / "nodes.jsonl");
  auto slow_nodes = jsonio::read_jsonl<NodeLine>(root() / "nodes.jsonl");
  ASSERT_TRUE(fast_nodes && slow_nodes);
  // Fatal, because the loop indexes both vectors by the ordinary reader's size.
  ASSERT_EQ(fast_nodes->records.size(), slow_nodes->records.size());
  for (std::size_t i = 0; i < slow_nodes->records.size(); ++i) {
    // The dumped text can show differences that equality may hide: -0.0 and 0.0 compare equal as
    // doubles.
    EXPECT_EQ(*core::dump_compact(to_json(fast_nodes->records[i])), *core::dump_compact(to_json(slow_nodes->records[i])));
    EXPECT_EQ(fast_nodes->records[i], slow_nodes->records[i]) << i;
  }
  EXPECT_EQ(fast_nodes->skipped_lines, slow_nodes->skipped_lines);
  EXPECT_GE(fast_nodes->skipped_lines, 5u);

  // The views the merged reads fold from carry the same known fields.
  expect_views_match<NodeLine, line_reader::NodeLineView>(root() / "nodes.jsonl", line_reader::for_each_node_view);
  // The returned count is not needed here, since the helper has already compared it with the
  // ordinary reader's.
  expect_views_match<ChainLine, line_reader::ChainLineView>(root() / "chains.jsonl", line_reader::for_each_chain_view);

  auto fast_chains = line_reader::read_chain_lines(root() / "chains.jsonl");
  auto slow_chains = jsonio::read_jsonl<ChainLine>(root() / "chains.jsonl");
  ASSERT_TRUE(fast_chains && slow_chains);
  // Nothing is cleared here, so unknown fields such as "e":{} take part in the comparison too.
  EXPECT_EQ(fast_chains->records, slow_chains->records);
  EXPECT_EQ(fast_chains->skipped_lines, slow_chains->skipped_lines);
  EXPECT_EQ(fast_chains->skipped_lines, 2u);
}

// The views the merged reads fold from: lines the in-place reader takes
// (plain texts, lists, null, any spacing and key order) and the near misses
// it must hand on, each giving what the ordinary reader gives.
TEST_F(FastRoad, ViewsGiveTheOrdinaryReadersKnownFields) {
  // Left without its closing brace, so that each case can add fields or break the ending; used
  // alone, it is an unclosed object.
  const char* const head = R"({"id":"p","name":"n","statement":"s")";
  // "namex" and "nam" are one letter longer and shorter than a required key, and "chatIdx" does
  // the same inside provenance, so a key compared by prefix alone would show up as a mismatch.
  const std::vector<std::string> node_lines = {
      R"({"id":"p","name":"n","statement":"s"})",
      " { \"statement\" : \"s\" ,\t\"name\":\"n\" , \"id\" : \"p\" , \"aliases\" : [ \"a\" , \"b\" ] , \"createdAt\" : null ,"
      R"( "provenance" : [ { "chatId" : "c" } , {"messageId":"m","chatId":"d"} ] , "discipline" : " law " } )",
      std::string(head) + R"(,"createdAt":"2024-05-01T10:00:00Z","discipline":"nope","aliases":[],"provenance":[]})",
      R"({"id":"é","name":"😀 x","statement":"a/b <c> 'd'"})",
      std::string(head) + R"(,"extra":"x","aliases":["a"]})",
      std::string(head) + R"(,"aliases":null})",
      std::string(head) + R"(,"discipline":null})",
      std::string(head) + R"(,"discipline":"law","discipline":"law"})",
      std::string(head) + R"(,"name":"again"})",
      std::string(head) + R"(,"provenance":[{"messageId":"m"}]})",
      std::string(head) + R"(,"provenance":[{"chatId":"c","other":"x"}]})",
      std::string(head) + R"(,"provenance":[{}]})",
      std::string(head) + R"(,"provenance":[{"chatId":"c"},]})",
      std::string(head) + R"(,"aliases":["a",]})",
      std::string(head) + R"(,"aliases":[,"a"]})",
      std::string(head) + R"(,"aliases":["a" "b"]})",
      std::string(head) + R"(,"aliases":["a"]]})",
      std::string(head) + R"( "aliases":[]})",
      std::string(head) + R"(,})",
      std::string(head) + R"(,"createdAt":nul})",
      std::string(head) + R"(,"createdAt":nullx})",
      std::string(head) + R"(,"createdAt":true})",
      std::string(head) + "}}",
      std::string(head),
      R"({"id":"p","name":"n"})",
      R"({"id":"p","namex":"n","statement":"s"})",
      R"({"id":"p","nam":"n","statement":"s"})",
      R"({"id":"p","name":"n","statement":"s"})",
      R"({"id":"p","name":"n","statement":"s","provenance":[{"chatIdx":"c"}]})",
      R"({"id":"p","name":"n","statement":"tab	inside"})",
      R"({"id":"p","name":"n","statement":"s"} {})",
  };
  std::string nodes;
  // A feed after each entry keeps a broken one, such as the unclosed object, from running into the
  // next.
  for (const auto& line : node_lines) nodes += line + "\n";
  write_file(root() / "nodes.jsonl", nodes);
  // The inner parentheses keep the macro from splitting its arguments at the comma between the
  // template arguments.
  EXPECT_GE((expect_views_match<NodeLine, line_reader::NodeLineView>(root() / "nodes.jsonl", line_reader::for_each_node_view)),
            10u);

  const char* const chain = R"({"id":"a","premises":["p","q"],"conclusion":"c")";
  // Premises appear as a list, an empty list, a bare string, a list holding a number, and not at
  // all; "Supports" differs from a relation used above only in its capital.
  const std::vector<std::string> chain_lines = {
      std::string(chain) + "}",
      std::string(chain) + R"(,"relation":null,"topic":"  t ","attribution":" Hume ","createdAt":"x",)"
                           R"("provenance":[{"chatId":"c","messageId":"m"},{"chatId":"d"}]})",
      std::string(chain) + R"(,"relation":"supports","topic":"   ","attribution":""})",
      std::string(chain) + R"(,"relation":"contradicts","topic":null,"attribution":null,"createdAt":null})",
      std::string(chain) + R"(,"relation":"respondsTo","extra":[1,{"k":true}]})",
      std::string(chain) + R"(,"relation":"Supports"})",
      std::string(chain) + R"(,"relation":"entails","relation":"supports"})",
      std::string(chain) + R"(,"topic":"t\u00e9"})",
      R"({"conclusion":"c","premises":[],"id":"a"})",
      R"({"id":"a","premises":"p","conclusion":"c"})",
      R"({"id":"a","premises":["p",1],"conclusion":"c"})",
      R"({"id":"a","conclusion":"c"})",
      std::string(chain) + ",}",
  };
  std::string chains;
  for (const auto& line : chain_lines) chains += line + "\n";
  write_file(root() / "chains.jsonl", chains);
  EXPECT_GE(
      (expect_views_match<ChainLine, line_reader::ChainLineView>(root() / "chains.jsonl", line_reader::for_each_chain_view)),
      3u);
}

// An escape or a control byte anywhere in a long text, on either side of
// each sixteen and 64 byte step of the in-place search, sends the line on;
// a text without one is read in place. Either way the views match.
TEST_F(FastRoad, EscapesAtEveryStepOfTheTextSearch) {
  std::string nodes;
  // The special character starts at offset `at` of the text. At 63, a two-character escape has its
  // backslash in the first 64 bytes and its second character in the next.
  for (const std::size_t at : {0, 1, 15, 16, 17, 31, 32, 48, 63, 64, 65, 79, 80, 127, 128, 129, 143, 144, 191, 200}) {
    // The first two are JSON escapes of two characters each; the third is a raw tab byte, which
    // JSON does not allow inside a string.
    for (const char* special : {"\\\"", "\\n", "\t"}) {
      // The 70 letters after it leave more than one 64 byte step of plain text before the closing
      // quote.
      const std::string statement = std::string(at, 's') + special + std::string(70, 't');
      // The alias has no escape, so its closing quote falls at offset `at` and the end of a text
      // is tried at the same positions.
      nodes += R"({"id":"p)" + std::to_string(at) + R"(","name":")" + statement + R"(","statement":")" + statement +
               R"(","aliases":[")" + std::string(at, 'a') + "\"]}\n";
    }
  }
  write_file(root() / "nodes.jsonl", nodes);
  // Twenty positions with three specials give 60 lines, and the raw tab spoils one line in each
  // three.
  EXPECT_EQ((expect_views_match<NodeLine, line_reader::NodeLineView>(root() / "nodes.jsonl", line_reader::for_each_node_view)),
            20u) << "only the raw tabs make a line unreadable";
}

TEST_F(FastRoad, LinesAcrossBlockBoundariesAndLongerThanABlock) {
  std::string text;
  // The statement length runs from 600 to 606 bytes, so line starts drift instead of keeping one
  // fixed spacing.
  for (int i = 0; i < 3000; ++i)
    text += R"({"id":"p)" + std::to_string(i) + R"(","name":"n","statement":")" + std::string(600 + i % 7, 'x') + "\"}\n";
  // One statement of 5 MiB, ended by a carriage return and a feed.
  text += R"({"id":"huge","name":"n","statement":")" + std::string(std::size_t{5} << 20, 'y') + "\"}\r\n";
  text += R"({"id":"tail","name":"n","statement":"no final feed"})";
  write_file(root() / "nodes.jsonl", text);
  auto fast = line_reader::read_node_lines(root() / "nodes.jsonl");
  auto slow = jsonio::read_jsonl<NodeLine>(root() / "nodes.jsonl");
  ASSERT_TRUE(fast && slow);
  // 3000 short lines, the huge one and the tail.
  ASSERT_EQ(fast->records.size(), 3002u);
  EXPECT_EQ(fast->skipped_lines, 0u);
  // A plain truth check, as EXPECT_EQ would try to print both vectors, huge statement included, on
  // a failure.
  EXPECT_TRUE(fast->records == slow->records);
  // Records keep file order, so the huge line is at index 3000 and the tail, which has no final
  // feed, at 3001.
  EXPECT_EQ(fast->records[3000].statement.size(), std::size_t{5} << 20);
  EXPECT_EQ(fast->records[3001].id, "tail");
}

}  // namespace
}  // namespace veltrani::store
