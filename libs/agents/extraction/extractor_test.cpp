/*
 * Pins the extractor's contract at the level of exact text: how submitted JSON becomes
 * propositions and chains or a list of problems, how relations, topics and attributions are
 * normalised, and what the prompt, the submit schema and the source digest say. Most tests run a
 * table of literals through one free function, so a new rule usually means a new row. The optional
 * passage set runs through several of them: a set means text with message anchors, while no set
 * means notes without any. The digest tests alone work on a graph store, which they fill before
 * asking the pipeline about a source.
 */
#include "agents/extraction/extractor.h"

#include <gtest/gtest.h>

#include "agents/extraction/testing/test_support.h"

namespace veltrani::agents::extraction {
namespace {

using core::Json;

// A parse failure is recorded without stopping the test. The default value returned then keeps the
// caller from dereferencing an empty result.
Json parse(std::string_view text) {
  auto j = core::parse_json(text);
  EXPECT_TRUE(j) << text;
  return j ? *j : Json();
}

// Schemas are compared through this text form, so key order and every character of a description
// count. A dump that fails throws at value() and ends the test.
std::string compact(const Json& j) { return core::dump_compact(j).value(); }

// Each row expects the complete list of problems in order, so validation has to gather them all in
// one pass instead of stopping at the first. Missing fields come first, then propositions, then
// chains.
TEST(ValidateSubmitTest, ProblemTexts) {
  struct Case {
    std::string name;
    std::string args;
    // An empty optional switches anchoring off. An empty set does not: it leaves no id that a
    // proposition could match, so each one is refused.
    PassageIds passages;
    std::vector<std::string> problems;
  };
  const PassageIds m1 = std::set<std::string>{"m1"};
  const std::string p1 = R"({"id":"p1","name":"Osmosis","statement":"Water crosses membranes.","messageId":"m1"})";
  const std::string p2 = R"({"id":"p2","name":"Tonicity","statement":"Tonicity drives water.","messageId":"m1"})";
  // Positions in the messages count from 1 over the raw array. In the row with 7, p1 and a bare
  // p3, the valid p1 sits at 2 and the problems name 1 and 3. A chain without premises or without
  // a conclusion gets that one problem alone: premise `a` and conclusion `c` are unknown ids in
  // those rows, yet are not reported. With both ends present the checks add up, in the order
  // unknown id, circular conclusion, bad relation.
  const Case cases[] = {
      {"not an object", "[]", std::nullopt,
       {"the `propositions` field is required (empty array when none)",
        "the `chains` field is required (empty array when none)"}},
      {"whole object as a string", R"("{\"propositions\":[],\"chains\":[]}")", std::nullopt,
       {"the `propositions` field is required (empty array when none)",
        "the `chains` field is required (empty array when none)"}},
      {"chains missing, propositions still checked", R"({"propositions":[{"id":"p1","name":" ","statement":"s"}]})",
       std::nullopt,
       {"the `chains` field is required (empty array when none)", "proposition 1 needs id, name and statement"}},
      {"wrong types", R"({"propositions":{"p1":1},"chains":"none"})", std::nullopt,
       {"the `propositions` field is required (empty array when none)",
        "the `chains` field is required (empty array when none)"}},
      {"positions count every element", R"({"propositions":[7, )" + p1 + R"(, {"id":"p3"}],"chains":[]})", m1,
       {"proposition 1 needs id, name and statement", "proposition 3 needs id, name and statement"}},
      {"anchor outside the stretch",
       R"({"propositions":[{"id":" p1 ","name":"n","statement":"s","messageId":"m9"}],"chains":[]})", m1,
       {"proposition `p1` must anchor to a passage of THIS stretch \u2014 copy the exact id from one of its TEACHER "
        "[message-id] labels"}},
      {"empty passage set rejects every proposition", R"({"propositions":[)" + p1 + R"(],"chains":[]})",
       std::set<std::string>{},
       {"proposition `p1` must anchor to a passage of THIS stretch \u2014 copy the exact id from one of its TEACHER "
        "[message-id] labels"}},
      {"repeated id", R"({"propositions":[)" + p1 + "," + p1 + R"(],"chains":[]})", m1,
       {"proposition 2 repeats the id `p1` \u2014 give each proposition its own id"}},
      {"no premises, no conclusion", R"({"propositions":[],"chains":[{"premises":[],"conclusion":""}]})",
       std::nullopt, {"chain 1 has no premises \u2014 a bare idea rides the proposition list alone"}},
      {"no conclusion", R"({"propositions":[],"chains":[{"premises":["a"],"conclusion":" "}]})", std::nullopt,
       {"chain 1 has no conclusion"}},
      {"blank premises are dropped", R"({"propositions":[],"chains":[{"premises":[" ", 3],"conclusion":"c"}]})",
       std::nullopt, {"chain 1 has no premises \u2014 a bare idea rides the proposition list alone"}},
      {"unknown ids, circular and a bad relation together",
       R"({"propositions":[)" + p1 + R"(],"chains":[{"premises":["p1","p9"],"conclusion":"p1","relation":"implies"}]})",
       m1,
       {"chain 1 references `p9`, which is neither a proposition of this submission nor an existing graph id from "
        "the digest",
        "chain 1 lists its conclusion `p1` among its own premises",
        "chain 1 has relation implies \u2014 use entails, supports, contradicts or respondsTo (or omit it for "
        "entails)"}},
      {"a rejected proposition's id is unknown to chains",
       R"({"propositions":[)" + p1 + R"(,{"id":"p2","name":"","statement":"s"}],"chains":[{"premises":["p2"],"conclusion":"p1"}]})",
       m1,
       {"proposition 2 needs id, name and statement",
        "chain 1 references `p2`, which is neither a proposition of this submission nor an existing graph id from "
        "the digest"}},
      {"relation of another type", R"({"propositions":[)" + p1 + "," + p2 +
                                       R"(],"chains":[{"premises":["p1"],"conclusion":"p2","relation":123}]})",
       m1,
       {"chain 1 has relation 123 \u2014 use entails, supports, contradicts or respondsTo (or omit it for entails)"}},
  };
  for (const auto& c : cases) {
    // The known graph ids are empty here, so a chain can refer to nothing but propositions
    // accepted from the same submission. That is why the refused p2 counts as unknown.
    auto result = extractor::validate_submit(parse(c.args), c.passages, {});
    // The assertion has to end the test on an unexpected success, because error() may be read only
    // from a failed result.
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.problems) << c.name;
  }
}

// The success path also normalises. Ids, names and message ids are trimmed, while optional fields
// with an unusable value are emptied instead of being reported as problems.
TEST(ValidateSubmitTest, AcceptedFindingsAndChains) {
  const Json args = parse(R"json({
    "propositions": [
      {"id": " p1 ", "name": " Osmosis ", "statement": "Water crosses membranes.", "messageId": " m1 ",
       "aliases": [" osmotic flow", "", 4, "diffusion of water"]},
      {"id": "p2", "name": "Tonicity", "statement": "Tonicity drives water.", "messageId": "m2", "aliases": "x"}
    ],
    "chains": [
      {"premises": [" p1 ", "", "prop_old", "p1"], "conclusion": "p2", "relation": "RESPONDS_TO",
       "topic": "\u201cWater\u201d \u201cmovement\u201d in cells (today)", "attribution": "  ( Corvane   school )  "},
      {"premises": ["p2"], "conclusion": "prop_old", "topic": 5, "attribution": "[\"'\"]"}
    ]})json");
  // prop_old is passed in as an existing graph id, so it can serve as a premise of one chain and
  // as the conclusion of the other without being submitted again.
  auto result = extractor::validate_submit(args, std::set<std::string>{"m1", "m2"}, {"prop_old"});
  ASSERT_TRUE(result) << result.error().front();
  ASSERT_EQ(result->propositions.size(), 2u);
  const auto& first = result->propositions[0];
  EXPECT_EQ(first.id, "p1");
  EXPECT_EQ(first.name, "Osmosis");
  // Aliases are kept verbatim, including the leading space and the empty string. The number 4 is
  // dropped because it is not a string.
  EXPECT_EQ(first.aliases, (std::vector<std::string>{" osmotic flow", "", "diffusion of water"}));
  EXPECT_EQ(first.message_id, "m1");
  // An `aliases` value that is not an array, here the string "x", reads as no aliases and does not
  // fail the submission.
  EXPECT_TRUE(result->propositions[1].aliases.empty());
  ASSERT_EQ(result->chains.size(), 2u);
  const auto& chain = result->chains[0];
  // Premises are trimmed and blank ones dropped, but a repeated id stays: " p1 ", "", "prop_old",
  // "p1" becomes p1, prop_old, p1.
  EXPECT_EQ(chain.premises, (std::vector<std::string>{"p1", "prop_old", "p1"}));
  EXPECT_EQ(chain.relation, store::Relation::RespondsTo);
  // The topic loses its quotes and stops after three words. "Water movement in cells" has 23
  // characters, so the word limit makes the cut here.
  EXPECT_EQ(chain.topic, "Water movement in");
  EXPECT_EQ(chain.attribution, "Corvane school");
  EXPECT_EQ(result->chains[1].relation, store::Relation::Entails);
  // A topic that is not a string is dropped, unlike a relation of the wrong type, which is a
  // reported problem.
  EXPECT_FALSE(result->chains[1].topic);
  // The attribution consists of brackets and quotes alone, so cleaning leaves nothing, and an
  // empty result is stored as absent.
  EXPECT_FALSE(result->chains[1].attribution);

