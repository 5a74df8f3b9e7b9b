/*
 * Checks the graph store against real files in a temporary folder: the merged reads, the appends,
 * the sources table and the revision number. Small handwritten logs pin down single rules of the
 * folds. Two larger tests generate logs from a seeded generator, read their raw lines, fold those
 * with the slow reference `fold_by_the_rules` and require the merged reads to give equal lists in
 * equal order. The remaining tests compare file contents, error kinds and modification times
 * directly.
 */
#include "store/graph/store.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "store/graph/log_text.h"
#include "store/graph/testing/test_support.h"

namespace veltrani::store {
namespace {

using testing::read_file;
using testing::write_file;

// Each call of `store()` builds a new `GraphStore` over the same folder, so what a test sees comes
// from the files and not from an object kept between calls. `merged_nodes` and `merged_chains`
// record a failed read as a test failure and hand back an empty list, which lets the test go on;
// `error()` is evaluated only when the expectation fails.
class MapStore : public testing::TempDirTest {
 protected:
  GraphStore store() const { return GraphStore::at(graph()); }
  void nodes(std::string_view jsonl) { write_file(graph() / "nodes.jsonl", jsonl); }
  void chains(std::string_view jsonl) { write_file(graph() / "chains.jsonl", jsonl); }
  std::vector<MergedNode> merged_nodes() {
    auto got = store().read_nodes_merged();
    EXPECT_TRUE(got.has_value()) << got.error().message();
    return got.value_or(std::vector<MergedNode>{});
  }
  std::vector<MergedChain> merged_chains() {
    auto got = store().read_chains_merged();
    EXPECT_TRUE(got.has_value()) << got.error().message();
    return got.value_or(std::vector<MergedChain>{});
  }
  // The merged reads give these entries.
  void expect_folds(const std::vector<MergedNode>& nodes, const std::vector<MergedChain>& chains) {
    const auto got_nodes = merged_nodes();
    // The sizes must agree before the loop, which indexes the expected list by positions of the
    // actual one. Comparing by position makes the order of first occurrence part of the check.
    ASSERT_EQ(got_nodes.size(), nodes.size());
    for (std::size_t i = 0; i < got_nodes.size(); ++i) EXPECT_EQ(got_nodes[i], nodes[i]) << "node " << i;
    const auto got_chains = merged_chains();
    ASSERT_EQ(got_chains.size(), chains.size());
    for (std::size_t i = 0; i < got_chains.size(); ++i) EXPECT_EQ(got_chains[i], chains[i]) << "chain " << i;
  }
};

std::vector<std::string> ids(const auto& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.id);
  return out;
}

TEST_F(MapStore, WithoutAFolderEverythingReadsEmpty) {
  EXPECT_TRUE(merged_nodes().empty());
  EXPECT_TRUE(merged_chains().empty());
  auto sources = store().read_sources();
  ASSERT_TRUE(sources.has_value());
  EXPECT_TRUE(sources->empty());
  EXPECT_EQ(store().revision(), 0u);
  // Reading must not create the folder as a side effect.
  EXPECT_FALSE(std::filesystem::exists(graph()));
}

TEST_F(MapStore, NodeFoldKeepsTheFirstLineAndGathersTheRest) {
  // The second "p2" line adds its statement "B", then "y"; its "x" is already there. The third
  // repeats the kept statement "A" and brings "chemistry" too late, since "biology" is already
  // set. The fourth repeats "B", and the fifth adds "A" as an alias. For "p1" the first statement
  // is empty and stays so, which turns "late" into an alias.
  nodes(R"({"id":"p2","name":"Two","statement":"A","aliases":["x","x"],"provenance":[{"chatId":"c1","messageId":"m1"}],"createdAt":"t1"}
{"id":"p1","name":"One","statement":"","provenance":[]}
not json
{"id":"p2","name":"Renamed","statement":"B","aliases":["y","x"],"provenance":[{"chatId":"c1","messageId":"m1"},{"chatId":"c2","messageId":"m2"}],"createdAt":"t2","discipline":"biology"}
{"id":"p2","name":"N","statement":"A","provenance":[{"chatId":"c2","messageId":"m2"}],"discipline":"chemistry"}
{"id":"p2","name":"N","statement":"B"}
{"id":"p2","name":"N","statement":"","aliases":["A"]}
{"id":"p1","name":"N","statement":"late","provenance":[{"chatId":"c9","messageId":""}]}
)");
  auto lines = store().read_node_lines();
  ASSERT_TRUE(lines.has_value());
  // A broken line is counted, yet the read as a whole still succeeds.
  EXPECT_EQ(lines->skipped_lines, 1u);

  auto got = merged_nodes();
  ASSERT_EQ(ids(got), (std::vector<std::string>{"p2", "p1"}));
  const MergedNode& two = got[0];
  EXPECT_EQ(two.name, "Two");
  EXPECT_EQ(two.statement, "A");
  // Repeats inside the first line stay; a later alias equal to the
  // statement is still an alias of its own.
  EXPECT_EQ(two.aliases, (std::vector<std::string>{"x", "x", "B", "y", "A"}));
  EXPECT_EQ(two.provenance, (std::vector<ProvenancePoint>{{"c1", "m1"}, {"c2", "m2"}}));
  EXPECT_EQ(two.created_at, "t1");
  EXPECT_EQ(two.birth_chat, "c1");
  EXPECT_EQ(two.discipline, "biology");

  const MergedNode& one = got[1];
  EXPECT_EQ(one.statement, "");
  EXPECT_EQ(one.aliases, (std::vector<std::string>{"late"}));
  // The birth chat comes from the first line alone: the later "c9" point joins the provenance but
  // does not fill it in.
  EXPECT_FALSE(one.birth_chat.has_value()) << "born from a line without provenance";
  EXPECT_EQ(one.provenance, (std::vector<ProvenancePoint>{{"c9", ""}}));
}

TEST_F(MapStore, HubNodesDeduplicateBeyondShortLists) {
  std::string text;
  // Statements repeat after 25 lines, aliases and chats after 40, so the first round already
  // brings every distinct value. Rounds two and three must add nothing.
  for (int round = 0; round < 3; ++round)
    for (int i = 0; i < 40; ++i)
      text += R"({"id":"hub","name":"h","statement":"s)" + std::to_string(i % 25) + R"(","aliases":["a)" +
              std::to_string(i) + R"("],"provenance":[{"chatId":"c)" + std::to_string(i) + R"(","messageId":"m"}]})" "\n";
  nodes(text);
  auto got = merged_nodes();
  ASSERT_EQ(got.size(), 1u);
  // s0 is the statement; s1..s24 then a0..a39 interleaved in first-met order.
  EXPECT_EQ(got[0].aliases.size(), 24u + 40u);
  EXPECT_EQ(got[0].provenance.size(), 40u);
  EXPECT_EQ(got[0].aliases[0], "a0");
  EXPECT_EQ(got[0].aliases[1], "s1");
  EXPECT_EQ(got[0].provenance.back(), (ProvenancePoint{"c39", "m"}));
}

