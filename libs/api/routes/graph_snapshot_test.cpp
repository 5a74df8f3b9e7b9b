#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "api/routes/graph.h"
#include "api/graph_kept.h"
#include "api/testing/graph_fixture.h"

namespace veltrani::api {
namespace {

using store::Relation;

// The fixture map of GoldenAnswer, as the route must answer it.
const char* const kGolden =
    R"({"nodes":[{"id":"osmosis","kind":"proposition","name":"Osmosis","statement":"statement of osmosis",)"
    R"("aliases":["Water crosses membranes.","water flow"],"depth":1},{"id":"gradient","kind":"proposition",)"
    R"("name":"Gradient","statement":"statement of gradient","aliases":[],"depth":0},{"id":"membrane",)"
    R"("kind":"proposition","name":"name of membrane","statement":"statement of membrane","aliases":[],)"
    R"("depth":0},{"id":"arg_1","kind":"implication","chainId":"arg_1","relation":"entails"}],"propositions":[{"id":"osmosis",)"
    R"("name":"Osmosis","statement":"statement of osmosis","aliases":["Water crosses membranes.","water flow"],)"
    R"("createdAt":"2025-03-01T00:00:00.000Z","birthChat":"chat_a","discipline":"biology","provenance":[{"chatId":"chat_a",)"
    R"("messageId":"m1"},{"chatId":"src_00000000000000aa","messageId":"m1"}],"marks":{"highlights":{"key":0,)"
    R"("exam":0,"confusing":1},"shaky":true},"review":{"strength":2,"nextDue":"2025-03-04T00:00:00.000Z"}},)"
    R"({"id":"gradient","name":"Gradient","statement":"statement of gradient","aliases":[],"createdAt":null,)"
    R"("birthChat":"chat_a","discipline":null,"provenance":[{"chatId":"chat_a","messageId":"m1"}],"marks":{"highlights":{"key":1,)"
    R"("exam":0,"confusing":0},"shaky":false},"review":null},{"id":"membrane","name":"name of membrane",)"
    R"("statement":"statement of membrane","aliases":[],"createdAt":null,"birthChat":null,"discipline":null,)"
    R"("provenance":[],"marks":{"highlights":{"key":0,"exam":0,"confusing":0},"shaky":false},"review":null}],)"
    R"("edges":[{"from":"gradient","to":"arg_1","relation":"entails"},{"from":"membrane","to":"arg_1",)"
    R"("relation":"entails"},{"from":"arg_1","to":"osmosis","relation":"entails"},{"from":"membrane","to":"gradient",)"
    R"("relation":"contradicts"}],"logicalEdges":[{"from":"gradient","to":"osmosis"},{"from":"membrane",)"
    R"("to":"osmosis"}],"impLinks":[{"id":"arg_1","premises":["gradient","membrane"],"conclusion":"osmosis",)"
    R"("topic":"transport","relation":"entails","attribution":null},{"id":"arg_2","premises":["membrane"],)"
    R"("conclusion":"gradient","topic":null,"relation":"contradicts","attribution":null}],"chains":[{"id":"arg_1",)"
    R"("premises":["gradient","membrane"],"conclusion":"osmosis","createdAt":null,"topic":"transport",)"
    R"("relation":"entails","attribution":null},{"id":"arg_2","premises":["membrane"],"conclusion":"gradient",)"
    R"("createdAt":null,"topic":null,"relation":"contradicts","attribution":null}],"relationCounts":{"entails":1,)"
    R"("supports":0,"contradicts":1,"respondsTo":0},"sessions":{"chat_a":"t"},"fileSources":{"src_00000000000000aa":"week1.md"},)"
    R"("nodeSessions":{"osmosis":["chat_a","src_00000000000000aa"],"gradient":["chat_a"],"membrane":[]},)"
    R"("clusters":{"osmosis":"chat_a","gradient":"chat_a"},"positions":{"osmosis":{"x":10.0,"y":-5.25}}})";

class GraphSnapshot : public testing::GraphFixture {
 protected:
  // The kept map answer trusts files that sat still for 50 ms rather than a
  // second, so that a test can let its files settle.
  static constexpr std::chrono::milliseconds kSettle{50};
  void short_settle() { state().kept_map = std::make_shared<KeptMap>(kSettle); }
  void settle_all() { std::this_thread::sleep_for(kSettle + std::chrono::milliseconds(30)); }
  // `count` nodes of session "chat_a", each named `name(i)` and 4,000 more
  // bytes, so that the answer takes several pieces.
  void long_nodes(int count, const std::function<std::string(int)>& name) {
    std::vector<NodeSpec> specs;
    for (int i = 0; i < count; ++i) {
      specs.push_back(
          {"n" + std::to_string(i), {"chat_a"}, std::nullopt, std::nullopt, name(i) + std::string(4000, 'x'), "m1"});
    }
    nodes(specs);
    titled_session("chat_a", "t");
  }
  // The text of a review document that tracks node "A" at `strength`.
  std::string review_of_a(int strength) {
    put_doc({{"A", entry(strength, testing::kNoon + testing::kDay)}});
    return testing::read_file(review_path());
  }
  static std::string compact(const core::Json& value) { return core::dump_compact(value).value(); }
};

TEST_F(GraphSnapshot, EmptyMapHasEveryKey) {
  start_map();
  auto r = send("GET", "/api/graph");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.body,
            R"({"nodes":[],"propositions":[],"edges":[],"logicalEdges":[],"impLinks":[],"chains":[],)"
            R"("relationCounts":{"entails":0,"supports":0,"contradicts":0,"respondsTo":0},)"
            R"("sessions":{},"fileSources":{},"nodeSessions":{},"clusters":{},"positions":null})");
}

// The derived view over four nodes A, B, C, D: which chains are drawn and
// how.
TEST_F(GraphSnapshot, ChainsBecomeEdgesImplicationsAndLogicalEdges) {
  struct Chain {
    std::string id;
    std::vector<std::string> premises;
    std::string conclusion;
    Relation relation;
  };
  struct Case {
    std::string name;
    std::vector<Chain> chains;
    std::string implications;  // the implication entries of "nodes"
    std::string edges;
    std::string logical;
    std::string counts;
    std::size_t kept;  // chains in "chains" and "impLinks"
  };
  const std::vector<Case> cases = {
      {"a chain naming a missing node is drawn nowhere",
       {{"c1", {"A", "ghost"}, "B", Relation::Entails}, {"c2", {"A"}, "ghost", Relation::Supports}},
       "[]",
       "[]",
       "[]",
       R"({"entails":0,"supports":0,"contradicts":0,"respondsTo":0})",
       0},
      {"single-premise supports is one edge",
       {{"c1", {"A"}, "B", Relation::Supports}},
       "[]",
       R"([{"from":"A","to":"B","relation":"supports"}])",
       "[]",
       R"({"entails":0,"supports":1,"contradicts":0,"respondsTo":0})",
       1},
      {"single-premise entails is an implication with two edges and one logical edge",
       {{"c1", {"A"}, "B", Relation::Entails}},
       R"([{"id":"c1","kind":"implication","chainId":"c1","relation":"entails"}])",
       R"([{"from":"A","to":"c1","relation":"entails"},{"from":"c1","to":"B","relation":"entails"}])",
       R"([{"from":"A","to":"B"}])",
       R"({"entails":1,"supports":0,"contradicts":0,"respondsTo":0})",
       1},
      {"two entails chains sharing premise and conclusion give one logical edge",
       {{"c1", {"A", "B"}, "D", Relation::Entails}, {"c2", {"A", "C"}, "D", Relation::Entails}},
       R"([{"id":"c1","kind":"implication","chainId":"c1","relation":"entails"},)"
       R"({"id":"c2","kind":"implication","chainId":"c2","relation":"entails"}])",
       R"([{"from":"A","to":"c1","relation":"entails"},{"from":"B","to":"c1","relation":"entails"},)"
       R"({"from":"c1","to":"D","relation":"entails"},{"from":"A","to":"c2","relation":"entails"},)"
       R"({"from":"C","to":"c2","relation":"entails"},{"from":"c2","to":"D","relation":"entails"}])",
       R"([{"from":"A","to":"D"},{"from":"B","to":"D"},{"from":"C","to":"D"}])",
       R"({"entails":2,"supports":0,"contradicts":0,"respondsTo":0})",
       2},
  };
  start_map();
  for (const auto& c : cases) {
    std::filesystem::remove_all(data.path() / "graph");
    nodes({{"A"}, {"B"}, {"C"}, {"D"}});
    for (const auto& ch : c.chains) chain(ch.id, ch.premises, ch.conclusion, ch.relation);
    auto m = map();
    core::Json implications = core::Json::array();
    for (const auto& n : m["nodes"]) {
      if (n["kind"] == "implication") implications.push_back(n);
    }
    EXPECT_EQ(compact(implications), c.implications) << c.name;
    EXPECT_EQ(compact(m["edges"]), c.edges) << c.name;
    EXPECT_EQ(compact(m["logicalEdges"]), c.logical) << c.name;
    EXPECT_EQ(compact(m["relationCounts"]), c.counts) << c.name;
    EXPECT_EQ(m["impLinks"].size(), c.kept) << c.name;
    EXPECT_EQ(m["chains"].size(), c.kept) << c.name;
  }
}

// Where a node's chats come from, and which of them are named sessions.
TEST_F(GraphSnapshot, SessionsAndSourcesOfTheNodes) {
  const std::string notes = "src_0123456789abcdef";
  nodes({{"twice", {"chat_a", "chat_a", "chat_b"}, std::nullopt, std::nullopt, {}, "m1"},
         {"gone", {"chat_deleted", "chat_a"}, std::nullopt, std::nullopt, {}, "m1"},
         {"noted", {notes}, std::nullopt, std::nullopt, {}, ""},
         {"bare"},
         {"damaged", {"chat_corrupt", "chat_newer", "chat_folder", "../chat_a"}, std::nullopt, std::nullopt, {}, "m1"}});
  titled_session("chat_a", "Cells");
  titled_session("chat_b", "Tissues");
  put_session("chat_corrupt", "{");
  put_session("chat_newer", R"({"version":2,"id":"chat_newer","title":"x","messages":[]})");
  std::filesystem::create_directories(data.path() / "chats" / "chat_folder.json");
  store::SourceEntry entry;
  entry.id = notes;
  entry.file_path = "notes/week1.md";
  sources({entry});
  start_map();

  auto m = map();
  EXPECT_EQ(compact(m["nodeSessions"]),
            R"({"twice":["chat_a","chat_b"],"gone":["chat_deleted","chat_a"],"noted":[")" + notes +
                R"("],"bare":[],"damaged":["chat_corrupt","chat_newer","chat_folder","../chat_a"]})");
  EXPECT_EQ(compact(m["sessions"]), R"({"chat_a":"Cells","chat_b":"Tissues"})");
  EXPECT_EQ(compact(m["fileSources"]), R"({")" + notes + R"(":"notes/week1.md"})");
  EXPECT_EQ(compact(m["clusters"]),
            R"({"twice":"chat_a","gone":"chat_deleted","noted":")" + notes + R"(","damaged":"chat_corrupt"})");
  // Records that did not load mark nothing.
  EXPECT_EQ(compact(m["propositions"][4]["marks"]),
            R"({"highlights":{"key":0,"exam":0,"confusing":0},"shaky":false})");
}

