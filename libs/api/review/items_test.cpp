// The review items the tutor of a review session is given, and the map's
// per-node review value.
#include "api/review/items.h"

#include <gtest/gtest.h>

#include "api/testing/review_fixture.h"
#include "store/review/testing/test_zones.h"

namespace veltrani::api::testing {
namespace {

using agents::prompts::ChainContext;
using agents::prompts::ReviewItem;
using core::Json;

// Builds a node whose name derives from its id, "n" giving "Name n", the text the sessions below
// mention. Each chat becomes a provenance point at message "m1", in the order given, which matters
// because argue_it takes the first session with a subject.
store::MergedNode node(std::string id, std::vector<std::string> chats = {},
                       std::optional<std::string> discipline = std::nullopt) {
  store::MergedNode n;
  n.id = id;
  n.name = "Name " + id;
  n.statement = "Statement " + id;
  n.discipline = std::move(discipline);
  for (auto& c : chats) n.provenance.push_back({std::move(c), "m1"});
  return n;
}

store::MergedChain chain(std::vector<std::string> premises, std::string conclusion,
                         store::Relation relation = store::Relation::Entails,
                         std::optional<std::string> topic = std::nullopt) {
  store::MergedChain c;
  // Built before `conclusion` is moved from on the lines below.
  c.id = "ch_" + conclusion;
  c.premises = std::move(premises);
  c.conclusion = std::move(conclusion);
  c.relation = relation;
  c.topic = std::move(topic);
  return c;
}

// A session whose reply "m1" mentions `name`, highlighted "confusing" when
// asked, with an optional subject.
store::SessionRecord session(std::string id, std::string_view name, bool confusing, Json subject) {
  Json annotations = Json::array();
  if (confusing) {
    // The anchor's message id and quote agree with the single message built below and with the
    // "m1" that node() writes, so the highlight can be counted for a node called `name`. With
    // another name the mark would not belong to the node under test.
    annotations.push_back({{"id", "h"},
                           {"kind", "highlight"},
                           {"color", "confusing"},
                           {"anchor",
                            {{"messageId", "m1"}, {"quote", name}, {"prefix", ""}, {"suffix", ""}, {"start", 0}, {"end", 0}}},
                           {"createdAt", "2025-03-01T00:00:00.000Z"}});
  }
  Json record = {{"id", id},
                 {"title", "t"},
                 {"subject", std::move(subject)},
                 {"messages",
                  Json::array({{{"role", "assistant"},
                                {"id", "m1"},
                                {"content", Json::array({{{"type", "text"}, {"text", "About " + std::string(name) + "."}}})}}})},
                 {"annotations", annotations}};
  // The record goes through the real parser, so the tests see sessions in the shape that stored
  // JSON produces.
  auto parsed = store::SessionRecord::from_json(std::move(record));
  EXPECT_TRUE(parsed.has_value());
  return std::move(*parsed);
}

// The kind defaults to "course"; only the tests of outside_course need "general". Passing nullptr
// to session() in place of this gives a session without a subject.
Json subject(std::string_view discipline, std::string_view kind = "course") {
  return {{"discipline", discipline}, {"book", nullptr}, {"level", nullptr}, {"kind", kind}, {"source", "user"}};
}

// The unknown "x" sits between two known ids, so dropping it or moving it to the end would shift
// "b" and fail.
TEST(ReviewItemsTest, OneItemPerIdInOrderWithMissingOnesKeptInPlace) {
  auto items = review::review_items({node("a"), node("b")}, {}, {}, {"a", "x", "b"});
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].name, "Name a");
  EXPECT_EQ(items[0].statement, "Statement a");
  EXPECT_TRUE(items[0].in_map);
  EXPECT_EQ(items[1], ReviewItem::missing("x"));
  EXPECT_EQ(items[2].id, "b");
}

