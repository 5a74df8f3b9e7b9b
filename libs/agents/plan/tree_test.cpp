/*
 * Pins down the JSON forms, the validation messages and the derived statuses of a plan tree. Most
 * tests are tables: tree_of builds small trees from ids and edges, transcript builds message JSON
 * from tool calls, and a loop compares the results exactly, including their order. A change to the
 * wording of a problem, or to the order in which problems or visited nodes come out, therefore
 * fails here.
 */
#include "agents/plan/tree.h"

#include <gtest/gtest.h>

#include "store/session/testing/test_util.h"

namespace veltrani::agents {
namespace {

using core::Json;

Json parse(std::string_view text) { return core::parse_json(text).value(); }

// Titles repeat the ids and the version is 1. Edges are taken as given, so a case can name
// undeclared nodes, repeat an id or form a cycle.
PlanTree tree_of(std::vector<std::string> ids, std::vector<std::pair<std::string, std::string>> edges = {}) {
  PlanTree t;
  t.version = 1;
  for (auto& id : ids) t.nodes.push_back(PlanNode{id, id, std::nullopt});
  for (auto& [a, b] : edges) t.edges.push_back(PlanEdge{a, b});
  return t;
}

// Mixes both spellings within one value, since each record chooses its form on its own. The
// unknown keys "x" and "extra" are ignored, and the second value shows that the outer record may
// be an array too and that version 0 is readable.
TEST(PlanTreeJson, ReadsObjectAndArrayForms) {
  auto t = PlanTree::from_value(parse(R"({"nodes":[{"id":"a","title":"A","summary":"s","x":1},["b","B",null]],
      "edges":[{"from":"a","to":"b"},["b","a"]],"version":7,"extra":true})"));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->version, 7u);
  ASSERT_EQ(t->nodes.size(), 2u);
  EXPECT_EQ(t->nodes[0], (PlanNode{"a", "A", "s"}));
  EXPECT_EQ(t->nodes[1], (PlanNode{"b", "B", std::nullopt}));
  EXPECT_EQ(t->edges[1], (PlanEdge{"b", "a"}));

  auto whole = PlanTree::from_value(parse(R"([[["a","A",null]],[],0])"));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->node_ids(), std::vector<std::string>{"a"});
  EXPECT_EQ(whole->version, 0u);
}

// One defect per value is enough to lose the whole tree. The two-element array near the end fails
// because the array form needs all three of nodes, edges and version.
TEST(PlanTreeJson, UnreadableValuesGiveNoTree) {
  const char* cases[] = {
      R"({"nodes":[],"edges":[]})",                                   // no version
      R"({"nodes":[],"version":1})",                                  // no edges
      R"({"nodes":[],"edges":[],"version":-1})",                      // negative
      R"({"nodes":[],"edges":[],"version":1.5})",                     // fraction
      R"({"nodes":[],"edges":[],"version":1.0})",                     // a float is not an integer
      R"({"nodes":[],"edges":[],"version":"1"})",                     // text
      R"({"nodes":[],"edges":[],"version":18446744073709551616})",    // beyond u64
      R"({"nodes":{},"edges":[],"version":1})",                       // nodes not a list
      R"({"nodes":[{"id":"a"}],"edges":[],"version":1})",             // node without title
      R"({"nodes":[{"id":1,"title":"a"}],"edges":[],"version":1})",   // id not text
      R"({"nodes":[{"id":"a","title":"A","summary":3}],"edges":[],"version":1})",
      R"({"nodes":[["a","A"]],"edges":[],"version":1})",              // short array
      R"({"nodes":[],"edges":[["a","b","c"]],"version":1})",          // long array
      R"({"nodes":[],"edges":[{"from":"a"}],"version":1})",
      R"([[],[]])",
      R"("tree")",
      "null",
  };
  // The JSON text is streamed into the failure message, as the loop alone would not tell which
  // case broke.
  for (const char* c : cases) EXPECT_FALSE(PlanTree::from_value(parse(c))) << c;
  EXPECT_FALSE(PlanTree::from_record_value(std::nullopt));
}

// The input has its keys shuffled and one summary set to null, so matching text proves that the
// output order comes from to_value and that a null summary is dropped, not written back. The last
// check reads the output again and expects an equal tree.
TEST(PlanTreeJson, WritesKeysInOrderAndOmitsAbsentSummary) {
  auto t = PlanTree::from_value(parse(R"({"version":3,"edges":[{"to":"b","from":"a"}],
      "nodes":[{"title":"A","id":"a","summary":null},{"id":"b","title":"B","summary":"why"}]})"));
  ASSERT_TRUE(t);
  EXPECT_EQ(core::dump_compact(t->to_value()).value(),
            R"({"nodes":[{"id":"a","title":"A"},{"id":"b","title":"B","summary":"why"}],)"
            R"("edges":[{"from":"a","to":"b"}],"version":3})");
  EXPECT_EQ(PlanTree::from_value(t->to_value()), t);
}

TEST(PlanTreeValidation, ProblemsInOrder) {
  struct Case {
    PlanTree tree;
    std::vector<std::string> want;
  };
  // Declaration order decides how a cycle is spelled. The same three edges give b, c, b when a is
  // declared first, because the search enters through a, but c, b, c when c is declared first and
  // becomes the root. A loop on the undeclared u gives no cycle message, since the search has no
  // declared node to start from; its edge problems are still reported, one for each endpoint.
  const Case cases[] = {
      {tree_of({}), {}},
      {tree_of({"a", "b"}, {{"a", "b"}}), {}},
      {tree_of({"a", "a"}, {{"a", "b"}}),
       {"duplicate node id `a`", "edge `a --> b` references `b`, which is not a declared node"}},
      {tree_of({"x"}, {{"x", "x"}}),
       {"`x` cannot be its own prerequisite (self-loop)",
        "the map has a cycle (x --> x) — prerequisites must form a DAG"}},
      {tree_of({}, {{"p", "q"}}),
       {"edge `p --> q` references `p`, which is not a declared node",
        "edge `p --> q` references `q`, which is not a declared node"}},
      {tree_of({}, {{"u", "u"}}),
       {"`u` cannot be its own prerequisite (self-loop)", "edge `u --> u` references `u`, which is not a declared node",
        "edge `u --> u` references `u`, which is not a declared node"}},
      {tree_of({"a", "b", "c"}, {{"a", "b"}, {"b", "c"}, {"c", "b"}}),
       {"the map has a cycle (b --> c --> b) — prerequisites must form a DAG"}},
      {tree_of({"c", "a", "b"}, {{"a", "b"}, {"b", "c"}, {"c", "b"}}),
       {"the map has a cycle (c --> b --> c) — prerequisites must form a DAG"}},
      {tree_of({"a", "b", "c"}, {{"a", "b"}, {"b", "c"}, {"c", "a"}}),
       {"the map has a cycle (a --> b --> c --> a) — prerequisites must form a DAG"}},
      // Two disjoint cycles: only the first met is reported.
      {tree_of({"a", "b", "c", "d"}, {{"c", "d"}, {"d", "c"}, {"a", "b"}, {"b", "a"}}),
       {"the map has a cycle (a --> b --> a) — prerequisites must form a DAG"}},
      // A diamond is no cycle: a node reached twice is done, not on the path.
      {tree_of({"a", "b", "c", "d"}, {{"a", "b"}, {"a", "c"}, {"b", "d"}, {"c", "d"}}), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_tree(c.tree), c.want);
}

// A search that recursed once per node would go 200000 calls deep from n0. The first check walks
// the whole chain without finding a cycle; the added edge from the last node back to n0 then puts
// all 200000 nodes on the cycle, and the repeated n0 makes 200001 entries.
TEST(PlanTreeValidation, LongChainNeedsNoDeepStack) {
  PlanTree t;
  for (int i = 0; i < 200000; ++i) {
    t.nodes.push_back(PlanNode{"n" + std::to_string(i), "", std::nullopt});
    if (i > 0) t.edges.push_back(PlanEdge{"n" + std::to_string(i - 1), "n" + std::to_string(i)});
  }
  EXPECT_FALSE(find_cycle(t));
  t.edges.push_back(PlanEdge{"n199999", "n0"});
  auto cycle = find_cycle(t);
  ASSERT_TRUE(cycle);
  EXPECT_EQ(cycle->size(), 200001u);
}

// Replies with tagged calls: each item is (tool, nodeId JSON, reply extra keys).
std::string transcript(std::initializer_list<std::tuple<const char*, const char*, const char*>> calls) {
  // The node argument is pasted in as raw JSON, so a case can pass a number as well as quoted
  // text. The extra text lands after the content array and must bring its own leading comma.
  // Replies are numbered from 0, giving ids m0 and c0 for the first.
  std::string out = "[";
  int n = 0;
  for (const auto& [tool, node, extra] : calls) {
    if (n > 0) out += ",";
    std::string id = std::to_string(n++);
    out += R"({"role":"assistant","id":"m)" + id + R"(","content":[{"type":"toolCall","id":"c)" + id +
           R"(","name":")" + tool + R"(","arguments":{"nodeId":)" + node + "}}]" + extra + "}";
  }
  return out + "]";
}