TEST_F(GraphSnapshot, PositionsShowOnlyUnderTheDrawnLayout) {
  struct Case {
    std::string file;
    std::string positions;
  };
  const std::vector<Case> cases = {
      {R"({"positions":{"B":{"x":1,"y":2.5},"A":{"x":-3,"y":0}},"layout":"radial-depth-1"})",
       R"({"A":{"x":-3.0,"y":0.0},"B":{"x":1.0,"y":2.5}})"},
      {R"({"positions":{"A":{"x":1,"y":2}},"layout":"radial-depth-1 "})", "null"},
      {R"({"positions":{"A":{"x":1,"y":2}},"layout":"force"})", "null"},
      {R"({"positions":{"A":{"x":1,"y":2}}})", "null"},
      {R"({"positions":{"A":{"x":"1","y":2}},"layout":"radial-depth-1"})", "null"},
      {"{", "null"},
  };
  nodes({{"A"}, {"B"}});
  start_map();
  for (const auto& c : cases) {
    testing::write_file(data.path() / "graph" / "positions.json", c.file);
    EXPECT_EQ(compact(map()["positions"]), c.positions) << c.file;
  }
}

// The review document and the positions are kept parsed between requests:
// every change must still show at the next request, a change in place of
// the same size included, whether the file was fresh or had long sat still.
TEST_F(GraphSnapshot, KeptFilesShowEveryChange) {
  nodes({{"A"}});
  start_map();
  const auto positions = data.path() / "graph" / "positions.json";
  auto position_text = [](int x) {
    return R"({"positions":{"A":{"x":)" + std::to_string(x) + R"(,"y":0}},"layout":"radial-depth-1"})";
  };
  struct Case {
    std::string name;
    std::filesystem::path file;
    std::vector<std::string> texts;  // each the same size
    std::function<std::string(const core::Json&)> shown;
  };
  const std::vector<Case> cases = {
      {"positions", positions, {position_text(1), position_text(2), position_text(3)},
       [](const core::Json& m) { return std::to_string(m["positions"]["A"]["x"].get<int>()); }},
      {"review", review_path(), {review_of_a(1), review_of_a(2), review_of_a(3)},
       [](const core::Json& m) { return compact(m["propositions"][0]["review"]["strength"]); }},
  };
  for (const auto& c : cases) {
    for (bool settled : {false, true}) {
      SCOPED_TRACE(c.name + (settled ? ", settled" : ", fresh"));
      for (std::size_t i = 0; i < c.texts.size(); ++i) {
        // Written in place, as an editor would: same file, same size.
        testing::write_file(c.file, c.texts[i]);
        EXPECT_EQ(c.shown(map()), std::to_string(i + 1));
        if (settled) {
          std::filesystem::last_write_time(c.file, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
        }
        EXPECT_EQ(c.shown(map()), std::to_string(i + 1)) << "asked again";
      }
    }
  }
}

// Requests racing for an answer nobody has kept yet each get it whole, and
// so do those that follow and share the text one of them kept.
TEST_F(GraphSnapshot, ConcurrentRequestsShareTheKeptAnswer) {
  long_nodes(200, [](int i) { return "name " + std::to_string(i) + " "; });
  put_doc({{"n1", entry(2, testing::kNoon + testing::kDay)}});
  start_map();
  short_settle();
  const auto expected = routes::graph::snapshot_text(served->state());
  ASSERT_TRUE(expected.has_value());
  ASSERT_GT(expected->size(), routes::graph::SnapshotAnswer::kPiece);
  settle_all();
  for (int round = 0; round < 2; ++round) {
    std::vector<std::string> bodies(4);
    {
      std::vector<std::jthread> clients;
      for (auto& body : bodies) clients.emplace_back([&] { body = send("GET", "/api/graph").body; });
    }
    for (const auto& body : bodies) EXPECT_TRUE(body == *expected) << "round " << round;
  }
}

TEST_F(GraphSnapshot, UnreadableMapFilesAnswerTheStoreError) {
  struct Case {
    std::string file;
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"sources.json", "[1]", "your input could not be saved: corrupt store file "},
      {"nodes.jsonl", "", "your input could not be saved: I/O error at "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    nodes({{"A"}});
    const auto path = data.path() / "graph" / c.file;
    std::filesystem::remove(path);
    if (c.text.empty()) {
      std::filesystem::create_directories(path);
    } else {
      testing::write_file(path, c.text);
    }
    start_map();
    auto r = send("GET", "/api/graph");
    EXPECT_EQ(r.status, 500);
    auto body = json(r);
    EXPECT_EQ(body.size(), 1u);
    EXPECT_TRUE(body.value("error", "").starts_with(c.expected)) << r.body;
    served.reset();
    std::filesystem::remove_all(data.path() / "graph");
  }
}

// A whole answer byte for byte: marks from a highlight, a review entry,
// every optional field both present and absent, positions.
TEST_F(GraphSnapshot, GoldenAnswer) {
  nodes({{"osmosis", {"chat_a", "src_00000000000000aa"}, "biology", "2025-03-01T00:00:00.000Z", "Osmosis", "m1"},
         {"gradient", {"chat_a"}, std::nullopt, std::nullopt, "Gradient", "m1"},
         {"membrane"}});
  store::NodeLine alias;
  alias.id = "osmosis";
  alias.name = "Osmosis";
  alias.statement = "Water crosses membranes.";
  alias.aliases = {"water flow"};
  ASSERT_TRUE(graph().append_node_lines(std::vector{alias}));
  chain("arg_1", {"gradient", "membrane"}, "osmosis", Relation::Entails, "transport");
  chain("arg_2", {"membrane"}, "gradient", Relation::Contradicts);
  marked_session("chat_a", "Osmosis follows the gradient.",
                 {{"confusing", "Osmosis", "2025-03-04T00:00:00.000Z"}, {"key", "gradient"}});
  put_doc({{"osmosis", entry(2, testing::kNoon + 3 * testing::kDay)}});
  store::SourceEntry notes;
  notes.id = "src_00000000000000aa";
  notes.file_path = "week1.md";
  sources({notes});
  testing::write_file(data.path() / "graph" / "positions.json",
                      R"({"positions":{"osmosis":{"x":10,"y":-5.25}},"layout":"radial-depth-1"})");
  start_map();
  short_settle();
  auto r = send("GET", "/api/graph");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kGolden);
  // Once every file has sat still, the answer is kept: the kept text, with
  // the review filled in at each request, must be the same bytes.
  settle_all();
  for (int i = 0; i < 3; ++i) {
    r = send("GET", "/api/graph");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, kGolden) << "request " << i;
  }
}

