/*
 * Builds small session records from JSON text and checks which marks a node gets from them. The
 * string helpers make message and annotation fragments, `session` joins them into one parsed
 * record, and a test puts that record in a map under a chat id and asks about a node whose
 * provenance names the same chat and message. Word matching is tested first on its own, then
 * highlights, explain requests, anchor lookup, the caching `Marker` and the JSON form.
 */
#include "store/graph/marks.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "store/session/locate.h"

namespace veltrani::store {
namespace {

// The characters beside the term decide a boundary, not those inside it: "C++" matches before a
// space, but in "C++11" the digit that follows joins it to a longer word.
TEST(MarksMentions, WholeWordsUnderFullLowerCasing) {
  struct Case {
    const char* text;
    const char* term;
    bool match;
  } cases[] = {
      {"Cell division", "cell", true},
      {"cells divide", "cell", false},
      {"the cell-wall holds", "cell", true},
      {"cell_wall", "cell", true},
      {"inside the cell.", "cell", true},
      {"cell5 is a name", "cell", false},
      {"cell\u0663", "cell", false},           // an Arabic-Indic digit is a number too
      {"\u00e9cell", "cell", false},           // so is an accented letter a letter
      {"the MITOSIS phase", "  Mitosis ", true},
      {"anything", "   ", false},
      {"", "cell", false},
      {"cella cell", "cell", true},            // the second occurrence after the first fails
      {"aaa aa", "aa", true},                  // overlapping tries, then a later one
      {"aaa", "aa", false},
      {"learn C++ today", "C++", true},
      {"C++11 came", "C++", false},
      {"Эта КЛЕТКА делится", "клетка", true},
      {"клетками", "клетка", false},
      {"visit \u0130ZMIR now", "\u0130zmir", true},
      {"visit izmir now", "\u0130zmir", false},  // full mapping: İ lowers to i and a combining dot
      {"\U0001F600cell\U0001F600", "cell", true},
  };
  for (const auto& c : cases) EXPECT_EQ(marks::mentions(c.text, c.term), c.match) << c.text << " / " << c.term;
}

// Both lists are pasted between brackets as they are, so a caller passes JSON objects joined by
// commas, or an empty string for an empty list.
SessionRecord session(std::string id, std::string_view messages, std::string_view annotations) {
  auto doc = core::parse_json(fmt::format(R"({{"id":"{}","title":"t","messages":[{}],"annotations":[{}]}})", id,
                                          messages, annotations));
  EXPECT_TRUE(doc.has_value());
  auto record = SessionRecord::from_json(std::move(*doc));
  EXPECT_TRUE(record.has_value()) << record.error();
  return std::move(*record);
}

// The arguments go into the JSON unescaped, so a quote with a line break must come already
// escaped. Prefix, suffix and offsets are left empty or zero, which leaves the quote as the only
// clue to where the anchor lies.
std::string highlight(std::string_view color, std::string_view message, std::string_view quote,
                      std::string_view at = "2025-01-01T00:00:00.000Z", std::string_view kind = "highlight") {
  return fmt::format(R"({{"id":"a","kind":"{}","color":"{}","anchor":{{"messageId":"{}","quote":"{}","prefix":"","suffix":"","start":0,"end":0}},"createdAt":"{}"}})",
                     kind, color, message, quote, at);
}

// An explain request is a user message that carries its own quote: `id` is the request's message,
// while `message` is the one it asks about and the one compared with the node's provenance.
std::string explain(std::string_view id, std::string_view message, std::string_view text, std::string_view at) {
  return fmt::format(R"({{"role":"user","id":"{}","content":"explain","timestamp":"{}","intent":"explain","quote":{{"messageId":"{}","text":"{}"}}}})",
                     id, at, message, text);
}

// The objects stand without enclosing brackets, so that a test can append further messages after a
// comma. The first reply contains both the node's name and its alias; the second contains only the
// name.
constexpr std::string_view kReplies =
    R"({"role":"assistant","id":"m1","content":[{"type":"text","text":"Mitosis splits one cell into two. The cell cycle repeats."}]},
       {"role":"assistant","id":"m2","content":[{"type":"text","text":"Mitosis again, elsewhere."}]})";

// The name and the alias share no word, so a quote such as "The cell cycle" can match through the
// alias alone.
MergedNode mitosis(std::vector<ProvenancePoint> provenance) {
  return MergedNode{.id = "prop_m", .name = "Mitosis", .aliases = {"cell cycle"}, .provenance = std::move(provenance)};
}

TEST(MarksOfANode, HighlightsCountOnTheNodesOwnMessagesWhenTheyStillLocate) {
  const std::string annotations = highlight("exam", "m1", "Mitosis splits") + "," +
                                  highlight("confusing", "m1", "The cell cycle", "2025-03-01T00:00:00.000Z") + "," +
                                  highlight("key", "m2", "Mitosis again") + "," +          // not the node's message
                                  highlight("key", "m1", "Mitosis merges") + "," +         // no longer in the text
                                  highlight("key", "m1", "one cell") + "," +               // does not name the node
                                  highlight("", "m1", "Mitosis splits", "t", "bookmark");  // bookmarks never count
  SessionRecords records;
  records.emplace("c1", session("c1", kReplies, annotations));
  // The same chat three times is still one record to consult.
  const auto node = mitosis({{"c1", "m1"}, {"c1", "m1"}, {"c1", "m9"}, {"c9", "m1"}});
  // "Mitosis splits" gives the exam count through the name, and "The cell cycle" gives the
  // confusing count through the alias. The three key highlights each fail a different condition,
  // so key stays 0. Counting once per provenance point instead of once per record would give more
  // than 1 here, and c9 has no record to look in.
  EXPECT_EQ(marks::node_marks(node, records), (NodeMarks{.key = 0, .exam = 1, .confusing = 1, .shaky = true}));
  // This is 2025-03-01T00:00:00Z, the time of the confusing highlight; the exam highlight has a
  // time too but does not take part.
  EXPECT_EQ(marks::shaky_mark_at(node, records), 1740787200000);
  EXPECT_EQ(marks::node_marks(node, {}), NodeMarks{});
}

TEST(MarksOfANode, ExplainRequestsMakeANodeShakyAndCarryTheirTime) {
  const std::string messages = std::string(kReplies) + "," +
                               explain("u1", "m2", "Mitosis again", "2025-05-01T00:00:00.000Z") + "," +  // not its message
                               explain("u2", "m1", "the cell cycle", "2025-04-01T00:00:00.000Z") + "," +
                               explain("u3", "m1", "Mitosis", "not a time") + "," +
                               explain("u4", "m1", "Mitosis splits", "2025-04-02T00:00:00.500Z");
  SessionRecords records;
  records.emplace("c1", session("c1", messages, ""));
  const auto node = mitosis({{"c1", "m1"}});
  EXPECT_EQ(marks::node_marks(node, records), (NodeMarks{.shaky = true}));
  // The value is u4's time, half a second into 2 April. u1 is later but concerns m2, u2 is a day
  // earlier, and u3 still makes the node shaky although its time cannot be read.
  EXPECT_EQ(marks::shaky_mark_at(node, records), 1743552000500) << "every request counts, the latest wins";

  // The chat is loaded but has no message m3, so nothing in the record can concern this node.
  const auto elsewhere = mitosis({{"c1", "m3"}});
  EXPECT_EQ(marks::node_marks(elsewhere, records), NodeMarks{});
  EXPECT_FALSE(marks::shaky_mark_at(elsewhere, records).has_value());
}

// A highlight counts exactly when its anchor still locates: the marks
// must say what annotations::locate_in_record says for every kind of
// quote, beyond ASCII and across the blank line that joins a reply's parts.
TEST(MarksOfANode, AHighlightCountsExactlyWhenItsAnchorLocates) {
  constexpr std::string_view kMessages =
      R"({"role":"assistant","id":"m1","content":[{"type":"text","text":"Héllo wörld 😀 end"},)"
      R"({"type":"text","text":"second part"}]},{"role":"user","id":"u1","content":"my own words","timestamp":"2025-01-01T00:00:00.000Z"})";
  struct Case {
    std::string_view message;
    // The two spellings differ only for the quote with line breaks: the node's name needs real
    // ones, the JSON needs the escape sequence.
    std::string_view quote;       // as the node names it
    std::string_view quote_json;  // as the record stores it
    bool locates;
  };
  const Case cases[] = {
      {"m1", "wörld 😀", "wörld 😀", true},
      {"m1", "end\n\nsecond", R"(end\n\nsecond)", true},
      {"m1", "end second", "end second", false},
      {"m1", "part", "part", true},
      {"m1", "wörld  😀", "wörld  😀", false},
      {"u1", "own words", "own words", true},
      {"m9", "part", "part", false},
  };
  for (const auto& c : cases) {
    SessionRecords records;
    records.emplace("c1", session("c1", kMessages, highlight("key", c.message, c.quote_json)));
    const auto& anchor = records.at("c1").annotations.at(0).anchor;
    // The locator is held to the table first, so that a wrong expectation stops the test here and
    // is not taken for a disagreement with the marks.
    ASSERT_EQ(annotations::locate_in_record(records.at("c1"), anchor).has_value(), c.locates) << c.quote_json;
    // The node is named after the quote and comes from the anchor's message, so the name and
    // message conditions are met in every row and only the lookup of the anchor can change the
    // count.
    const MergedNode node{.id = "n", .name = std::string(c.quote), .provenance = {{"c1", std::string(c.message)}}};
    EXPECT_EQ(marks::node_marks(node, records).key, c.locates ? 1u : 0u) << c.quote_json;
  }
}

TEST(MarksOfANode, AMarkerGivesWhatTheOneOffCallsGive) {
  SessionRecords records;
  records.emplace("c1", session("c1", kReplies, highlight("key", "m1", "cell cycle")));
  // The marker is made after the record is in place, because the records must not change while it
  // is in use.
  marks::Marker marker(records);
  for (const auto& node : {mitosis({{"c1", "m1"}}), mitosis({{"c1", "m2"}}), mitosis({})}) {
    EXPECT_EQ(marker.node_marks(node), marks::node_marks(node, records));
    EXPECT_EQ(marker.shaky_mark_at(node), marks::shaky_mark_at(node, records));
  }
  // The first node is asked about again after two that have no marks. The fixed count also rules
  // out that the comparisons above agreed merely because both sides found nothing.
  EXPECT_EQ(marker.node_marks(mitosis({{"c1", "m1"}})).key, 1u);
}

TEST(MarksValue, KeysInOrder) {
  // Comparing the dumped text, not the parsed value, is what pins the key order, and zero counts
  // must be written out too.
  EXPECT_EQ(*core::dump_compact(NodeMarks{}.to_value()),
            R"({"highlights":{"key":0,"exam":0,"confusing":0},"shaky":false})");
  EXPECT_EQ(*core::dump_compact((NodeMarks{.key = 2, .exam = 1, .confusing = 3, .shaky = true}).to_value()),
            R"({"highlights":{"key":2,"exam":1,"confusing":3},"shaky":true})");
}

}  // namespace
}  // namespace veltrani::store