TEST_F(MapStore, ChainFoldKeysOnSortedPremisesConclusionAndRelation) {
  // "k2" and "k5" have the same key as "k1", since order and repeats of premises do not count.
  // "k3" differs by its relation and "k6" by the capital "A", so both stand alone; "k4" has no
  // premises and is dropped. "k5" comes after "k2" has given the topic and attribution, and its
  // point repeats that of "k1".
  chains(R"({"id":"k1","premises":["b","a"],"conclusion":"c","provenance":[{"chatId":"c1","messageId":""}],"createdAt":"t1"}
{"id":"k2","premises":["a","b","a"],"conclusion":"c","provenance":[{"chatId":"c2","messageId":""}],"topic":"T","attribution":"Kant"}
{"id":"k3","premises":["a","b"],"conclusion":"c","relation":"supports"}
{"id":"k4","premises":[],"conclusion":"c"}
{"id":"k5","premises":["b","a"],"conclusion":"c","topic":"Later","attribution":"Hume","provenance":[{"chatId":"c1","messageId":""}]}
{"id":"k6","premises":["A","b"],"conclusion":"c"}
)");
  auto got = merged_chains();
  ASSERT_EQ(ids(got), (std::vector<std::string>{"k1", "k3", "k6"}));
  // The merged chain keeps the premises as its first line wrote them, not in the sorted order of
  // the key.
  EXPECT_EQ(got[0].premises, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(got[0].topic, "T");
  EXPECT_EQ(got[0].attribution, "Kant");
  EXPECT_EQ(got[0].created_at, "t1");
  EXPECT_EQ(got[0].provenance, (std::vector<ProvenancePoint>{{"c1", ""}, {"c2", ""}}));
  EXPECT_EQ(got[1].relation, Relation::Supports);
  EXPECT_EQ(chain_key({"b", "a", "b"}, "c", Relation::Entails),
            (ChainKey{{"a", "b"}, "c", Relation::Entails}));
}

// The folds as the rules state them, line by line over the ordinary reader's
// records, with plain searches: what the fast folds must give.
std::vector<MergedNode> fold_by_the_rules(const std::vector<NodeLine>& lines) {
  std::vector<MergedNode> out;
  auto add = [](auto& list, const auto& item) {
    if (std::ranges::find(list, item) == list.end()) list.push_back(item);
  };
  for (const auto& line : lines) {
    auto it = std::ranges::find(out, line.id, &MergedNode::id);
    if (it == out.end()) {
      // The first line is copied whole, so repeats inside its own lists survive; `add` filters
      // only what later lines bring.
      out.push_back({.id = line.id, .name = line.name, .statement = line.statement, .aliases = line.aliases,
                     .provenance = line.provenance, .created_at = line.created_at, .discipline = line.discipline});
      if (!line.provenance.empty()) out.back().birth_chat = line.provenance.front().chat_id;
      continue;
    }
    // The statement goes in before the line's aliases. The order is part of the rule, because the
    // results are compared as lists.
    if (!line.statement.empty() && line.statement != it->statement) add(it->aliases, line.statement);
    for (const auto& alias : line.aliases) add(it->aliases, alias);
    for (const auto& point : line.provenance) add(it->provenance, point);
    if (!it->discipline) it->discipline = line.discipline;
  }
  return out;
}

std::vector<MergedChain> fold_by_the_rules(const std::vector<ChainLine>& lines) {
  std::vector<std::pair<ChainKey, MergedChain>> out;
  for (const auto& line : lines) {
    // Dropped before the key is built, so lines without premises never meet each other under a
    // shared key.
    if (line.premises.empty()) continue;
    const ChainKey key = chain_key(line.premises, line.conclusion, line.relation);
    auto it = std::ranges::find(out, key, &std::pair<ChainKey, MergedChain>::first);
    if (it == out.end()) {
      // The id, the premises as written and the creation time come from the first line with this
      // key and are never replaced.
      out.emplace_back(key, MergedChain{.id = line.id, .premises = line.premises, .conclusion = line.conclusion,
                                        .provenance = line.provenance, .created_at = line.created_at,
                                        .topic = line.topic, .attribution = line.attribution, .relation = line.relation});
      continue;
    }
    MergedChain& chain = it->second;
    // Topic and attribution are filled independently, so the two may come from different lines.
    if (!chain.topic) chain.topic = line.topic;
    if (!chain.attribution) chain.attribution = line.attribution;
    for (const auto& point : line.provenance)
      if (std::ranges::find(chain.provenance, point) == chain.provenance.end()) chain.provenance.push_back(point);
  }
  std::vector<MergedChain> chains;
  for (auto& [key, chain] : out) chains.push_back(std::move(chain));
  return chains;
}

// Few ids, texts and points, so that ids repeat often, hubs outgrow the
// short lists, first lines carry repeats, and premises come in every order.
TEST_F(MapStore, FoldsGiveWhatTheRulesGiveOnRandomLogs) {
  // The seed is fixed, so a build draws the same logs on every run and a failure can be repeated.
  std::mt19937 rng(7);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  auto text = [&](const char* stem, int n) { return std::string(stem) + std::to_string(pick(n)); };
  auto points = [&] {
    std::string out;
    // `n` is drawn once in the initialiser; a draw inside the condition would change the limit on
    // every pass. With 6 chats and 8 messages there are 48 distinct points, so repeats are
    // frequent.
    for (int i = 0, n = pick(4); i < n; ++i)
      out += std::string(i ? "," : "") + R"({"chatId":")" + text("c", 6) + R"(","messageId":")" + text("m", 8) + "\"}";
    return "[" + out + "]";
  };
  auto texts = [&](const char* stem, int count, int n) {
    std::string out;
    for (int i = 0; i < count; ++i) out += std::string(i ? "," : "") + "\"" + text(stem, n) + "\"";
    return "[" + out + "]";
  };
  static const char* kDisciplines[] = {"", R"(,"discipline":"biology")", R"(,"discipline":"chemistry")"};
  static const char* kRelations[] = {"", R"(,"relation":"supports")", R"(,"relation":null)", R"(,"relation":"contradicts")"};
  std::string node_log, chain_log;
  for (int i = 0; i < 3000; ++i) {
    // The first 1500 lines share 40 ids, about 37 lines each, which makes the lists long. The
    // later ones draw from 400 ids, so new nodes keep appearing among old ones. One statement in
    // five is empty.
    node_log += R"({"id":")" + text("p", i < 1500 ? 40 : 400) + R"(","name":"n","statement":")" +
                (pick(5) ? text("s", 30) : "") + R"(","aliases":)" + texts("a", pick(5), 60) +
                R"(,"provenance":)" + points() + kDisciplines[pick(3)] + "}\n";
    // Every line has an id of its own, so chains can merge only through their key. Up to three
    // premises from six names give repeats and every order, and one line in four has none.
    chain_log += R"({"id":"k)" + std::to_string(i) + R"(","premises":)" + texts("p", pick(4), 6) +
                 R"(,"conclusion":")" + text("p", 3) + R"(","provenance":)" + points() + kRelations[pick(4)] +
                 (pick(4) ? "" : R"(,"topic":")" + text("t", 3) + "\"") + "}\n";
  }
  nodes(node_log);
  chains(chain_log);
  auto node_lines = store().read_node_lines();
  auto chain_lines = store().read_chain_lines();
  ASSERT_TRUE(node_lines.has_value() && chain_lines.has_value());
  // The reference fold starts from these same records, so a line skipped by the reader would be
  // missing there too. Zero skipped shows that all generated lines take part, those with a null
  // relation included.
  ASSERT_EQ(node_lines->skipped_lines + chain_lines->skipped_lines, 0u);

  const auto want_nodes = fold_by_the_rules(node_lines->records);
  const auto want_chains = fold_by_the_rules(chain_lines->records);
  EXPECT_TRUE(std::ranges::any_of(want_nodes, [](const MergedNode& n) { return n.provenance.size() > 16; }))
      << "the log must grow some list past the short ones";
  EXPECT_TRUE(std::ranges::any_of(want_chains, [](const MergedChain& c) { return c.provenance.size() > 16; }));
  expect_folds(want_nodes, want_chains);
}