TEST(ReviewItemsTest, TheChainContextNamesUpToFourOtherPropositionsOfItsEntailments) {
  std::vector<store::MergedNode> nodes{node("c")};
  for (const char* p : {"p1", "p2", "p3", "p4", "p5", "q"}) nodes.push_back(node(p));
  // Three chains that between them cover an unrelated entailment, a repeated premise, a node that
  // is its own premise, an id with no node, and more names than the limit of four.
  std::vector<store::MergedChain> chains{
      chain({"q"}, "p1", store::Relation::Entails, "unrelated"),               // not about c
      chain({"p1", "p2", "p2", "c", "unnamed", "p3", "p4", "p5"}, "c"),        // the node itself is skipped
      chain({"c"}, "q", store::Relation::Entails, "cell biology"),
  };
  auto items = review::review_items(nodes, chains, {}, {"c", "q", "p5"});
  // For c the second chain gives p1 and p2, skips the repeat, c itself and "unnamed", then takes
  // p3 and p4; p5 is over the limit. The topic still comes from the third chain, read after the
  // list is full.
  EXPECT_EQ(items[0].chain, (ChainContext{{"Name p1", "Name p2", "Name p3", "Name p4"}, "cell biology"}));
  // q is a premise in the first chain and the conclusion in the third, so each gives one name, and
  // the first chain's topic wins.
  EXPECT_EQ(items[1].chain, (ChainContext{{"Name p1", "Name c"}, "unrelated"}));
  // p5 appears only in the second chain, which has no topic. There c is an ordinary premise and
  // takes the third slot, leaving p4 out.
  EXPECT_EQ(items[2].chain, (ChainContext{{"Name p1", "Name p2", "Name c", "Name p3"}, std::nullopt}));
}

TEST(ReviewItemsTest, ArgueItForNonEntailingChainsOrConfusingIdeasOfArguedDisciplines) {
  store::SessionRecords sessions;
  // All sessions mention "Name n" and differ in two things: whether the mention is marked
  // confusing, and the subject. s_plain is the one without a mark; s_none has a mark but no
  // subject.
  sessions.emplace("s_hist", session("s_hist", "Name n", true, subject("history")));
  sessions.emplace("s_bio", session("s_bio", "Name n", true, subject("biology")));
  sessions.emplace("s_plain", session("s_plain", "Name n", false, subject("history")));
  sessions.emplace("s_none", session("s_none", "Name n", true, nullptr));
  sessions.emplace("s_other", session("s_other", "Name n", true, subject("other")));
  struct Case {
    const char* name;
    store::MergedNode node;
    std::vector<store::MergedChain> chains;
    bool argue;
  } cases[] = {
      {"supports another node", node("n"), {chain({"n"}, "t", store::Relation::Supports)}, true},
      {"the conclusion of a contradiction", node("n"), {chain({"t"}, "n", store::Relation::Contradicts)}, true},
      {"only entailments, nothing confusing", node("n", {"s_plain"}, "history"), {chain({"t"}, "n")}, false},
      {"confusing, own discipline history", node("n", {"s_bio"}, "history"), {}, true},
      {"confusing, own discipline economics", node("n", {"s_bio"}, "economics"), {}, true},
      {"confusing, own discipline biology", node("n", {"s_hist"}, "biology"), {}, false},
      {"confusing, no discipline: the first session with a subject", node("n", {"gone", "s_none", "s_hist"}), {}, true},
      {"confusing, no discipline, a science subject", node("n", {"s_bio", "s_hist"}), {}, false},
      {"confusing, no discipline, a subject of the other family", node("n", {"s_other", "s_hist"}), {}, false},
      {"confusing, an unknown own discipline defers to the session", node("n", {"s_hist"}, "astrology"), {}, true},
      {"confusing, no session with a subject", node("n", {"s_none"}), {}, false},
  };
  for (const auto& c : cases) {
    // Node "t" exists only so that the chains' other end has a node. "gone" in the table has no
    // session at all, and is passed over just as s_none is.
    std::vector<store::MergedNode> nodes{c.node, node("t")};
    auto items = review::review_items(nodes, c.chains, sessions, {"n"});
    EXPECT_EQ(items[0].argue_it, c.argue) << c.name;
  }
  // The same kind of chain that sets argue_it leaves the context empty, because chain_context
  // skips every relation but Entails.
  auto supports = review::review_items({node("n"), node("t")}, {chain({"n"}, "t", store::Relation::Supports)}, {}, {"n"});
  EXPECT_EQ(supports[0].chain, std::nullopt) << "only entailments give a chain context";
}