  // Without passages a message id is ignored.
  auto notes = extractor::validate_submit(
      parse(R"({"propositions":[{"id":"p1","name":"n","statement":"s","messageId":"m7"}],"chains":[]})"),
      std::nullopt, {});
  ASSERT_TRUE(notes);
  EXPECT_FALSE(notes->propositions[0].message_id);
  // Both fields are required but may be empty, so a submission without findings is valid.
  auto empty = extractor::validate_submit(parse(R"({"propositions":[],"chains":[]})"), std::nullopt, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->propositions.empty());
  EXPECT_TRUE(empty->chains.empty());
}

// Matching ignores case, underscores, hyphens and spaces wherever they stand, as CONTRA_DICTS
// shows. A tab is not among the ignored characters, so the spelling with a leading tab is refused.
TEST(ReadRelationTest, SpellingsAndRefusals) {
  struct Case {
    std::optional<std::string> json;  // none: absent
    std::optional<store::Relation> relation;
    // The text handed back on refusal: a string's own content, or the JSON form of any other
    // value. It is compared only in rows that expect no relation.
    std::string refused;
  };
  const Case cases[] = {
      {std::nullopt, store::Relation::Entails, ""},
      {"null", store::Relation::Entails, ""},
      {R"("Entails")", store::Relation::Entails, ""},
      {R"("supports")", store::Relation::Supports, ""},
      {R"("CONTRA_DICTS")", store::Relation::Contradicts, ""},
      {R"("responds-to")", store::Relation::RespondsTo, ""},
      {R"("RESPONDS_TO")", store::Relation::RespondsTo, ""},
      {R"("responds to")", store::Relation::RespondsTo, ""},
      {R"("respondsTo")", store::Relation::RespondsTo, ""},
      {R"("\trespondsTo")", std::nullopt, "\trespondsTo"},
      {R"("refutes")", std::nullopt, "refutes"},
      {"123", std::nullopt, "123"},
      {"true", std::nullopt, "true"},
      {R"(["entails"])", std::nullopt, R"(["entails"])"},
  };
  for (const auto& c : cases) {
    Json value = c.json ? parse(*c.json) : Json();
    // A null pointer stands for an absent field, while a JSON null arrives as a pointer to a null
    // value. Both mean entails, so the table needs a row for each.
    auto r = extractor::read_relation(c.json ? &value : nullptr);
    if (c.relation) {
      ASSERT_TRUE(r) << c.json.value_or("absent");
      EXPECT_EQ(*r, *c.relation) << c.json.value_or("absent");
    } else {
      // Dereferencing c.json is valid in this branch because the one row without JSON expects a
      // relation and takes the other branch.
      ASSERT_FALSE(r) << *c.json;
      EXPECT_EQ(r.error(), c.refused);
    }
  }
}