TEST(PlanStatuses, DerivedFromTaggedChecks) {
  const PlanTree tree = tree_of({"a", "b", "c"});
  struct Case {
    std::string messages;
    std::vector<std::string> visited;
    std::optional<std::string> current;
  };
  // In the second case the tags a, a, b, a collapse to a, b, a, so a is current and also visited.
  // In the cases with "gone", dropping the unknown tag from a, b, gone leaves b current. From a,
  // gone, a it leaves two neighbouring a tags, so a is visited as well as current, which a plain
  // run of a would not give.
  const Case cases[] = {
      {"[]", {}, std::nullopt},
      {transcript({{"quiz", R"("a")", ""}, {"explain", R"("a")", ""}, {"open_response", R"("b")", ""},
                   {"quiz", R"("a")", ""}}),
       {"a", "b"},
       "a"},
      // Failed replies and other tools do not count.
      {transcript({{"quiz", R"("a")", ""}, {"quiz", R"("b")", R"(,"stopReason":"aborted")"},
                   {"explain", R"("c")", R"(,"errorMessage":"boom")"}, {"recall", R"("c")", ""},
                   {"probe", R"("c")", ""}}),
       {},
       "a"},
      {transcript({{"quiz", R"("a")", R"(,"stopReason":"stop")"}, {"quiz", R"("b")", R"(,"stopReason":"error")"}}),
       {},
       "a"},
      // A tag of a node outside the tree is dropped after the runs collapse.
      {transcript({{"quiz", R"("a")", ""}, {"quiz", R"("b")", ""}, {"quiz", R"("gone")", ""}}), {"a"}, "b"},
      {transcript({{"quiz", R"("a")", ""}, {"quiz", R"("gone")", ""}, {"quiz", R"("a")", ""}}), {"a"}, "a"},
      // Empty, non-text and case-changed tags are not tags.
      {transcript({{"quiz", R"("b")", ""}, {"quiz", R"("")", ""}, {"quiz", "3", ""}, {"quiz", R"("A")", ""}}),
       {},
       "b"},
      // Tags are used as written, not trimmed.
      {transcript({{"quiz", R"("a")", ""}, {"quiz", R"(" b")", ""}}), {}, "a"},
  };
  for (const auto& c : cases) {
    auto s = derive_statuses(store::testing::record(c.messages), tree);
    EXPECT_EQ(s.visited, c.visited) << c.messages;
    EXPECT_EQ(s.current, c.current) << c.messages;
  }
}

TEST(PlanStatuses, CurrentWinsOverVisited) {
  // Node a is deliberately in both places; c is in neither and falls through to upcoming.
  DerivedStatuses s{{"a", "b"}, "a"};
  EXPECT_EQ(s.status_of("a"), PlanNodeStatus::Current);
  EXPECT_EQ(s.status_of("b"), PlanNodeStatus::Visited);
  EXPECT_EQ(s.status_of("c"), PlanNodeStatus::Upcoming);
  EXPECT_EQ(status_name(PlanNodeStatus::Upcoming), "upcoming");
}

}  // namespace
}  // namespace veltrani::agents