// The map's answer is kept between requests under the identities of the
// files it was written from: any change of any of them, settled or fresh,
// shows at the next request, and a kept answer never hides a file that no
// longer reads.
TEST_F(GraphSnapshot, AKeptAnswerShowsEveryChangeOfItsFiles) {
  nodes({{"A", {"chat_a"}, std::nullopt, std::nullopt, "name 1", "m1"}, {"B"}});
  chain("c1", {"B"}, "A", Relation::Supports, "topic 1");
  titled_session("chat_a", "title 1");
  store::SourceEntry notes;
  notes.id = "src_00000000000000aa";
  notes.file_path = "notes 1.md";
  sources({notes});
  const auto graph_dir = data.path() / "graph";
  testing::write_file(graph_dir / "positions.json",
                      R"({"positions":{"A":{"x":1,"y":0}},"layout":"radial-depth-1"})");
  put_doc({{"A", entry(1, testing::kNoon + testing::kDay)}});
  start_map();
  short_settle();
  settle_all();
  const std::string first = send("GET", "/api/graph").body;
  ASSERT_EQ(send("GET", "/api/graph").body, first);

  struct Case {
    std::string name;
    std::filesystem::path file;
    std::string from, to;  // replaced in place, "1" by "2" then "2" by "3": the same size
    std::function<std::string(const core::Json&)> shown;
  };
  const std::vector<Case> cases = {
      {"nodes", graph_dir / "nodes.jsonl", "name ", "name ",
       [](const core::Json& m) { return m["propositions"][0]["name"].get<std::string>(); }},
      {"chains", graph_dir / "chains.jsonl", "topic ", "topic ",
       [](const core::Json& m) { return m["chains"][0]["topic"].get<std::string>(); }},
      {"session", data.path() / "chats" / "chat_a.json", "title ", "title ",
       [](const core::Json& m) { return m["sessions"]["chat_a"].get<std::string>(); }},
      {"sources", graph_dir / "sources.json", "notes ", "notes ",
       [](const core::Json& m) { return m["fileSources"]["src_00000000000000aa"].get<std::string>(); }},
      {"positions", graph_dir / "positions.json", R"("x":)", R"("x":)",
       [](const core::Json& m) { return "x" + compact(m["positions"]["A"]["x"]); }},
  };
  auto expected = [](const Case& c, int n) {
    if (c.name == "positions") return "x" + std::to_string(n) + ".0";
    return c.from + std::to_string(n) + (c.name == "sources" ? ".md" : "");
  };
  for (const auto& c : cases) {
    for (bool settled : {true, false}) {
      SCOPED_TRACE(c.name + (settled ? ", settled" : ", fresh"));
      ASSERT_TRUE(std::filesystem::exists(c.file));
      for (int n : {2, 3, 1}) {
        std::string text = testing::read_file(c.file);
        bool replaced = false;
        for (int old : {1, 2, 3}) {
          const std::string was = c.from + std::to_string(old);
          if (auto at = text.find(was); at != std::string::npos && old != n) {
            text.replace(at, was.size(), c.to + std::to_string(n));
            replaced = true;
            break;
          }
        }
        ASSERT_TRUE(replaced) << text;
        if (c.name == "session") {
          // Replaced whole, as every session save does.
          testing::write_file(c.file.string() + ".new", text);
          std::filesystem::rename(c.file.string() + ".new", c.file);
        } else {
          // Written in place, as an editor would: same file, same size.
          testing::write_file(c.file, text);
        }
        if (settled) settle_all();
        EXPECT_EQ(c.shown(map()), expected(c, n));
        EXPECT_EQ(c.shown(map()), expected(c, n)) << "asked again";
      }
    }
  }
  // Written again and dated back to its former time, as a copy that keeps
  // times does: still a change.
  {
    const auto log = graph_dir / "nodes.jsonl";
    settle_all();
    ASSERT_EQ(map()["propositions"][0]["name"], "name 1");
    const auto then = std::filesystem::last_write_time(log);
    std::string text = testing::read_file(log);
    text.replace(text.find("name 1"), 6, "name 2");
    testing::write_file(log, text);
    std::filesystem::last_write_time(log, then);
    settle_all();
    EXPECT_EQ(map()["propositions"][0]["name"], "name 2");
  }
  // The review moves with its own file and with nothing else kept.
  for (int strength : {2, 3}) {
    testing::write_file(review_path(), review_of_a(strength));
    settle_all();
    EXPECT_EQ(map()["propositions"][0]["review"]["strength"].get<int>(), strength);
  }
  // A stamp of a newer format, or a log that became a folder, answers the
  // store's error though an answer was kept.
  settle_all();
  (void)map();
  testing::write_file(graph_dir / "format.json", R"({"version":99})");
  settle_all();
  EXPECT_EQ(send("GET", "/api/graph").status, 500);
  std::filesystem::remove(graph_dir / "format.json");
  (void)map();
  settle_all();
  (void)map();
  std::filesystem::rename(graph_dir / "chains.jsonl", graph_dir / "chains.old");
  std::filesystem::create_directories(graph_dir / "chains.jsonl");
  EXPECT_EQ(send("GET", "/api/graph").status, 500);
}