// A topic holds at most three words and 24 characters and starts with a capital. "Photosynthesis
// light" has 20 characters and "reactions" would make 30, so the third word is left out whole. A
// first word that is too long by itself is cut instead, here after the letter x, the 24th.
TEST(SanitizeTopicTest, Cleaning) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"\u201cCell\u201d \u201cwall\u201d structure and (function)", "Cell wall structure"},
      {"supply/demand", "Supply/demand"},
      {"\u2014", std::nullopt},
      {"", std::nullopt},
      {"abcdefghijklmnopqrstuvwxyzabcd next", "Abcdefghijklmnopqrstuvwx"},
      {"\u00dfig words", "SSig words"},
      {"stra\u00dfe", "Stra\u00dfe"},
      {"Reaction \U0001F9EA equilibrium!", "Reaction equilibrium"},
      {"'quoted' -word- +x+", "Quoted word x"},
      {"photosynthesis light reactions", "Photosynthesis light"},
      {"\u201aLow\u201b quote", "Low quote"},
      {"\u00e9lan vital", "\u00c9lan vital"},
      {"  spaced\t\nout  ", "Spaced out"},
      {"'\"`", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(extractor::sanitize_topic(c.in), c.out) << c.in;
}

// Attributions follow looser rules than topics. The first letter keeps its case, as in "the
// Stoics", an apostrophe inside a name survives, and the limit is 80 characters.
TEST(SanitizeAttributionTest, Cleaning) {
  // The text has 198 characters: two opening marks, 190 letters, a four-character tail and two
  // closing marks. The expected 80 letters show that the wrapper is removed and does not use up
  // part of the limit.
  const std::string long_name = "[\"" + std::string(190, 'a') + " (b)\"]";
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"  (Corvane   school)  ", "Corvane school"},
      {"[\"'`\u201c\u201d\u2018\u2019()]", std::nullopt},
      {"\u201cthe Stoics\u201d", "the Stoics"},
      {"Corvane's", "Corvane's"},
      {long_name, std::string(80, 'a')},
  };
  for (const auto& c : cases) EXPECT_EQ(extractor::sanitize_attribution(c.in), c.out) << c.in;
}