// Logs large enough to be read in several parts at once: ids met again in
// far parts, hubs whose lists pass the short ones, repeated points, and
// lines the in-place reader hands on (escapes, unknown keys, numbers), with
// CRLF ends, blank and broken lines and no final line feed.
TEST_F(MapStore, FoldsOfLogsReadInPartsGiveWhatTheRulesGive) {
  std::mt19937 rng(11);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  // Each of the 4000 lines carries these 600 characters, which brings either log above 2.4 million
  // bytes.
  const std::string filler(600, 'f');
  auto point = [&](int chats) {
    return R"({"chatId":"c)" + std::to_string(pick(chats)) + R"(","messageId":"m)" + std::to_string(pick(3)) + "\"}";
  };
  auto ending = [&] {
    // One ending in twelve is CRLF, one adds blank lines and one adds a broken line. The last two
    // begin with a line feed, which closes the record first, so the record itself stays readable.
    switch (pick(12)) {
      case 0: return std::string("\r\n");
      case 1: return std::string("\n\n \n");
      case 2: return std::string("\nnot json\n");
      default: return std::string("\n");
    }
  };
  // In raw strings the backslash sequences reach the file as they stand, and it is the JSON reader
  // that must decode them. One line in four takes one of the first three entries; the others take
  // the empty one.
  static const char* kOddities[] = {R"(,"x":1)", R"(,"discipline":"law")", R"(,"createdAt":"t\u00e9")", ""};
  // The first line of the log repeats its own point, and the last line names the same id again, so
  // this node has to be joined across the whole length of the file.
  std::string node_log = R"({"id":"far","name":"first","statement":"s","provenance":[{"chatId":"c0"},{"chatId":"c0"}]})" "\n";
  std::string chain_log;
  for (int i = 0; i < 4000; ++i) {
    // About 400 of the 4000 lines go to the hub. They draw from 60 aliases and 40 chats, where the
    // other nodes have 5 and 3, so only the hub's lists grow long.
    const bool hub = pick(10) == 0;
    const std::string id = hub ? "hub" : "p" + std::to_string(pick(300));
    std::string aliases;
    for (int a = 0, n = pick(3); a < n; ++a) aliases += std::string(a ? "," : "") + "\"a" + std::to_string(pick(hub ? 60 : 5)) + "\"";
    std::string points;
    for (int p = 0, n = pick(3); p < n; ++p) points += std::string(p ? "," : "") + point(hub ? 40 : 3);
    const std::string statement = pick(20) == 0 ? R"(s\"q)" : "s" + std::to_string(pick(hub ? 30 : 3));
    node_log += R"({"id":")" + id + R"(","name":")" + filler + R"(","statement":")" + statement + R"(","aliases":[)" +
                aliases + R"(],"provenance":[)" + points + "]" + kOddities[pick(4) == 0 ? pick(3) : 3] + "}" + ending();

    std::string premises;
    for (int p = 0, n = pick(4); p < n; ++p)
      premises += std::string(p ? "," : "") + (pick(30) == 0 ? R"("p\u0031")" : "\"p" + std::to_string(pick(4)) + "\"");
    chain_log += R"({"id":"k)" + std::to_string(i) + R"(","premises":[)" + premises + R"(],"conclusion":"p)" +
                 std::to_string(pick(3)) + R"(","provenance":[)" + point(30) + "]" +
                 (pick(3) ? "" : R"(,"topic":"t)" + std::to_string(pick(3)) + "\"") +
                 (pick(5) ? "" : R"(,"attribution":" Hume )" + std::to_string(pick(2)) + "\"") + R"(,"note":")" + filler +
                 "\"}" + ending();
  }
  // Neither log ends in a line feed, so the final record must be taken at the end of the file.
  // Here "c1" is new and "c0" already known.
  node_log += R"({"id":"far","name":"last","statement":"t","provenance":[{"chatId":"c1"},{"chatId":"c0"}]})";
  chain_log += R"({"id":"last","premises":["p0"],"conclusion":"p0","provenance":[]})";
  nodes(node_log);
  chains(chain_log);
  // If a log fitted in one part, the test would pass without reading in parts at all, so this is
  // required before anything is compared.
  ASSERT_GT(LogText::part_count(node_log.size()), 1u);
  ASSERT_GT(LogText::part_count(chain_log.size()), 1u);

  auto node_lines = store().read_node_lines();
  auto chain_lines = store().read_chain_lines();
  ASSERT_TRUE(node_lines.has_value() && chain_lines.has_value());
  // Confirms that broken lines did get into the log, so the folds are also tested for passing over
  // them.
  ASSERT_GT(node_lines->skipped_lines, 0u);
  const auto want_nodes = fold_by_the_rules(node_lines->records);
  const auto want_chains = fold_by_the_rules(chain_lines->records);
  const auto hub = std::ranges::find(want_nodes, "hub", &MergedNode::id);
  // Must hold before `hub` is dereferenced below.
  ASSERT_NE(hub, want_nodes.end());
  EXPECT_GT(hub->aliases.size(), 16u);
  EXPECT_GT(hub->provenance.size(), 16u);
  // The node "far" comes first because its line opens the log. It keeps both of its "c0" points
  // and gains "c1" from the last line, which makes three.
  EXPECT_EQ(want_nodes.front().provenance.size(), 3u) << "the first line's repeat stays, the later one does not";

  expect_folds(want_nodes, want_chains);
}

