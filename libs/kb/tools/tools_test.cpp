/*
 * Drives the five tools through call() against a FakeSource and checks the exact JSON, Markdown or
 * error text that comes back. A test fills the fake's fields, such as map, summaries, by_id or
 * notebook_text, makes the call and, where it matters, reads what the fake recorded about the
 * request. Most calls go through ok(), which reports a failed call and hands back the JSON; tests
 * of errors and of Markdown answers use call() directly. The paging and topic helpers are tested
 * on plain vectors at the end.
 */
#include "kb/tools/tools.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kb/testing/fake_source.h"

namespace veltrani::kb::tools {
namespace {

using testing::FakeSource;

// Sources, provenance, review and creation time keep their defaults; a test that needs them sets
// them on the returned node.
KbNode fact(std::string id, std::string name, std::string statement = "", std::vector<std::string> aliases = {},
            std::optional<std::string> discipline = std::nullopt) {
  KbNode n;
  n.id = std::move(id);
  n.name = std::move(name);
  n.statement = std::move(statement);
  n.aliases = std::move(aliases);
  n.discipline = std::move(discipline);
  return n;
}

// KbChain is filled by position and takes the relation before the topic, while the parameters here
// take the topic first. Both are strings, so swapping them would still compile.
KbChain chain(std::vector<std::string> premises, std::string conclusion, std::optional<std::string> topic = {},
              std::string relation = "entails", std::optional<std::string> attribution = {}) {
  return KbChain{std::move(premises), std::move(conclusion), std::move(relation), std::move(topic),
                 std::move(attribution)};
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. A failed call
// gives null after reporting; a text answer also gives null but reports nothing, so a get_notebook
// call through here checks only that it succeeded.
core::Json ok(const FakeSource& source, std::string_view tool, const core::Json& arguments) {
  auto r = call(source, tool, arguments);
  EXPECT_TRUE(r.has_value()) << tool << " " << arguments.dump() << ": " << (r ? "" : r.error().message);
  if (!r || !r->is_json()) return nullptr;
  return r->as_json();
}

// The key parameter lets the same helper collect "messageId" from highlights, which are then
// compared with the ids of the messages.
std::vector<std::string> ids(const core::Json& list, const char* key = "id") {
  std::vector<std::string> out;
  for (const auto& item : list) out.push_back(item.at(key).get<std::string>());
  return out;
}

// Callers compare the result with an ordered list, so they pin down the order of the fields as
// well as their names.
std::vector<std::string> keys(const core::Json& object) {
  std::vector<std::string> out;
  for (const auto& [k, v] : object.items()) out.push_back(k);
  return out;
}

TEST(KbTools, NamesAreMatchedExactlyBeforeAnyArgumentIsLookedAt) {
  FakeSource source;
  for (std::string_view name : {"Search_knowledge", "search", "search_knowledge ", "", "get_notebooks"}) {
    // The names differ from real ones by case, a missing part, a trailing blank or an extra
    // letter. Had the arguments been checked first, "bogus" could have changed the message.
    auto r = call(source, name, core::Json{{"bogus", 1}});
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().message, "unknown tool \"" + std::string(name) + "\"");
  }
  EXPECT_EQ(source.reads.load(), 0);
}

TEST(KbTools, ReadFailuresCarryTheSourceText) {
  FakeSource source;
  // The arguments below are all valid, so each call gets past its checks and reaches the read that
  // fails.
  source.failure = "I/O error at /d/graph/nodes.jsonl: denied";
  const std::pair<std::string_view, core::Json> calls[] = {
      {"search_knowledge", {{"query", "x"}}},
      {"get_node", {{"id", "x"}}},
      {"list_sessions", core::Json::object()},
      {"get_session", {{"id", "x"}}},
      {"get_notebook", core::Json::object()},
  };
  for (const auto& [tool, arguments] : calls) {
    auto r = call(source, tool, arguments);
    ASSERT_FALSE(r.has_value()) << tool;
    EXPECT_EQ(r.error().message, "could not read the knowledge base: I/O error at /d/graph/nodes.jsonl: denied");
  }
}

TEST(KbSearch, ScoresOrderTheMatchesAndEveryWordMustBeFound) {
  FakeSource source;
  source.map.nodes = {
      fact("stmt", "Xylem", "The cell wall is rigid"),          // 1 + 1
      fact("dropped", "Cell", "made of cellulose"),             // "wall" nowhere
      fact("whole", "Cell wall"),                               // 4 + 4 + 5
      fact("split", "Wall of the cell", "cell wall"),           // 4 + 4: the name's match counts, not the statement's
      fact("alias", "Cell", "", {"Wall structure"}),            // 4 + 2
      fact("topic", "Membrane"),                                // 2 + 2 through a topic
      fact("zeta", "Zeta cell", "", {"WALL"}),                  // 4 + 2, after "cell" by name
  };
  source.map.chains = {chain({"topic"}, "stmt", "Cell Wall")};
  // The upper case and extra blanks must not matter: the query still equals the name "Cell wall"
  // and earns that fact its bonus of 5. The totals are 13 for "whole", 8 for "split", 6 for both
  // "alias" and "zeta", and 4 for "topic". "alias" precedes "zeta" because "cell" sorts before
  // "zeta cell".
  auto out = ok(source, "search_knowledge", {{"query", "  CELL   wall "}});
  EXPECT_EQ(ids(out["results"]), (std::vector<std::string>{"whole", "split", "alias", "zeta", "topic", "stmt"}));
  // Six of the seven facts: "dropped" matches "cell" but is left out altogether, not ranked last.
  EXPECT_EQ(out["total"], 6);
  EXPECT_EQ(out["nextCursor"], nullptr);
}

TEST(KbSearch, OnlyTwelveWordsScoreButTheWholeQueryEarnsTheBonus) {
  FakeSource source;
  source.map.nodes = {
      fact("twelve", "a b c d e f g h i j k l"),  // no "m": found only because the 13th word is not scored
      fact("thirteen", "a b c d e f g h i j k l m"),
  };
  auto out = ok(source, "search_knowledge", {{"query", "a b c d e f g h i j k l m"}});
  // The twelve scored words give both facts 12 * 4 = 48, and the tie rule would put "twelve"
  // first, since its name is a prefix of the other. Only the bonus for the full thirteen-word
  // query, 48 + 5 = 53, can bring "thirteen" to the front.
  EXPECT_EQ(ids(out["results"]), (std::vector<std::string>{"thirteen", "twelve"}));
}

TEST(KbSearch, TiesGoByLowerCasedNameThenSourceOrder) {
  FakeSource source;
  source.map.nodes = {fact("b", "beta x"), fact("A", "Alpha x"), fact("c1", "Cell x"), fact("c2", "cell x"),
                      fact("ab", "alpha x b")};
  auto out = ok(source, "search_knowledge", {{"query", "x"}});
  // All five score alike. Comparing names with their case would put "Cell x" ahead of "alpha x b";
  // lower-cased, c1 and c2 are equal and must keep the order of the source.
  EXPECT_EQ(ids(out["results"]), (std::vector<std::string>{"A", "ab", "b", "c1", "c2"}));
}

TEST(KbSearch, DisciplineFilterIsExactAndUnsortedMeansNone) {
  FakeSource source;
  source.map.nodes = {fact("bio", "cell", "", {}, "biology"), fact("none", "cell"),
                      fact("chem", "cell", "", {}, "chemistry")};
  struct Case {
    const char* discipline;
    std::vector<std::string> expected;
  };
  // The argument is lower-cased before the comparison, so "Biology" finds "biology". "unsorted"
  // picks the facts without a discipline, and a discipline that no fact has gives an empty list
  // instead of an error.
  const Case cases[] = {{"Biology", {"bio"}}, {"unsorted", {"none"}}, {"physics", {}}};
  for (const auto& c : cases) {
    auto out = ok(source, "search_knowledge", {{"query", "cell"}, {"discipline", c.discipline}});
    EXPECT_EQ(ids(out["results"]), c.expected) << c.discipline;
  }
}

TEST(KbSearch, PagesThroughTwentyFiveMatches) {
  FakeSource source;
  // The names tie on score and are ordered as text, so the numbers are padded: without the zero,
  // "fact 10" would come before "fact 2".
  for (int i = 0; i < 25; ++i) source.map.nodes.push_back(fact(fmt::format("n{:02}", i), fmt::format("fact {:02}", i)));
  source.map.nodes.push_back(fact("other", "unrelated"));
  struct Case {
    core::Json cursor;
    std::size_t results;
    core::Json next;
    const char* first;
  };
  // A null cursor means the first page. From 20 on, 5 items are left and 20 + 10 = 30 lies beyond
  // 25, so no cursor follows. Offset 40 is past the end and gives an empty page, still with the
  // full total.
  const Case cases[] = {
      {nullptr, 10, "10", "n00"}, {"10", 10, "20", "n10"}, {"20", 5, nullptr, "n20"}, {"40", 0, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto out = ok(source, "search_knowledge", {{"query", "fact"}, {"limit", 10}, {"cursor", c.cursor}});
    EXPECT_EQ(out["results"].size(), c.results) << c.cursor;
    EXPECT_EQ(out["total"], 25) << c.cursor;
    EXPECT_EQ(out["nextCursor"], c.next) << c.cursor;
    // The page past the end has no first result to compare.
    if (c.first != nullptr) {
      EXPECT_EQ(out["results"][0]["id"], c.first);
    }
  }
}

TEST(KbSearch, BriefShowsFiveSourcesAndCountsTheRest) {
  auto with_sources = [](std::string id, int n) {
    KbNode node = fact(std::move(id), "cell");
    for (int i = 0; i < n; ++i) {
      node.sources.push_back(KbSourceRef{.kind = KbSourceKind::Notes, .title = std::to_string(i)});
    }
    return node;
  };
  KbNode seven = with_sources("seven", 7);
  seven.review = KbReview{.strength = 2};
  FakeSource source;
  // Both facts are named "cell" and tie, so the source order makes "seven" the first result and
  // "five" the second.
  source.map.nodes = {seven, with_sources("five", 5)};
  auto out = ok(source, "search_knowledge", {{"query", "cell"}});
  const auto& first = out["results"][0];
  EXPECT_EQ(keys(first), (std::vector<std::string>{"id", "name", "statement", "discipline", "marks", "review",
                                                   "sources", "moreSources"}));
  EXPECT_EQ(first["sources"].size(), 5u);
  EXPECT_EQ(first["moreSources"], 2);
  // A review without a due date still shows the key, as null.
  EXPECT_EQ(first["review"], (core::Json{{"strength", 2}, {"nextDue", nullptr}}));
  const auto& second = out["results"][1];
  EXPECT_EQ(second["sources"].size(), 5u);
  // With exactly five sources nothing is cut, and the key is absent rather than 0.
  EXPECT_FALSE(second.contains("moreSources"));
  EXPECT_EQ(second["review"], nullptr);
  EXPECT_EQ(second["discipline"], nullptr);

  // The same source object is changed between two calls; the second one sees the new facts because
  // the tools keep nothing. The detail view lists all seven sources where the brief stopped at
  // five.
  source.map.nodes = {seven};
  auto detail = ok(source, "get_node", {{"id", "seven"}});
  EXPECT_EQ(detail["sources"].size(), 7u);
}

TEST(KbGetNode, ShowsTheArgumentsAroundTheFact) {
  FakeSource source;
  source.map.nodes = {fact("p", "Photosynthesis"), fact("c", "Chlorophyll"), fact("x", "Oxygen"),
                      fact("c", "Chlorophyll a")};  // a later fact with the same id names the references
  // The first argument concludes p, the second uses it as a premise, and the third does not touch
  // it and must show up in neither list. No fact has the id "ghost", so that reference is kept
  // with an empty name.
  source.map.chains = {
      chain({"c", "ghost"}, "p", "Plants", "supports", "Darwin"),
      chain({"p", "p", "c"}, "x", std::nullopt, "entails"),
      chain({"c"}, "x", "Unrelated"),
  };
  auto out = ok(source, "get_node", {{"id", "  p "}});
  // With no provenance cut off, "moreProvenance" is not among the keys, while unset values such as
  // the creation time keep theirs and show null.
  EXPECT_EQ(keys(out), (std::vector<std::string>{"id", "name", "statement", "aliases", "discipline", "createdAt",
                                                 "marks", "review", "sources", "concludedBy", "premiseOf",
                                                 "provenance"}));
  EXPECT_EQ(out["concludedBy"], core::Json::parse(R"([{"premises":[{"id":"c","name":"Chlorophyll a"},
      {"id":"ghost","name":""}],"topic":"Plants","relation":"supports","attribution":"Darwin"}])"));
  // Twice among the premises: listed once, and neither occurrence is "with".
  EXPECT_EQ(out["premiseOf"], core::Json::parse(R"([{"conclusion":{"id":"x","name":"Oxygen"},
      "withPremises":[{"id":"c","name":"Chlorophyll a"}],"topic":null,"relation":"entails","attribution":null}])"));
  EXPECT_EQ(out["createdAt"], nullptr);
  EXPECT_EQ(out["aliases"], core::Json::array());

