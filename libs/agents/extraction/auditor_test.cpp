/*
 * Checks the auditor's text and verdict contract without running a model: the parsing of submitted
 * links, the view of submitted propositions, the map tools' outputs, and the schemas and prompt
 * the model reads. The parsing and formatting tests call free functions on literal values. The
 * tool tests first use a hand-filled source, which isolates formatting and error text, and then
 * the store-backed map, where glob matching happens. Where strings are compared whole, a change of
 * wording in the auditor code has to be made here too.
 */
#include "agents/extraction/auditor.h"

#include <gtest/gtest.h>

#include "agents/extraction/testing/test_support.h"

namespace veltrani::agents::extraction {
namespace {

using core::Json;

// Uses EXPECT because the ASSERT macros return without a value and can't stand in a function that
// returns one; after bad text the test goes on with a default Json.
Json parse(std::string_view text) {
  auto j = core::parse_json(text);
  EXPECT_TRUE(j) << text;
  return j ? *j : Json();
}

std::string text_of(const tools::ToolOutcome& outcome) {
  const auto* text = std::get_if<tools::ToolContent::Text>(&outcome.content.value);
  return text ? text->text : std::string("<not text>");
}

// Acceptance is all or nothing: one bad entry turns the whole list into an error, and the good
// entries beside it are not returned. Problems are collected over the full list and numbered from
// 1 by position. A numeric id and an entry that is no object both read as the empty id.
TEST(ParseLinksTest, Verdicts) {
  const std::set<std::string> submitted{"p1", "p2", "p3"};
  struct Case {
    std::string name;
    std::string args;
    std::vector<std::string> problems;  // empty: accepted
    std::map<std::string, std::string> links;
    std::set<std::string> cross;
  };
  const std::string required = "the `links` field is required (empty array when everything creates)";
  // A `links` value of the wrong type gets the same message as a missing one. The string "[]" is
  // refused because parse_links does no repair itself; in a batch the arguments are healed first.
  // In the last case p1 comes twice: prop_b replaces prop_a, yet the cross mark from the first
  // entry stays. Only the JSON value true sets the mark, so "true" on p2 and 1 on p3 leave it off.
  const Case cases[] = {
      {"absent", "{}", {required}, {}, {}},
      {"null", R"({"links":null})", {required}, {}, {}},
      {"an object", R"({"links":{"p1":"prop_a"}})", {required}, {}, {}},
      {"a string", R"({"links":"[]"})", {required}, {}, {}},
      {"not an object at all", "[]", {required}, {}, {}},
      {"empty: everything creates", R"({"links":[]})", {}, {}, {}},
      {"a numeric id", R"({"links":[{"id":1,"linkTo":"prop_a"}]})",
       {"link 1: `` is not one of the submitted proposition ids"}, {}, {}},
      {"one good, one unknown, one without target",
       R"({"links":[{"id":"p1","linkTo":"prop_a"},{"id":"p7","linkTo":"prop_b"},{"id":"p2","linkTo":" "}]})",
       {"link 2: `p7` is not one of the submitted proposition ids", "link 3: linkTo must name an existing node id"},
       {}, {}},
      {"a bad entry among good ones", R"({"links":[{"id":"p1","linkTo":"prop_a"}, 5]})",
       {"link 2: `` is not one of the submitted proposition ids"}, {}, {}},
      {"case matters", R"({"links":[{"id":"P1","linkTo":"prop_a"}]})",
       {"link 1: `P1` is not one of the submitted proposition ids"}, {}, {}},
      {"trimmed, later target wins, cross mark sticks",
       R"({"links":[{"id":" p1 ","linkTo":" prop_a ","crossDiscipline":true},{"id":"p1","linkTo":"prop_b"},
                    {"id":"p2","linkTo":"prop_c","crossDiscipline":"true"},{"id":"p3","linkTo":"prop_d","crossDiscipline":1}]})",
       {}, {{"p1", "prop_b"}, {"p2", "prop_c"}, {"p3", "prop_d"}}, {"p1"}},
  };
  for (const auto& c : cases) {
    auto r = auditor::parse_links(parse(c.args), submitted);
    if (!c.problems.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.problems) << c.name;
      continue;
    }
    // The text after << is evaluated only when the assertion fails, which matters because error()
    // must not be called on a result that holds a value.
    ASSERT_TRUE(r) << c.name << ": " << r.error().front();
    EXPECT_EQ((std::map<std::string, std::string>(r->links.begin(), r->links.end())), c.links) << c.name;
    EXPECT_EQ((std::set<std::string>(r->cross_discipline.begin(), r->cross_discipline.end())), c.cross) << c.name;
  }
  auto none = auditor::parse_links(parse(R"({"links":[{"id":"p1","linkTo":"x"}]})"), {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), std::vector<std::string>{"link 1: `p1` is not one of the submitted proposition ids"});
}