TEST_F(MapStore, EmptyAndBlankLogsFoldToNothing) {
  // Carriage returns, spaces and a log whose only line is unreadable all give an empty result, not
  // an error.
  for (const char* text : {"", "\n", "\r\n\n  \n", "not json"}) {
    nodes(text);
    chains(text);
    EXPECT_TRUE(merged_nodes().empty()) << text;
    EXPECT_TRUE(merged_chains().empty()) << text;
  }
}

TEST_F(MapStore, AppendsGoThroughInOneLineEachAndEmptyListsTouchNothing) {
  auto s = store();
  ASSERT_TRUE(s.append_node_lines({}).has_value());
  EXPECT_FALSE(std::filesystem::exists(graph() / "nodes.jsonl"));
  const NodeLine lines[] = {{.id = "p", .name = "n", .statement = "s\nwith a break"},
                            {.id = "p", .name = "n", .statement = "ünï"}};
  ASSERT_TRUE(s.append_node_lines(lines).has_value());
  ASSERT_TRUE(s.append_checkpoint({.chat_id = "c", .folded_at = "t"}).has_value());
  // The break inside the statement is written as the two characters \n, which keeps one record on
  // one line. Letters outside ASCII are written as they are, and empty lists are still written
  // out.
  EXPECT_EQ(read_file(graph() / "nodes.jsonl"),
            R"({"id":"p","name":"n","statement":"s\nwith a break","aliases":[],"provenance":[]})" "\n"
            R"({"id":"p","name":"n","statement":"ünï","aliases":[],"provenance":[]})" "\n");
  EXPECT_EQ(read_file(graph() / "sessions.jsonl"), R"({"chatId":"c","foldedAt":"t"})" "\n");

  // The byte 0xFF cannot occur in UTF-8, so this name has no valid JSON form and the append is
  // refused as Corrupt.
  const NodeLine bad[] = {{.id = "p", .name = "\xff", .statement = "s"}};
  auto refused = s.append_node_lines(bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is<StoreError::Corrupt>());
  EXPECT_EQ(merged_nodes().size(), 1u);
}

