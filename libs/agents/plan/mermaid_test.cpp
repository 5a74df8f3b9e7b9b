/*
 * Runs plan texts through the parser and compares the whole result: nodes, edges and version for
 * accepted plans, the exact list of messages for refused ones. Small helpers build the expected
 * messages from a line number and an id, and nodes_of and edges_of flatten a tree into short
 * strings so that the tables stay readable. The header, slug and endpoint readers are then tested
 * directly, without a plan around them.
 */
#include "agents/plan/mermaid.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace veltrani::agents {
namespace {

// A second copy of the parser's text, which is local to its own source file; a change of wording
// there has to be made here and in the helpers below as well.
const std::string kHint =
    "accepted forms are a node line (`id`, `id[Title]`, `id(Title)` or `id(\"Title\")`) or an edge line "
    "(`from --> to`, chains allowed; `==>` and `-.->` also work)";

std::string header_error(int line) {
  return fmt::format(
      "line {}: the first line must be a `graph` or `flowchart` header with a direction (TD, TB, LR, RL or BT), "
      "e.g. `graph TD`",
      line);
}
std::string bad_id(int line, std::string_view id) {
  return fmt::format(
      "line {}: `{}` is not a valid node id — ids are permanent lowercase slugs: lowercase letters and digits joined "
      "by hyphens or underscores (e.g. `chain-rule`, `le-chatelier`)",
      line, id);
}
std::string missing_endpoint(int line) {
  return fmt::format("line {}: an edge is missing one of its endpoints; {}", line, kHint);
}
std::string bad_title(int line, std::string_view id) {
  return fmt::format("line {}: could not read the title of `{}`; {}", line, id, kHint);
}
std::string unsupported(int line) {
  return fmt::format("line {}: subgraphs, styles and classes are not part of the plan dialect; {}", line, kHint);
}
// The id is printed on both sides of the arrow, as both ends are the same node.
std::string self_loop(int line, std::string_view id) {
  return fmt::format("line {}: `{} --> {}` is a self-loop — a node cannot be its own prerequisite", line, id, id);
}
const std::string kEmpty = "the plan is empty — declare at least one node";

// Nodes as "id" or "id=Title", edges as "a>b".
struct Accepted {
  const char* text;
  std::vector<std::string> nodes;
  std::vector<std::string> edges;
};

// A title equal to the id is left out, so "a" stands for a node that was given no title, and order
// of first mention is checked along with the content.
std::vector<std::string> nodes_of(const PlanTree& t) {
  std::vector<std::string> out;
  for (const auto& n : t.nodes) out.push_back(n.title == n.id ? n.id : n.id + "=" + n.title);
  return out;
}
std::vector<std::string> edges_of(const PlanTree& t) {
  std::vector<std::string> out;
  for (const auto& e : t.edges) out.push_back(e.from + ">" + e.to);
  return out;
}

TEST(MermaidPlan, AcceptedBlocks) {
  // Repeated edges appear once, and the first title given wins. `a[]` and `b("")` come out as bare
  // ids because an empty title stays unset, while c keeps the blanks inside its quotes.
  const Accepted cases[] = {
      {"graph TD\na --> b --> c", {"a", "b", "c"}, {"a>b", "b>c"}},
      {"graph lr\na ==> b", {"a", "b"}, {"a>b"}},
      {"flowchart BT\na -.-> b", {"a", "b"}, {"a>b"}},
      {"graph TD\na --> b\na --> b\nb", {"a", "b"}, {"a>b"}},
      {"graph TD\na --> b[Second topic]\nb[Other]", {"a", "b=Second topic"}, {"a>b"}},
      {"graph TD\nb\nb(\"Second topic\")", {"b=Second topic"}, {}},
      {"graph TD\na[]\nb(\"\")\nc[  \"  spaced \" ]", {"a", "b", "c=  spaced "}, {}},
      {"graph TD\r\n  %% a comment\r\n\r\n  le_chatelier-2[Équilibre] --> x1\r\n", {"le_chatelier-2=Équilibre", "x1"},
       {"le_chatelier-2>x1"}},
      // Later headers are ignored; a slug that merely starts like a keyword is fine after the arrow.
      {"graph TD\nx --> endocrine\nflowchart LR", {"x", "endocrine"}, {"x>endocrine"}},
      {"graph TD\na[Rates (per second)] --> b(Title [with brackets])", {"a=Rates (per second)", "b=Title [with brackets]"},
       {"a>b"}},
      // An edge back to an earlier node that is no cycle.
      {"graph TD\na --> b\na --> c\nb --> c", {"a", "b", "c"}, {"a>b", "a>c", "b>c"}},
  };
  for (const auto& c : cases) {
    // The parser does not interpret the version; 4 just has to come out again below.
    auto tree = parse_plan(c.text, 4);
    // Stops the test on a refused plan, because the checks below read the tree. The joined errors
    // are evaluated only on failure, when error() may be called.
    ASSERT_TRUE(tree) << c.text << "\n" << fmt::format("{}", fmt::join(tree.error(), "\n"));
    EXPECT_EQ(nodes_of(*tree), c.nodes) << c.text;
    EXPECT_EQ(edges_of(*tree), c.edges) << c.text;
    EXPECT_EQ(tree->version, 4u);
    // The dialect has no way to write a summary, so the parser leaves it unset.
    for (const auto& n : tree->nodes) EXPECT_FALSE(n.summary);
  }
}

// The lists are compared as a whole, so order and number of messages matter as much as their
// wording.
TEST(MermaidPlan, RefusedBlocksListEveryProblem) {
  struct Refused {
    const char* text;
    // An empty list means that the plan must be accepted.
    std::vector<std::string> errors;
  };
  // One line can give several messages: `graph TD;` fails as a header and then again as a node id.
  // The opposite holds for `a ---> b`, where the arrow is found one character late and only the
  // leftover "a -" is refused. The cases with a cycle show that the structural check still runs,
  // and that its message follows those of the lines.
  const Refused cases[] = {
      {"", {kEmpty}},
      {"\n  \n%% only a comment\n", {kEmpty}},
      {"graph TD", {kEmpty}},
      {"a --> b\nc", {header_error(1)}},
      {"\n\n  a --> b", {header_error(3)}},
      {"graph TD;\na", {header_error(1), bad_id(1, "graph TD;")}},
      {"graph\na", {header_error(1)}},  // the bare word becomes a node named graph
      {"graph TD\na -->\n--> b", {missing_endpoint(2), missing_endpoint(3)}},
      {"graph TD\na --> a", {self_loop(2, "a")}},
      {"graph TD\na --> b\nb --> a", {"the map has a cycle (a --> b --> a) — prerequisites must form a DAG"}},
      {"graph TD\na ---> b", {bad_id(2, "a -")}},
      {"graph TD\na --- b", {bad_id(2, "a --- b")}},
      {"graph TD\nChain-Rule\nchain--rule\n-x\nx_\n_x",
       {bad_id(2, "Chain-Rule"), bad_id(3, "chain--rule"), bad_id(4, "-x"), bad_id(5, "x_"), bad_id(6, "_x")}},
      {"graph TD\nnaïve\nx y", {bad_id(2, "naïve"), bad_id(3, "x y")}},
      {"graph TD\na[Title\na[T] extra\nb(T]", {bad_title(2, "a"), bad_title(3, "a"), bad_title(4, "b")}},
      {"graph TD\n[Title]", {bad_id(2, "")}},
      {"graph TD\nendocrine --> x\nSubgraph one\nstyle a fill:#f9f\nclassDef x\nclass a x\nlinkStyle 0\nclick a\nstyles",
       {unsupported(2), unsupported(3), unsupported(4), unsupported(5), unsupported(6), unsupported(7),
        unsupported(8), unsupported(9)}},
      {"graph TD\nclassroom", {}},                   // "class" without its space starts a slug
      {"graph TD\nclic\u212A a", {unsupported(2)}},  // the Kelvin sign lower-cases to k
      {"graph TD\na --> b %% note", {bad_id(2, "b %% note")}},
      // Per line: header, endpoints left to right, then self-loops; the tree's cycle last.
      {"Q --> a --> a --> Z\nb --> c\nc --> b",
       {header_error(1), bad_id(1, "Q"), bad_id(1, "Z"), self_loop(1, "a"),
        "the map has a cycle (b --> c --> b) — prerequisites must form a DAG"}},
      {"graph TD\na --> \nx[", {missing_endpoint(2), bad_title(3, "x")}},
  };
  for (const auto& c : cases) {
    auto tree = parse_plan(c.text, 1);
    if (c.errors.empty()) {
      EXPECT_TRUE(tree) << c.text;
      // Goes on to the next case, as an accepted plan has no error() to compare.
      continue;
    }
    // Must stop here if the plan was accepted, since error() is valid only on a refused one.
    ASSERT_FALSE(tree) << c.text;
    EXPECT_EQ(tree.error(), c.errors) << c.text;
  }
}

TEST(MermaidPlan, BareGraphWordBecomesANode) {
  auto tree = parse_plan("graph\nflowchart\n", 1);
  ASSERT_FALSE(tree);
  EXPECT_EQ(tree.error(), std::vector<std::string>{header_error(1)});
  // Headers after the first statement are skipped, so a valid block with a
  // stray bare word reads it as a node.
  auto ok = parse_plan("graph TD\ngraph", 1);
  ASSERT_TRUE(ok);
  EXPECT_EQ(nodes_of(*ok), std::vector<std::string>{"graph"});
}

TEST(MermaidPlan, Headers) {
  // The extra blanks of `graph   TD  ` are accepted because only the words are counted, while
  // `graph TD;` fails since the semicolon stays part of the second word.
  const std::pair<const char*, bool> cases[] = {
      {"graph TD", true},      {"graph lr", true},     {"flowchart BT", true}, {"FLOWCHART rl", true},
      {"graph\tTB", true},     {"graph   TD  ", true}, {"graph TD;", false},   {"graph", false},
      {"graph TD LR", false},  {"chart TD", false},    {"graph XY", false},    {"", false},
      {"graph\u00a0TD", true},  // no-break space is white space
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(is_header(line), want) << line;
}

TEST(MermaidPlan, Slugs) {
  // A digit may start an id or be all of it.
  for (const char* s : {"a", "chain-rule", "le_chatelier-2", "x1", "9"}) EXPECT_TRUE(is_slug(s)) << s;
  // `a-_b` fails like `a--b`: two separators may not meet, even when they differ. `ä` fails
  // because its bytes lie outside a-z.
  for (const char* s : {"", "-a", "a-", "a--b", "a-_b", "A", "a b", "ä", "a.b"}) EXPECT_FALSE(is_slug(s)) << s;
}

TEST(MermaidPlan, EndpointReading) {
  // Shared by all the calls below, so it also shows that messages are appended and earlier ones
  // kept.
  std::vector<std::string> errors;
  EXPECT_EQ(parse_endpoint("  b(\"Second topic\")  ", 7, errors), (PlanEndpoint{"b", "Second topic"}));
  // Blanks are dropped both between id and bracket and inside the brackets.
  EXPECT_EQ(parse_endpoint("a  [ T ]", 7, errors), (PlanEndpoint{"a", "T"}));
  // A single quote mark is no pair, so it is kept as the title.
  EXPECT_EQ(parse_endpoint("a(\")", 7, errors), (PlanEndpoint{"a", "\""}));
  // Has to come before the failing calls: reading a valid endpoint must add no message.
  EXPECT_TRUE(errors.empty());
  // The brackets must match in kind; the id is fine, so the message names `a` and speaks of its
  // title.
  EXPECT_FALSE(parse_endpoint("a[T)", 7, errors));
  EXPECT_FALSE(parse_endpoint("   ", 8, errors));
  // Each message carries the line number passed in, 7 and then 8, in the order of the calls.
  EXPECT_EQ(errors, (std::vector<std::string>{bad_title(7, "a"), missing_endpoint(8)}));
}

}  // namespace
}  // namespace veltrani::agents