// Only a count of 1 takes the singular. Each proposition brings its own leading newline, so an
// empty list ends right after the header line. A subject is shown by its label, biology as
// Biology, and one that is not known, such as alchemy, reads as `none`, like an absent one.
TEST(AuditorViewTest, HeaderPluralsSubjectsAndAliases) {
  const std::vector<store::Finding> findings = {
      {"p1", "Osmosis", "Water crosses membranes.", {"osmotic flow", "water diffusion"}, "m1"},
      {"p2", "Tonicity", "Tonicity drives water.", {}, std::nullopt},
  };
  EXPECT_EQ(auditor::auditor_view(findings, 1, std::string("biology")),
            "The graph currently holds 1 node.\n\nSubmitted propositions (subject: Biology):\n"
            "\np1 \u2014 Osmosis: Water crosses membranes. (aliases: osmotic flow; water diffusion)"
            "\np2 \u2014 Tonicity: Tonicity drives water.");
  EXPECT_EQ(auditor::auditor_view({}, 0, std::nullopt),
            "The graph currently holds 0 nodes.\n\nSubmitted propositions (subject: none):\n");
  EXPECT_TRUE(auditor::auditor_view({}, 2, std::string("alchemy")).starts_with(
      "The graph currently holds 2 nodes.\n\nSubmitted propositions (subject: none):\n"));
}

// The birth chat is left out when absent, while the subject is written in both cases. The list
// {"x"} in the second row leaves no trace in the line.
TEST(AuditorViewTest, RowLines) {
  EXPECT_EQ(auditor::row_line({"prop_a", "Osmosis", "Water crosses.", {}, std::nullopt, std::nullopt}),
            "prop_a \u2014 Osmosis: Water crosses. [subject: none]");
  EXPECT_EQ(auditor::row_line({"prop_a", "Osmosis", "Water crosses.", {"x"}, "chat_1", "biology"}),
            "prop_a \u2014 Osmosis: Water crosses. [born in chat_1] [subject: Biology]");
}

// A map source that answers from fixed lists or fails every read.
class FixedSource final : public GraphMapSource {
 public:
  std::optional<std::string> failure;
  std::vector<SessionSummary> summaries;
  std::vector<PropositionRow> rows;
  // The lookup arguments as received, in call order; sessions() takes none and adds nothing.
  // Mutable because the interface's reads are const.
  mutable std::vector<std::string> asked;

  std::expected<std::vector<SessionSummary>, std::string> sessions() const override {
    if (failure) return std::unexpected(*failure);
    return summaries;
  }
  // Three outcomes stay apart: an error for a failed read, an empty optional for a session that
  // does not exist, and a list for one that does. The id is compared exactly, so a tool that
  // passed on padding would get the empty optional.
  std::expected<std::optional<std::vector<PropositionRow>>, std::string> propositions(
      std::string_view session) const override {
    asked.emplace_back(session);
    if (failure) return std::unexpected(*failure);
    if (session != "chat_1") return std::optional<std::vector<PropositionRow>>();
    return std::optional(rows);
  }
  std::expected<std::vector<PropositionRow>, std::string> find(std::string_view pattern) const override {
    asked.emplace_back(pattern);
    if (failure) return std::unexpected(*failure);
    if (pattern == "nothing") return std::vector<PropositionRow>{};
    return rows;
  }
};