TEST(ReviewItemsTest, GeneralOnlyWhenEverySourceSessionLoadedAndIsGeneral) {
  store::SessionRecords sessions;
  // g1 and g2 differ in discipline but share the kind, showing that only the kind counts. "bare"
  // has no subject, which is enough to make the flag false.
  sessions.emplace("g1", session("g1", "x", false, subject("history", "general")));
  sessions.emplace("g2", session("g2", "x", false, subject("biology", "general")));
  sessions.emplace("course", session("course", "x", false, subject("biology")));
  sessions.emplace("bare", session("bare", "x", false, nullptr));
  struct Case {
    std::vector<std::string> chats;
    bool general;
  } cases[] = {
      {{"g1", "g2", "g1"}, true}, {{"g1", "bare"}, false}, {{"g1", "course"}, false},
      {{"g1", "missing"}, false}, {{}, false},
  };
  // One session that is not general outweighs the others: g1 alone would pass, but g1 with "bare",
  // "course" or "missing" does not. A repeated g1 changes nothing, and an empty list is false.
  for (const auto& c : cases) {
    auto items = review::review_items({node("n", c.chats)}, {}, sessions, {"n"});
    EXPECT_EQ(items[0].outside_course, c.general) << ::testing::PrintToString(c.chats);
  }
}

class GraphReviewItemsTest : public ReviewFixture {};

TEST_F(GraphReviewItemsTest, ReadsTheMapAndTheSessionsBehindTheRequestedNodes) {
  // The one session is general, so outside_course can be true for "a" only if items() really
  // loaded it from the chat store.
  marked_session("s1", "About Name a.", {}, subject("history", "general"));
  // "b" has no source session, so its item is built from the map alone.
  nodes({{"a", {"s1"}, std::nullopt, std::nullopt, "Name a", "m1"}, {"b"}});
  review::GraphReviewItems items(std::make_shared<store::GraphStore>(graph()),
                                 std::make_shared<store::ChatStore>(core::DataDir(data.path())));
  auto got = items.items({"a", "x", "b"});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].name, "Name a");
  EXPECT_TRUE(got[0].outside_course);
  EXPECT_FALSE(got[1].in_map);
  EXPECT_EQ(got[2].statement, "statement of b");

  // A map that cannot be read: every item is missing.
  std::filesystem::remove(graph().nodes_path());
  // A directory in place of the nodes file makes the read itself fail. items() then answers with
  // one missing item per id, in request order, and loads no sessions.
  std::filesystem::create_directories(graph().nodes_path());
  EXPECT_EQ(items.items({"a", "b"}), (std::vector<ReviewItem>{ReviewItem::missing("a"), ReviewItem::missing("b")}));
}

// Both entries hold the same review state, due in seven days and last reviewed two days ago, so
// any difference in their due times comes from the mark alone.
TEST(GraphReviewTest, FieldGivesStrengthAndTheEffectiveDueTime) {
  store::ReviewDoc doc;
  store::NodeReview entry;
  entry.strength = 2;
  entry.next_due = store::review::iso(kNoon + 7 * kDay);
  entry.last_reviewed = store::review::iso(kNoon - 2 * kDay);
  doc.nodes.emplace("n", entry);
  doc.nodes.emplace("plain", entry);
  const review::GraphReview view(doc, std::make_shared<store::testing::FixedZone>(0), kNoon);

  // A "confusing" highlight made an hour ago, after the last review.
  store::SessionRecords sessions;
  auto marked = session("s", "Name n", true, nullptr);
  // Replaces the fixed creation time that session() writes, so that the mark falls between the
  // last review and the view's clock.
  marked.annotations[0].created_at = store::review::iso(kNoon - store::testing::kHourMs);
  sessions.emplace("s", std::move(marked));

  // The mark is newer than the last review, so the due time moves from seven days ahead to the
  // moment of the mark, one hour before noon. The strength stays 2. Comparing the dumped text also
  // fixes the order of the keys.
  EXPECT_EQ(core::dump_compact(view.field(node("n", {"s"}), sessions)).value(),
            R"({"strength":2,"nextDue":")" + store::review::iso(kNoon - store::testing::kHourMs) + R"("})");
  // "plain" has no provenance and so no mark, and keeps its stored due time.
  EXPECT_EQ(core::dump_compact(view.field(node("plain"), sessions)).value(),
            R"({"strength":2,"nextDue":")" + store::review::iso(kNoon + 7 * kDay) + R"("})");
  // A node without an entry gives JSON null rather than an object with default values.
  EXPECT_EQ(view.field(node("untracked"), sessions), nullptr);
}

}  // namespace
}  // namespace veltrani::api::testing