// An answer many pieces long is sent as it is written: a client that goes
// away in the middle leaves the core serving, and a whole answer's chunks
// join to exactly the text built in one go.
TEST_F(GraphSnapshot, ALongAnswerComesInPiecesAndACutClientLeavesTheCoreServing) {
  // Long names with a character to escape, so that pieces are cut after
  // escapes too.
  long_nodes(600, [](int i) { return "name \"" + std::to_string(i) + "\" "; });
  start_map();
  const auto expected = routes::graph::snapshot_text(served->state());
  ASSERT_TRUE(expected.has_value());
  ASSERT_GT(expected->size(), 4 * routes::graph::SnapshotAnswer::kPiece);

  for (int round = 0; round < 3; ++round) {
    testing::Connection cut(served->port());
    ASSERT_TRUE(cut.send(testing::encode({"GET", "/api/graph", {{"authorization", served->bearer()}}, {}})));
    EXPECT_NE(cut.read_until(R"({"nodes":[)").find("200 OK"), std::string::npos);
    // Closed with the rest unread: the core's next write fails.
  }

  auto r = send("GET", "/api/graph");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.header("transfer-encoding"), "chunked");
  EXPECT_TRUE(r.raw.ends_with("\r\n0\r\n\r\n")) << "the last chunk ends the body";
  EXPECT_EQ(r.body.size(), expected->size());
  EXPECT_TRUE(r.body == *expected);
  EXPECT_EQ(json(r)["nodes"].size(), 600u);
}