  // The message quotes the trimmed id, not the argument as it was sent.
  auto missing = call(source, "get_node", {{"id", " nope "}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "no fact with id \"nope\"");
}

TEST(KbGetNode, ShowsFiftyProvenanceEntriesAndCountsTheRest) {
  // The two sides of kDetailProvenance: 50 entries fit and add no extra key, 51 show 50 and count
  // 1 left out.
  for (std::size_t n : {50u, 51u}) {
    KbNode node = fact("p", "P");
    for (std::size_t i = 0; i < n; ++i) node.provenance.push_back(KbProvenance{.session_id = "s", .message_id = "m"});
    FakeSource source;
    source.map.nodes = {node};
    auto out = ok(source, "get_node", {{"id", "p"}});
    EXPECT_EQ(out["provenance"].size(), 50u) << n;
    EXPECT_EQ(out.contains("moreProvenance"), n == 51) << n;
    if (n == 51) {
      EXPECT_EQ(out["moreProvenance"], 1);
    }
  }
}

TEST(KbListSessions, FiltersKeepTheSourceOrderAndPage) {
  FakeSource source;
  auto summary = [](std::string id, std::string title, std::optional<std::string> discipline) {
    return KbSessionSummary{.id = std::move(id), .title = std::move(title), .kind = "teach",
                            .discipline = std::move(discipline)};
  };
  // The order z, a, m, b follows neither the ids nor the titles, so a tool that sorted its answer
  // would fail the cases below.
  source.summaries = {summary("z", "Cell Biology basics", "biology"), summary("a", "Organic chemistry", "chemistry"),
                      summary("m", "cells and more cells", std::nullopt), summary("b", "", "biology")};
  struct Case {
    core::Json arguments;
    std::vector<std::string> expected;
    std::size_t total;
    core::Json next;
  };
  // Query words are looked for inside the title, in either case, and all must be found: "cells and
  // more cells" matches "CELL" but not "cell  basics". A query of blanks filters nothing, so even
  // the untitled session stays. Offset 2 with limit 2 ends exactly at the total of 4 and so gives
  // no cursor.
  const Case cases[] = {
      {core::Json::object(), {"z", "a", "m", "b"}, 4, nullptr},
      {{{"query", "CELL"}}, {"z", "m"}, 2, nullptr},
      {{{"query", "cell  basics"}}, {"z"}, 1, nullptr},
      {{{"query", "   "}}, {"z", "a", "m", "b"}, 4, nullptr},
      {{{"discipline", "biology"}}, {"z", "b"}, 2, nullptr},
      {{{"discipline", "unsorted"}}, {"m"}, 1, nullptr},
      {{{"discipline", "biology"}, {"query", "cell"}}, {"z"}, 1, nullptr},
      {{{"limit", 1}}, {"z"}, 4, "1"},
      {{{"limit", 2}, {"cursor", "2"}}, {"m", "b"}, 4, nullptr},
      {{{"cursor", "9"}}, {}, 4, nullptr},
  };
  for (const auto& c : cases) {
    auto out = ok(source, "list_sessions", c.arguments);
    EXPECT_EQ(ids(out["sessions"]), c.expected) << c.arguments.dump();
    EXPECT_EQ(out["total"], c.total) << c.arguments.dump();
    EXPECT_EQ(out["nextCursor"], c.next) << c.arguments.dump();
  }
}

// Message i holds sizes[i] bytes of text and has one highlight, so the highlights on a page show
// which range of messages was used to pick them.
KbSession session_of(std::vector<std::size_t> sizes) {
  KbSession s;
  s.summary = KbSessionSummary{.id = "s", .title = "T", .kind = "teach", .message_count = sizes.size()};
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    s.messages.push_back(KbMessage{.index = i, .id = "m" + std::to_string(i), .role = i % 2 ? "tutor" : "learner",
                                   .text = std::string(sizes[i], 'x')});
    s.highlights.push_back(KbAnnotation{.message_index = i, .message_id = "m" + std::to_string(i), .quote = "x"});
  }
  // There is just this one bookmark, at message 1 whatever the number of sizes, so a page without
  // m1 must have none.
  s.bookmarks.push_back(KbAnnotation{.message_index = 1, .message_id = "m1", .quote = "x"});
  s.attachments = {"data/", "notes.pdf"};
  return s;
}

