/*
 * Drives the map's editing routes over HTTP against a store in the fixture's data directory. A
 * test lays down its nodes and chains, calls start_map() and then sends requests, checking the
 * answer and often the files under graph/ as well. Comparing those files shows that a refused or
 * empty request changed nothing. Many expectations are compact JSON text, so the written form of a
 * number matters: 1 comes back as 1.0.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "api/routes/graph.h"
#include "api/state.h"
#include "api/testing/graph_fixture.h"

namespace veltrani::api {
namespace {

using store::Relation;

class GraphEdit : public testing::GraphFixture {
 protected:
  static std::string compact(const core::Json& value) { return core::dump_compact(value).value(); }
  std::string file(const char* name) { return testing::read_file(data.path() / "graph" / name); }

  // A run of `source` listed in the pipeline until the test ends it.
  void list_run(const std::string& source) {
    // While this row is registered the pipeline's statuses are not empty, which is the condition
    // the delete route tests. A failed ASSERT_TRUE leaves this helper alone; the calling test goes
    // on.
    agents::extraction::RunStatus status;
    status.source = source;
    status.title = "t";
    status.started_at = "2025-03-05T12:00:00.000Z#0";
    ASSERT_TRUE(state().extraction->register_run(
        source, {std::make_shared<agents::extraction::RunRow>(status, rt::CancellationToken{})}));
  }
};

TEST_F(GraphEdit, DeletionWaitsForRunsAndKnowsOnlyPropositions) {
  nodes({{"A"}, {"B"}});
  chain("arg_1", {"A"}, "B");
  start_map();
  list_run("chat_x");
  // The raw text of both files is kept to show at the end that none of the refusals below touched
  // the store.
  const std::string nodes_before = file("nodes.jsonl"), chains_before = file("chains.jsonl");
  // A known and an unknown id are both refused with 409, which fixes the order: the run check
  // comes before the lookup.
  for (const char* id : {"A", "nobody"}) {
    auto r = send("DELETE", std::string("/api/graph/nodes/") + id);
    EXPECT_EQ(r.status, 409) << id;
    EXPECT_EQ(r.body,
              R"({"error":"an extraction run is in flight; retry after it drains","code":"extraction_running"})");
  }
  // Ends the listed run; otherwise the cases below that reach the route would get 409 in place of
  // their own status.
  state().extraction->deregister("chat_x", "done");

  // Ids that name no proposition: a chain (drawn as an implication node),
  // and ids no map could hold or that the path cannot carry as they are.
  struct Case {
    std::string path;
    int status;
  };
  // "A%20" decodes to an id with a trailing space, which is not A. A plain slash gives 404, while
  // an encoded one inside the id gives 400.
  const std::vector<Case> cases = {
      {"/api/graph/nodes/arg_1", 404},
      {"/api/graph/nodes/..", 404},
      {"/api/graph/nodes/A%20", 404},
      {"/api/graph/nodes/%C3%A9", 404},
      {"/api/graph/nodes/A/B", 404},
      {"/api/graph/nodes/" + std::string(10'000, 'A'), 404},
      {"/api/graph/nodes/A%2FB", 400},
  };
  for (const auto& c : cases) {
    auto r = send("DELETE", c.path);
    EXPECT_EQ(r.status, c.status) << c.path.substr(0, 40);
    // The chain's id is the one case whose body is checked, showing that the 404 came from the
    // route's own lookup.
    if (c.path.starts_with("/api/graph/nodes/arg")) {
      EXPECT_EQ(r.body, R"({"error":"no such node","code":"not_found"})");
    }
  }
  EXPECT_EQ(file("nodes.jsonl"), nodes_before);
  EXPECT_EQ(file("chains.jsonl"), chains_before);
}

TEST_F(GraphEdit, DeletionCountsWhatWentAndStampsTheRevision) {
  // B is the conclusion of arg_1 and arg_2 and a premise of arg_3, so deleting it takes those
  // three chains along. arg_4 joins A to C and stays, as do the three other propositions.
  nodes({{"A"}, {"B"}, {"C"}, {"D"}});
  chain("arg_1", {"A"}, "B");
  chain("arg_2", {"C"}, "B", Relation::Supports);
  chain("arg_3", {"B", "C"}, "D");
  chain("arg_4", {"A"}, "C");
  start_map();
  auto r = send("DELETE", "/api/graph/nodes/B");
  ASSERT_EQ(r.status, 200) << r.body;
  auto body = json(r);
  EXPECT_EQ(compact(body["stats"]), R"({"nodesRemoved":1,"chainsRemoved":3})");
  EXPECT_EQ(body["graphRevision"], state().graph->revision());
  auto m = map();
  EXPECT_EQ(compact(m["chains"][0]["id"]), R"("arg_4")");
  EXPECT_EQ(m["chains"].size(), 1u);
  EXPECT_EQ(m["propositions"].size(), 3u);
}

TEST_F(GraphEdit, PositionsTakeKnownFiniteMembers) {
  struct Case {
    std::string body;
    std::string answer;
  };
  // Numbers that are large but finite are clamped, not refused, and unknown keys such as z are
  // dropped. A member with a missing or non-numeric coordinate counts as not sent, so the bad
  // second A in the duplicate case leaves the first one standing.
  const std::vector<Case> cases = {
      {"{}", "{}"},
      {"[]", "{}"},
      {R"({"nobody":{"x":1,"y":2}})", "{}"},
      {R"({"A":{"x":5000000,"y":-7}})", R"({"A":{"x":1000000.0,"y":-7.0}})"},
      {R"({"A":{"x":1e300,"y":-1e300}})", R"({"A":{"x":1000000.0,"y":-1000000.0}})"},
      {R"({"A":{"x":"5","y":1}})", "{}"},
      {R"({"A":[1,2]})", "{}"},
      {R"({"A":3})", "{}"},
      {R"({"A":{"x":1}})", "{}"},
      {R"({"A":{"x":-0.0,"y":0.5,"z":9}})", R"({"A":{"x":-0.0,"y":0.5}})"},
      {R"({"A":{"x":1,"y":1},"A":{"x":2,"y":2}})", R"({"A":{"x":2.0,"y":2.0}})"},
      {R"({"A":{"x":1,"y":1},"A":{"x":"2","y":2}})", R"({"A":{"x":1.0,"y":1.0}})"},
      {R"({"arg_1":{"x":4,"y":4}})", R"({"arg_1":{"x":4.0,"y":4.0}})"},
  };
  nodes({{"A"}, {"B"}});
  chain("arg_1", {"A"}, "B");
  start_map();
  for (const auto& c : cases) {
    // Each case starts without a stored layout, so the file's presence afterwards tells whether
    // this very body caused a save.
    std::filesystem::remove(data.path() / "graph" / "positions.json");
    auto r = put("/api/graph/positions", c.body);
    ASSERT_EQ(r.status, 200) << c.body << r.body;
    auto answer = json(r)["positions"];
    // Only what the body itself placed: neighbours are another test's.
    core::Json mine = core::Json::object();
    auto sent = core::parse_json(c.body);
    // The answer also holds nodes placed by inference: sending arg_1 at (4, 4) places A and B
    // beside it. Keeping just the ids found in the body removes them.
    for (auto it = answer.begin(); it != answer.end(); ++it) {
      if (sent && sent->is_object() && sent->contains(it.key())) mine[it.key()] = *it;
    }
    EXPECT_EQ(compact(mine), c.answer) << c.body;
    EXPECT_EQ(std::filesystem::exists(data.path() / "graph" / "positions.json"), c.answer != "{}") << c.body;
  }
}

TEST_F(GraphEdit, AnEmptyAnswerLeavesTheStoredLayout) {
  nodes({{"A"}});
  start_map();
  ASSERT_EQ(put("/api/graph/positions", R"({"A":{"x":1,"y":2}})").status, 200);
  // The whole file is compared later, its updated_at included, so a rewrite with the same
  // positions would normally show as well.
  const std::string stored = file("positions.json");
  EXPECT_EQ(json(put("/api/graph/positions", R"({"nobody":{"x":1,"y":2}})"))["positions"], core::Json::object());
  // A number beyond a double is refused with the body, before the route.
  EXPECT_EQ(put("/api/graph/positions", R"({"A":{"x":-1e400,"y":1}})").status, 400);
  EXPECT_EQ(file("positions.json"), stored);
  auto doc = core::parse_json(stored).value();
  EXPECT_EQ(doc["layout"], "radial-depth-1");
  // The layout is read back through the map's own answer too, not just from the file.
  EXPECT_EQ(compact(map()["positions"]), R"({"A":{"x":1.0,"y":2.0}})");
}

// Placement beside neighbours: A -supports-> B, then B -supports-> C; D
// stands alone; E's only neighbour is F, which nobody placed.
TEST_F(GraphEdit, UnsentNodesArePlacedBesideTheirNeighbours) {
  nodes({{"A"}, {"B"}, {"C"}, {"D"}, {"E"}, {"F"}});
  chain("arg_1", {"A"}, "B", Relation::Supports);
  chain("arg_2", {"B"}, "C", Relation::Supports);
  chain("arg_3", {"E"}, "F", Relation::Supports);
  start_map();
  auto r = put("/api/graph/positions", R"({"A":{"x":100,"y":100}})");
  ASSERT_EQ(r.status, 200);
  // C doesn't touch A: it is placed from B's inferred position, which shows that one pass carries
  // placement along a path. D, E and F are missing from the answer instead of getting a default
  // place.
  EXPECT_EQ(compact(json(r)["positions"]),
            R"({"A":{"x":100.0,"y":100.0},"B":{"x":121.0,"y":119.0},"C":{"x":143.0,"y":137.0}})");
  auto stored = core::parse_json(file("positions.json")).value();
  // Inferred positions are stored along with the sent one, exactly as answered.
  EXPECT_EQ(compact(stored["positions"]), compact(json(r)["positions"]));
}

TEST_F(GraphEdit, PlacementVisitsImplicationsAfterPropositions) {
  nodes({{"A"}, {"B"}, {"C"}});
  chain("arg_1", {"A", "B"}, "C");
  start_map();
  // The mean is A's (0, 0) and arg_1 is the first inferred node, so k = 1 gives (0+20+1, 0+20-1) =
  // (21, 19). B and C were visited before it had a place and are not visited again.
  auto r = put("/api/graph/positions", R"({"A":{"x":0,"y":0}})");
  ASSERT_EQ(r.status, 200);
  // B and C touch only the implication, which is visited last; it sits
  // beside A alone.
  EXPECT_EQ(compact(json(r)["positions"]), R"({"A":{"x":0.0,"y":0.0},"arg_1":{"x":21.0,"y":19.0}})");
}

TEST_F(GraphEdit, RenderSettings) {
  start_map();
  EXPECT_EQ(send("GET", "/api/graph/render-settings").body, R"({"settings":null})");
  // Taken from a default-constructed value, so a changed default needs no edit here.
  auto defaults = core::Json{{"settings", store::to_json(store::RenderSettings{})}};
  // An empty object still counts as settings: from here on the GET answers with the defaults
  // instead of null.
  auto stored = put("/api/graph/render-settings", "{}");
  EXPECT_EQ(stored.status, 200);
  EXPECT_EQ(stored.body, compact(defaults));
  EXPECT_EQ(send("GET", "/api/graph/render-settings").body, compact(defaults));

  // A member of the wrong type comes out at its default, an unknown one is dropped, and a valid
  // one is kept, all in a single accepted request.
  auto odd = json(put("/api/graph/render-settings", R"({"nodeSize":"big","clusterLabels":false,"extra":1})"));
  EXPECT_EQ(odd["settings"]["clusterLabels"], false);
  EXPECT_EQ(odd["settings"]["nodeSize"], defaults["settings"]["nodeSize"]);
  EXPECT_FALSE(odd["settings"].contains("extra"));
  EXPECT_EQ(json(send("GET", "/api/graph/render-settings")), odd);

  EXPECT_EQ(send("PUT", "/api/graph/render-settings", "{").status, 400);
  // A stored file that can't be parsed reads as if no settings were there; the route still answers
  // with null.
  testing::write_file(data.path() / "graph" / "render-settings.json", "not json");
  EXPECT_EQ(send("GET", "/api/graph/render-settings").body, R"({"settings":null})");
}

}  // namespace
}  // namespace veltrani::api