const char* kRun = R"({"startedAt":"2025-01-01T00:00:00.000Z","durationMs":5})";

TEST_F(MapStore, SourcesAreReadStrictlyAndUpsertKeepsOlderRuns) {
  // "s1" has one run, no path and a field the entry type does not know; "s2" occurs twice.
  write_file(graph() / "sources.json", std::string(R"({"s1":{"id":"s1","extractions":[)") + kRun +
                                           R"(],"kept":1},"s2":{"id":"s2","filePath":"/a"},"s2":{"id":"s2","filePath":"/b"}})");
  auto s = store();
  auto read = s.read_sources();
  ASSERT_TRUE(read.has_value()) << read.error().message();
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ(read->at("s1").file_path, "");
  EXPECT_EQ(read->at("s2").file_path, "/b") << "a repeated id: the later entry wins";

  // Only the stored runs are carried over. The unknown field "kept" goes with the old entry, which
  // is why `extra` is empty afterwards.
  ASSERT_TRUE(s.upsert_source({.id = "s1", .file_path = "/notes.md", .imported_at = "t"}).has_value());
  read = s.read_sources();
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->at("s1").extractions.size(), 1u) << "an upsert without runs keeps the stored ones";
  EXPECT_EQ(read->at("s1").file_path, "/notes.md");
  EXPECT_TRUE(read->at("s1").extra.empty()) << "every other field is the new entry's";

  SourceEntry replaced{.id = "s1"};
  replaced.extractions.push_back(*RunUsage::from_json(*core::parse_json(kRun)));
  replaced.extractions.push_back(*RunUsage::from_json(*core::parse_json(kRun)));
  ASSERT_TRUE(s.upsert_source(replaced).has_value());
  // Runs given by the caller replace the stored one: adding to it would give three. The two are
  // identical and both stay, so runs are not deduplicated.
  EXPECT_EQ(s.read_sources()->at("s1").extractions.size(), 2u);

  ASSERT_TRUE(s.upsert_source({.id = "s3"}).has_value());
  const std::string file = read_file(graph() / "sources.json");
  // The exact text fixes the layout: two spaces per level, "filePath" written even when empty, and
  // no "extractions" key for an entry without runs.
  EXPECT_NE(file.find("\"s3\": {\n    \"id\": \"s3\",\n    \"filePath\": \"\"\n  }"), std::string::npos) << file;
  EXPECT_EQ(file.back(), '\n');
}

