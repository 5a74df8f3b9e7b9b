#include "store/graph/line_reader.h"

#include <gtest/gtest.h>

#include "store/graph/test_support.h"

namespace veltrani::store {
namespace {

using testing::write_file;

class FastRoad : public testing::TempDirTest {};

// Every line must come out of the fast road exactly as the ordinary reader
// makes it, and be skipped exactly when the ordinary reader skips it.
TEST_F(FastRoad, GivesTheOrdinaryReadersRecordsAndCounts) {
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
  ASSERT_EQ(fast_nodes->records.size(), slow_nodes->records.size());
  for (std::size_t i = 0; i < slow_nodes->records.size(); ++i) {
    EXPECT_EQ(*core::dump_compact(to_json(fast_nodes->records[i])), *core::dump_compact(to_json(slow_nodes->records[i])));
    EXPECT_EQ(fast_nodes->records[i], slow_nodes->records[i]) << i;
  }
  EXPECT_EQ(fast_nodes->skipped_lines, slow_nodes->skipped_lines);
  EXPECT_GE(fast_nodes->skipped_lines, 5u);

  // The views the merged read folds from carry the same known fields.
  std::vector<NodeLine> viewed;
  auto view_skipped = line_reader::for_each_node_view(root() / "nodes.jsonl", [&](const line_reader::NodeLineView& v) {
    NodeLine line{.id = std::string(v.id), .name = std::string(v.name), .statement = std::string(v.statement)};
    for (auto a : v.aliases) line.aliases.emplace_back(a);
    if (v.created_at) line.created_at.emplace(*v.created_at);
    for (auto [chat, message] : v.provenance) line.provenance.push_back({std::string(chat), std::string(message)});
    if (v.discipline) line.discipline.emplace(*v.discipline);
    viewed.push_back(std::move(line));
  });
  ASSERT_TRUE(view_skipped.has_value());
  EXPECT_EQ(*view_skipped, slow_nodes->skipped_lines);
  ASSERT_EQ(viewed.size(), slow_nodes->records.size());
  for (std::size_t i = 0; i < viewed.size(); ++i) {
    NodeLine expected = slow_nodes->records[i];
    expected.extra = core::Json::object();
    EXPECT_EQ(viewed[i], expected) << i;
  }

  auto fast_chains = line_reader::read_chain_lines(root() / "chains.jsonl");
  auto slow_chains = jsonio::read_jsonl<ChainLine>(root() / "chains.jsonl");
  ASSERT_TRUE(fast_chains && slow_chains);
  EXPECT_EQ(fast_chains->records, slow_chains->records);
  EXPECT_EQ(fast_chains->skipped_lines, slow_chains->skipped_lines);
  EXPECT_EQ(fast_chains->skipped_lines, 2u);
}

TEST_F(FastRoad, LinesAcrossBlockBoundariesAndLongerThanABlock) {
  std::string text;
  for (int i = 0; i < 3000; ++i)
    text += R"({"id":"p)" + std::to_string(i) + R"(","name":"n","statement":")" + std::string(600 + i % 7, 'x') + "\"}\n";
  text += R"({"id":"huge","name":"n","statement":")" + std::string(std::size_t{5} << 20, 'y') + "\"}\r\n";
  text += R"({"id":"tail","name":"n","statement":"no final feed"})";
  write_file(root() / "nodes.jsonl", text);
  auto fast = line_reader::read_node_lines(root() / "nodes.jsonl");
  auto slow = jsonio::read_jsonl<NodeLine>(root() / "nodes.jsonl");
  ASSERT_TRUE(fast && slow);
  ASSERT_EQ(fast->records.size(), 3002u);
  EXPECT_EQ(fast->skipped_lines, 0u);
  EXPECT_TRUE(fast->records == slow->records);
  EXPECT_EQ(fast->records[3000].statement.size(), std::size_t{5} << 20);
  EXPECT_EQ(fast->records[3001].id, "tail");
}

}  // namespace
}  // namespace veltrani::store