// Whether the optional holds a set decides the tail. The chat tail demands a messageId for each
// proposition and the notes tail forbids one, in line with the submit schema and the validator.
TEST(ExtractorPromptTest, SharedTextThenTheTailOfTheSource) {
  const std::string chat = extractor::extractor_prompt(std::set<std::string>{"m1"});
  const std::string notes = extractor::extractor_prompt(std::nullopt);
  EXPECT_TRUE(chat.starts_with("# Extraction\n\nUncover the source's core ideas"));
  EXPECT_TRUE(chat.ends_with("\n\n---\n\nThe source below is teaching-session prose: the teacher's lesson text, one "
                             "passage per `TEACHER [message-id]` label. Every proposition you submit must carry "
                             "`messageId` \u2014 the exact id copied from the passage label it came from, in this "
                             "stretch."));
  EXPECT_TRUE(notes.ends_with("Include every field of the submit shape even when it is empty.\n\n---\n\nThe source "
                              "below is the author's personal notes file, shown verbatim under its path. There are "
                              "no passage anchors; submit propositions without any message id."));
  // Everything before the first "---" must be the same for both sources. A "---" placed inside the
  // shared text would end the comparison there and leave the rest of that text unchecked.
  EXPECT_EQ(chat.substr(0, chat.find("---")), notes.substr(0, notes.find("---")));
}

// The schema and the validator have to agree. Relation, attribution and topic are not listed as
// required for a chain, and validation accepts a chain without them.
TEST(SubmitDefTest, SchemaKeysInOrder) {
  const auto notes = extractor::submit_def(std::nullopt);
  EXPECT_EQ(notes.name, "submit");
  EXPECT_EQ(notes.description, "Deliver ALL findings in this one call. Include every field even when empty.");
  const std::string chain =
      R"({"type":"object","properties":{"premises":{"type":"array","items":{"type":"string"},"minItems":1,"description":"Ids used JOINTLY to reach the conclusion."},"conclusion":{"type":"string"},"relation":{"type":"string","enum":["entails","supports","contradicts","respondsTo"],"description":"entails (default): the premises together make the conclusion follow; supports: offered as a reason or evidence for it; contradicts: set against it; respondsTo: a position framed as a reply to it."},"attribution":{"type":"string","description":"Who argues this link when the source names them — a person, school or text (e.g. \"Corvane\"). Omit when unnamed."},"topic":{"type":"string","description":"1–3 words naming what the argument is about, sentence case (e.g. \"Reaction equilibrium\", \"Recursion\", \"Causes of the Reformation\", \"Price elasticity\", \"Bread fermentation\")."}},"required":["premises","conclusion"]})";
  // The closing brace is left off so that the chat schema can append messageId as a last property.
  const std::string props =
      R"("id":{"type":"string","description":"Local id: p1, p2, …"},"name":{"type":"string","description":"Short established label."},"statement":{"type":"string","description":"One true, self-contained, world-facing idea."},"aliases":{"type":"array","items":{"type":"string"},"description":"Verbatim source phrasings (may be empty)."})";
  EXPECT_EQ(compact(notes.input_schema),
            R"({"type":"object","properties":{"propositions":{"type":"array","items":{"type":"object","properties":{)" +
                props + R"(},"required":["id","name","statement"]}},"chains":{"type":"array","items":)" + chain +
                R"(}},"required":["propositions","chains"]})");
  // An empty set is enough to get the chat schema, because the presence of the set decides and not
  // its contents.
  const auto chat = extractor::submit_def(std::set<std::string>{});
  EXPECT_EQ(compact(chat.input_schema),
            R"({"type":"object","properties":{"propositions":{"type":"array","items":{"type":"object","properties":{)" +
                props +
                R"(,"messageId":{"type":"string","description":"The passage anchor: the exact id copied from the TEACHER [message-id] label this idea came from."}},"required":["id","name","statement","messageId"]}},"chains":{"type":"array","items":)" +
                chain + R"(}},"required":["propositions","chains"]})");
}