// Texts are written with the JSON writer's escapes wherever the byte to
// escape falls: first, inside or last in a short text, across the 16-byte
// blocks that the search reads, and past a long text's last whole block.
TEST_F(GraphSnapshot, EveryTextIsEscapedWhereverItsSpecialBytesFall) {
  const std::vector<std::string> names = {
      "\"",
      "a\\b",
      "tab\there",
      std::string("nul\0byte", 8),
      "\x01\x1f\x7f",
      "fifteen bytes \"",
      "sixteen  bytes \\",
      "exactly sixteen\n",
      "seventeen bytes\r\"",
      std::string(31, 'y') + "\"" + std::string(20, 'z'),
      std::string(47, 'w') + "\b",
      "caf\u00e9 \"qu\u00f6te\"",
  };
  std::vector<NodeSpec> specs;
  for (std::size_t i = 0; i < names.size(); ++i) specs.push_back({"n" + std::to_string(i), {}, {}, {}, names[i]});
  nodes(specs);
  start_map();
  auto r = send("GET", "/api/graph");
  ASSERT_EQ(r.status, 200);
  const auto answer = json(r);
  ASSERT_EQ(answer["nodes"].size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(answer["nodes"][i]["name"], names[i]) << i;
    EXPECT_NE(r.body.find(R"("name":)" + compact(core::Json(names[i])) + ","), std::string::npos) << i;
  }
}

TEST_F(GraphSnapshot, BehindAuthentication) {
  start_map();
  for (const char* path : {"/api/graph", "/api/graph/status", "/api/graph/costs", "/api/graph/render-settings"}) {
    EXPECT_EQ(testing::get(served->port(), path).status, 401) << path;
  }
}

}  // namespace
}  // namespace veltrani::api