TEST(KbGetSession, PagesByCountAndByText) {
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;
    core::Json arguments;
    std::vector<std::string> messages;
    core::Json next;
  };
  // A page holds at most kPageTextBytes of text: 30,000 + 30,000 = 60,000 still fits, while 30,000
  // + 30,001 is one byte too many and leaves m1 for the next page. A first message of 80,000 bytes
  // is returned all the same; an empty page pointing back to the same message would keep a client
  // from ever advancing. The next position is a number here, not a string as in the other lists.
  const Case cases[] = {
      {"defaults", {1, 1, 1}, core::Json::object(), {"m0", "m1", "m2"}, nullptr},
      {"limit", {1, 1, 1}, {{"limit", 2}}, {"m0", "m1"}, 2},
      {"from", {1, 1, 1}, {{"fromMessage", 1}, {"limit", 1}}, {"m1"}, 2},
      {"past the end", {1, 1, 1}, {{"fromMessage", 3}}, {}, nullptr},
      {"far past the end", {1, 1, 1}, {{"fromMessage", 99}}, {}, nullptr},
      {"one huge first message", {80'000, 1}, core::Json::object(), {"m0"}, 1},
      {"huge last message", {1, 80'000}, {{"fromMessage", 1}}, {"m1"}, nullptr},
      {"text fills the page exactly", {30'000, 30'000, 1}, core::Json::object(), {"m0", "m1"}, 2},
      {"text would overflow", {30'000, 30'001, 1}, core::Json::object(), {"m0"}, 1},
  };
  for (const auto& c : cases) {
    FakeSource source;
    source.by_id["s"] = session_of(c.sizes);
    // The cases are const, so the id goes into a copy.
    core::Json arguments = c.arguments;
    arguments["id"] = "s";
    auto out = ok(source, "get_session", arguments);
    // "nextFromMessage" stays among the keys when it is null, on the last page as well as past the
    // end.
    EXPECT_EQ(keys(out), (std::vector<std::string>{"session", "attachments", "totalMessages", "fromMessage",
                                                   "messages", "highlights", "bookmarks", "nextFromMessage"}))
        << c.name;
    EXPECT_EQ(ids(out["messages"]), c.messages) << c.name;
    EXPECT_EQ(ids(out["highlights"], "messageId"), c.messages) << c.name;  // one per message, same range
    EXPECT_EQ(out["nextFromMessage"], c.next) << c.name;
    EXPECT_EQ(out["totalMessages"], c.sizes.size()) << c.name;
    // The bookmark must appear exactly when its message is on the page.
    bool has_bookmark = std::find(c.messages.begin(), c.messages.end(), "m1") != c.messages.end();
    EXPECT_EQ(out["bookmarks"].size(), has_bookmark ? 1u : 0u) << c.name;
  }
}

TEST(KbGetSession, AsksForTheTrimmedIdAndNamesAMissingOne) {
  FakeSource source;
  source.by_id["s"] = session_of({1});
  auto out = ok(source, "get_session", {{"id", " s "}});
  EXPECT_EQ(out["attachments"], (core::Json{"data/", "notes.pdf"}));
  EXPECT_EQ(out["session"]["id"], "s");

  // Ids that look like paths reach the source unchanged, with "%2e%2e" not decoded, and end as an
  // ordinary missing session.
  for (std::string_view id : {"../x", "a/b", "%2e%2e"}) {
    auto r = call(source, "get_session", {{"id", id}});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "no session with id \"" + std::string(id) + "\"");
    EXPECT_EQ(source.last_session_id, id);
  }
}

TEST(KbGetNotebook, CutsLongNotebooksAtALineBreakOrACharacterBoundary) {
  const std::string note(kNotebookContinues);
  // One byte over the limit. The last break that fits is at offset 99,000, so the cut keeps the
  // break and drops all the b's.
  std::string with_break = std::string(99'000, 'a') + "\n" + std::string(1'000, 'b');  // 100,001 bytes
  std::string no_break(100'001, 'a');
  // A cut at 100,000 would keep only the first of the character's two bytes and leave broken
  // UTF-8, so it has to move back to 99,999.
  std::string split_char = std::string(99'999, 'a') + "\u00e9" + "z";  // é spans bytes 99,999 and 100,000
  std::string break_after = std::string(100'000, 'a') + "\n";          // the only break lies beyond the cut
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // The limit applies to the notebook's own text; the closing note comes on top, so a cut answer
  // can be longer than 100,000 bytes. At exactly the limit nothing is cut and no note is added.
  const Case cases[] = {
      {"short", "# Notebook\n", "# Notebook\n"},
      {"exactly the limit", std::string(100'000, 'a'), std::string(100'000, 'a')},
      {"after the last line break", with_break, std::string(99'000, 'a') + "\n" + note},
      {"no line break", no_break, std::string(100'000, 'a') + note},
      {"never inside a character", split_char, std::string(99'999, 'a') + note},
      {"a later line break does not count", break_after, std::string(100'000, 'a') + note},
  };
  for (const auto& c : cases) {
    FakeSource source;
    source.notebook_text = c.text;
    auto r = call(source, "get_notebook", core::Json::object());
    ASSERT_TRUE(r.has_value()) << c.name;
    ASSERT_FALSE(r->is_json()) << c.name;
    // Compares to a bool so that a failure prints the case and the size instead of two texts of
    // about 100,000 bytes.
    EXPECT_EQ(r->as_text() == c.expected, true) << c.name << " got " << r->as_text().size() << " bytes";
  }
}

TEST(KbGetNotebook, PassesTheLowerCasedDiscipline) {
  FakeSource source;
  ok(source, "get_notebook", core::Json::object());
  ASSERT_TRUE(source.last_notebook_discipline.has_value());  // asked, for no discipline
  // The outer optional tells whether the source was asked at all and the inner one holds the
  // discipline, so the ASSERT above must come before this dereference.
  EXPECT_EQ(*source.last_notebook_discipline, std::nullopt);
  ASSERT_TRUE(call(source, "get_notebook", {{"discipline", " Biology "}}).has_value());
  EXPECT_EQ(source.last_notebook_discipline, std::optional<std::string>("biology"));
  // "unsorted" is passed on as a value of its own, not turned into "no discipline".
  ASSERT_TRUE(call(source, "get_notebook", {{"discipline", "UNSORTED"}}).has_value());
  EXPECT_EQ(source.last_notebook_discipline, std::optional<std::string>("unsorted"));
}

TEST(KbPage, NextCursorSaturatesAndStopsAtTheEnd) {
  const std::vector<int> items{1, 2, 3};
  auto all = page(std::span<const int>(items), 0, 3);
  EXPECT_EQ(all.items.size(), 3u);
  EXPECT_EQ(all.next_cursor, std::nullopt);
  // 1 + UINT64_MAX would wrap to 0, which is below the size of 3, and the cursor "0" would send
  // the client back to the start. page() saturates the sum instead, so no cursor is given, and the
  // items are the min(UINT64_MAX, 3 - 1) = 2 that are left.
  auto huge = page(std::span<const int>(items), 1, UINT64_MAX);
  EXPECT_EQ(huge.items.size(), 2u);
  EXPECT_EQ(huge.next_cursor, std::nullopt);
  // An offset beyond the end must not reach subspan, whose offset may not exceed the size; page()
  // leaves the items empty.
  auto past = page(std::span<const int>(items), UINT64_MAX, 10);
  EXPECT_TRUE(past.items.empty());
  EXPECT_EQ(past.next_cursor, std::nullopt);
}

TEST(KbTopics, IndexHoldsDistinctLowerCasedTopicsOfEveryParticipant) {
  // "a" meets "Energy" as a premise and "ENERGY" as a conclusion, which count once, then an
  // argument without a topic, which adds nothing, and last "Light".
  const std::vector<KbChain> chains{chain({"a", "b"}, "c", "Energy"), chain({"c"}, "a", "ENERGY"),
                                    chain({"a"}, "d"), chain({"d"}, "a", "Light")};
  auto index = topics_by_node(chains);
  EXPECT_EQ(index["a"], (std::vector<std::string>{"energy", "light"}));
  EXPECT_EQ(index["c"], (std::vector<std::string>{"energy"}));
  EXPECT_EQ(index["d"], (std::vector<std::string>{"light"}));
  // Asks with contains() because operator[] would insert an empty entry for "e".
  EXPECT_FALSE(index.contains("e"));
}

}  // namespace
}  // namespace veltrani::kb::tools