TEST_F(MapStore, ADamagedSourcesFileIsAnErrorNeverAnEmptyMap) {
  // In turn: an entry without an id, a null where a list belongs, a run without its start time, an
  // array instead of an object, and text that breaks off.
  for (std::string bad : {std::string("{\"s\":{\"filePath\":\"/a\"}}"), std::string("{\"s\":{\"id\":\"s\",\"extractions\":null}}"),
                          std::string("{\"s\":{\"id\":\"s\",\"extractions\":[{\"durationMs\":1}]}}"), std::string("[]"),
                          std::string("{")}) {
    write_file(graph() / "sources.json", bad);
    auto read = store().read_sources();
    ASSERT_FALSE(read.has_value()) << bad;
    EXPECT_TRUE(read.error().is<StoreError::Corrupt>()) << bad;
    auto upsert = store().upsert_source({.id = "new"});
    ASSERT_FALSE(upsert.has_value()) << bad;
    // The upsert has to read the old table first and must stop at its fault. Going on from an
    // empty map would replace the file and lose every entry in it.
    EXPECT_EQ(read_file(graph() / "sources.json"), bad);
  }
}

TEST_F(MapStore, RevisionIsTheLatestMillisecondMtimeOfTheCountedFiles) {
  auto set_mtime = [](const std::filesystem::path& p, std::int64_t ms) {
    // The extra 999 ns must vanish when the time is cut to whole milliseconds: 123'000'999 ns
    // still counts as 123 ms.
    struct timespec times[2] = {{ms / 1000, (ms % 1000) * 1'000'000 + 999}, {ms / 1000, (ms % 1000) * 1'000'000 + 999}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  };
  write_file(graph() / "positions.json", "{}");
  // The time is set after the write, since writing the file would move it to the present.
  set_mtime(graph() / "positions.json", 1'700'000'000'123);
  EXPECT_EQ(store().revision(), 1'700'000'000'123u);
  write_file(graph() / "format.json", "{\"version\":1}");
  // The stamp is given the newest time of all, so counting it would show at once in the result.
  // The coverage log is older than the positions file, so it must not lower the maximum.
  set_mtime(graph() / "format.json", 1'800'000'000'000);
  write_file(graph() / "coverage.jsonl", "");
  set_mtime(graph() / "coverage.jsonl", 1'600'000'000'000);
  EXPECT_EQ(store().revision(), 1'700'000'000'123u) << "the stamp does not count; the latest file wins";
}

}  // namespace
}  // namespace veltrani::store