// Supplies the graph store that the tests write to and the pipeline that reads the digest back
// from it.
class DigestTest : public testing::PipelineFixture {};

// Three sources share one graph, so each digest has to pick out its own nodes and chains by
// provenance.
TEST_F(DigestTest, WhatTheSourceAlreadyContributed) {
  std::vector<store::NodeLine> nodes = {
      testing::node_line("prop_a", "Osmosis", "Water crosses membranes.", "chat_1"),
      testing::node_line("prop_b", "Diffusion", "Particles spread out.", "chat_2"),
      testing::node_line("prop_c", "Tonicity", "Tonicity drives water.", "chat_1"),
  };
  // The same node id is now contributed by a second source. The chat_2 digest below must still
  // list prop_b, so a later line for a node may not take it away from an earlier source.
  nodes.push_back(testing::node_line("prop_b", "Diffusion", "Particles spread out.", "chat_3"));
  ASSERT_TRUE(graph->append_node_lines(nodes));
  // No relation is given, so the default applies and the digest prints a plain arrow. The supports
  // chain below carries its relation inside the arrow.
  store::ChainLine entails{.id = "arg_1", .premises = {"prop_a", "prop_b"}, .conclusion = "prop_c",
                           .provenance = {{"chat_1", "m1"}}};
  store::ChainLine supports{.id = "arg_2", .premises = {"prop_c"}, .conclusion = "prop_a",
                            .provenance = {{"chat_1", ""}}, .relation = store::Relation::Supports};
  // Comes from chat_3 alone, so it has to stay out of the chat_1 digest even though its conclusion
  // is a chat_1 node.
  store::ChainLine other{.id = "arg_3", .premises = {"prop_b"}, .conclusion = "prop_a",
                         .provenance = {{"chat_3", ""}}};
  ASSERT_TRUE(graph->append_chain_lines(std::vector<store::ChainLine>{entails, supports, other}));

  auto chat1 = pipeline->source_digest("chat_1");
  ASSERT_TRUE(chat1);
  EXPECT_EQ(chat1->text,
            "The graph so far for this source (build on it; reference these ids verbatim; do not restate them):\n"
            "\nprop_a \u2014 Osmosis: Water crosses membranes."
            "\nprop_c \u2014 Tonicity: Tonicity drives water."
            "\n\nChains already asserted by this source:"
            "\nprop_a + prop_b -> prop_c"
            "\nprop_c -[supports]-> prop_a");
  // The known ids are the source's own nodes. prop_b is printed as a premise of a chat_1 chain,
  // yet is missing from the set because other sources contributed it.
  EXPECT_EQ(chat1->known_ids, (std::set<std::string>{"prop_a", "prop_c"}));

  auto chat2 = pipeline->source_digest("chat_2");
  ASSERT_TRUE(chat2);
  // Without chains the digest ends after the nodes, with no empty chain heading.
  EXPECT_EQ(chat2->text, "The graph so far for this source (build on it; reference these ids verbatim; do not "
                         "restate them):\n\nprop_b \u2014 Diffusion: Particles spread out.");

  auto none = pipeline->source_digest("chat_4");
  ASSERT_TRUE(none);
  // A source that has contributed nothing is a success without text, which keeps it distinct from
  // a store that cannot be read.
  EXPECT_FALSE(none->text);
  EXPECT_TRUE(none->known_ids.empty());
}

TEST_F(DigestTest, AStoreFailureIsItsText) {
  // Reading a directory as a log fails even though the path exists, so this takes the error path
  // and not the one for a log that was never written.
  std::filesystem::create_directories(graph->nodes_path());  // a folder where the log should be
  auto digest = pipeline->source_digest("chat_1");
  ASSERT_FALSE(digest);
  EXPECT_NE(digest.error().find("nodes.jsonl"), std::string::npos) << digest.error();
}

}  // namespace
}  // namespace veltrani::agents::extraction