TEST(AuditorToolsTest, Outputs) {
  auto source = std::make_shared<FixedSource>();
  source->summaries = {{"chat_1", "Cells", std::nullopt, std::nullopt, "chat", 1},
                       {"src_00112233aabbccdd", "notes.md", std::nullopt, std::nullopt, "file", 2}};
  source->rows = {{"prop_a", "Osmosis", "Water crosses.", {}, "chat_1", "biology"},
                  {"prop_b", "Diffusion", "Particles spread.", {}, std::nullopt, std::nullopt}};
  AuditorFindTool find(source);
  AuditorSessionsTool sessions(source);
  AuditorPropositionsTool props(source);
  const std::string two_rows =
      "prop_a \u2014 Osmosis: Water crosses. [born in chat_1] [subject: Biology]\n"
      "prop_b \u2014 Diffusion: Particles spread. [subject: none]";
  struct Case {
    std::string name;
    tools::ToolOutcome outcome;
    std::string text;
    bool error;
  };
  // The tools run while this array is built, so the outcomes reflect the source as filled above
  // and the loop only compares. An unknown session gives a hint with is_error false, and the hint
  // quotes the trimmed id.
  const Case cases[] = {
      {"find", find.run(parse(R"({"pattern":"osm*"})")), two_rows, false},
      {"find without hits", find.run(parse(R"({"pattern":"nothing"})")), "no matches", false},
      {"sessions", sessions.run(parse("{}")),
       "Cells \u2014 chat, 1 proposition (id: chat_1)\nnotes.md \u2014 file, 2 propositions (id: src_00112233aabbccdd)",
       false},
      {"propositions of a padded id", props.run(parse(R"({"session":"  chat_1 "})")), two_rows, false},
      {"unknown session is a hint", props.run(parse(R"({"session":" chat_9 "})")),
       "No session `chat_9` \u2014 call list_sessions for the current ids.", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_of(c.outcome), c.text) << c.name;
    EXPECT_EQ(c.outcome.is_error, c.error) << c.name;
  }
  // Drops what the table above has logged. A pattern that is missing or of the wrong type reaches
  // the source as an empty string instead of being refused.
  source->asked.clear();
  (void)find.run(parse(R"({"pattern":7})"));
  (void)find.run(parse("{}"));
  (void)find.run(parse(R"({"pattern":" [ "})"));
  EXPECT_EQ(source->asked, (std::vector<std::string>{"", "", " [ "})) << "a pattern is passed on untrimmed";

  // The tools share this source, so changes made to it now show in their next runs.
  source->summaries.clear();
  EXPECT_EQ(text_of(sessions.run(parse("{}"))), "the graph is empty");
  source->failure = "I/O error at /x/nodes.jsonl: boom";
  for (tools::ToolOutcome outcome : {find.run(parse(R"({"pattern":"a"})")), sessions.run(parse("{}")),
                                     props.run(parse(R"({"session":"chat_1"})"))}) {
    EXPECT_EQ(text_of(outcome), "Could not read the graph: I/O error at /x/nodes.jsonl: boom");
    EXPECT_TRUE(outcome.is_error);
  }
}

class AuditorStoreTest : public testing::PipelineFixture {};

// The tools over the real map: glob patterns that are no pattern syntax of
// anything but the glob itself.
TEST_F(AuditorStoreTest, FindPatternsOverTheRealMap) {
  ASSERT_TRUE(graph->append_node_lines(std::vector<store::NodeLine>{
      testing::node_line("prop_a", "Osmosis [water]", "Water crosses membranes.", "chat_1", "biology"),
      testing::node_line("prop_b", "Diffusion", "Particles spread out?", "chat_2")}));
  AuditorFindTool find(map_source);
  struct Case {
    std::string pattern;
    std::string text;
  } cases[] = {
      {"*", "prop_a \u2014 Osmosis [water]: Water crosses membranes. [born in chat_1] [subject: Biology]\n"
            "prop_b \u2014 Diffusion: Particles spread out? [born in chat_2] [subject: none]"},
      {"?", "prop_a \u2014 Osmosis [water]: Water crosses membranes. [born in chat_1] [subject: Biology]\n"
            "prop_b \u2014 Diffusion: Particles spread out? [born in chat_2] [subject: none]"},
      {"[", "prop_a \u2014 Osmosis [water]: Water crosses membranes. [born in chat_1] [subject: Biology]"},
      {"DIFFUS", "prop_b \u2014 Diffusion: Particles spread out? [born in chat_2] [subject: none]"},
      {"osmosis*", "prop_a \u2014 Osmosis [water]: Water crosses membranes. [born in chat_1] [subject: Biology]"},
      {"gravity", "no matches"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_of(find.run(Json{{"pattern", c.pattern}})), c.text) << c.pattern;
  }
}

TEST(AuditorSubmitTest, SchemaAndDefinition) {
  const auto def = auditor::submit_def();
  EXPECT_EQ(def.name, "submit");
  EXPECT_EQ(def.description,
            "Deliver your identity verdicts in ONE call. `links` lists every proposition that IS an existing node (id "
            "\u2192 linkTo); everything absent creates. Required even when empty.");
  // The comparison is on the serialized text, so it also fixes the order of the keys and which
  // fields are required; crossDiscipline is not among them.
  EXPECT_EQ(core::dump_compact(def.input_schema).value(),
            R"({"type":"object","properties":{"links":{"type":"array","items":{"type":"object","properties":{"id":{"type":"string","description":"A findings proposition id (p1, p2, …)."},"linkTo":{"type":"string","description":"The EXISTING graph node id it is the same claim as."},"crossDiscipline":{"type":"boolean","description":"true ONLY when linkTo is a node of a different subject and both state the same discipline-neutral claim."}},"required":["id","linkTo"]}}},"required":["links"]})");
  // Built over a null source: describing a tool's input must not touch the map.
  AuditorFindTool find(nullptr);
  AuditorSessionsTool sessions(nullptr);
  AuditorPropositionsTool props(nullptr);
  EXPECT_EQ(core::dump_compact(find.input_schema()).value(),
            R"({"type":"object","properties":{"pattern":{"type":"string"}},"required":["pattern"]})");
  EXPECT_EQ(core::dump_compact(sessions.input_schema()).value(), R"({"type":"object","properties":{},"required":[]})");
  EXPECT_EQ(core::dump_compact(props.input_schema()).value(),
            R"({"type":"object","properties":{"session":{"type":"string"}},"required":["session"]})");
  const std::string_view prompt = auditor::audit_prompt();
  EXPECT_TRUE(prompt.starts_with("# Audit\n\nYou decide IDENTITY, nothing else:"));
  EXPECT_TRUE(prompt.ends_with("\n\nThe `links` field is required even when empty (empty means: every proposition "
                               "creates)."));
}

}  // namespace
}  // namespace veltrani::agents::extraction
