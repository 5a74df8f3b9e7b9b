// The review summary and the exam routes over HTTP, with a fixed clock and
// day zone.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "api/testing/review_fixture.h"

namespace veltrani::api::testing {
namespace {

using core::Json;
using store::testing::kHourMs;

// Shows whether a file was replaced: a fresh file put in its place has another inode even when the
// text is the same, which comparing the text would not reveal. Zero stands for a file that stat
// cannot reach.
ino_t inode_of(const std::filesystem::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A session file carrying a review rider; `results` is the rider's list.
std::string rider_session(std::string_view id, const Json& node_ids, const Json& results) {
  // The rider's own start time is fixed. Tests that vary the start do so in the review document's
  // openSession.
  Json record = {{"id", id},
                 {"title", "Review"},
                 {"createdAt", "2025-03-05T08:00:00.000Z"},
                 {"updatedAt", "2025-03-05T08:00:00.000Z"},
                 {"kind", "practice"},
                 {"messages", Json::array()},
                 {"review",
                  {{"nodeIds", node_ids}, {"startedAt", "2025-03-05T08:00:00.000Z"}, {"results", results}}}};
  return core::dump_compact(record).value();
}

// Only the node, the grade and the attempt vary between the cases, so the call id and the time are
// constants.
Json result(std::string_view node, std::string_view grade, int attempt) {
  return {{"nodeId", node}, {"grade", grade}, {"attempt", attempt}, {"callId", "c"}, {"at", "2025-03-05T09:00:00.000Z"}};
}

class ReviewSummaryTest : public ReviewFixture {};

// Even a read can write: the first summary creates the document. The second request shows that
// this happens once.
TEST_F(ReviewSummaryTest, AnEmptyMapWritesTheFirstDocumentOnceAndAnswersZeroes) {
  start_review();
  auto first = send("GET", "/api/review");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, R"({"dueCount":0,"today":{"items":0,"minutes":0},"exams":[],"openSession":null})");
  ASSERT_TRUE(std::filesystem::exists(review_path()));
  // The stamp comes from the fixture's fixed clock, so it can be compared exactly.
  EXPECT_EQ(review_json()["initializedAt"], store::review::iso(kNoon));
  EXPECT_EQ(tap->take(rt), std::vector<std::string>{"review-changed"});

  // Taken after the first answer; the text and the inode together show that the second request
  // neither changed nor replaced the file.
  const auto inode = inode_of(review_path());
  const std::string before = review_text();
  auto second = send("GET", "/api/review");
  EXPECT_EQ(second.body, first.body);
  EXPECT_EQ(review_text(), before);
  EXPECT_EQ(inode_of(review_path()), inode) << "the file was rewritten";
  EXPECT_TRUE(tap->take(rt).empty());
}

TEST_F(ReviewSummaryTest, CountsDueNowAndBeforeTomorrowInTheLocalDay) {
  // Two hours east of UTC: local midnight is 22:00Z, so a node due at 23:00Z
  // today falls on the learner's tomorrow.
  nodes({{"yesterday"}, {"later-today"}, {"late-evening"}, {"tomorrow"}});
  // The clock stands at 12:00Z. "later-today" falls at 18:00Z, before the local midnight, and
  // "late-evening" an hour after it. "gone-from-map" is overdue but has no node.
  put_doc({{"yesterday", entry(2, kNoon - kDay)},
           {"later-today", entry(2, kNoon + 6 * kHourMs)},
           {"late-evening", entry(2, kNoon + 11 * kHourMs)},
           {"tomorrow", entry(2, kNoon + kDay)},
           {"gone-from-map", entry(2, kNoon - kDay)}});
  start_review(std::make_shared<store::testing::FixedZone>(2 * kHourMs));
  auto reply = send("GET", "/api/review");
  EXPECT_EQ(reply.status, 200);
  Json body = json(reply);
  // Only "yesterday" is due already; the entry without a node is not counted although it is just
  // as late.
  EXPECT_EQ(body["dueCount"], 1);
  // The items are "yesterday" and "later-today", and two items give 6 - 6 / 2 = 3 minutes.
  EXPECT_EQ(compact(body["today"]), R"({"items":2,"minutes":3})");
  EXPECT_TRUE(tap->take(rt).empty()) << "nothing new to seed";
}

TEST_F(ReviewSummaryTest, SevenItemsTakeElevenMinutesAndNewNodesAreSeeded) {
  std::vector<NodeSpec> specs;
  Json tracked = Json::object();
  for (int i = 0; i < 7; ++i) {
    std::string id = "n" + std::to_string(i);
    specs.push_back({id});
    // Node n0 is due exactly now, which still counts as due; the others are one to six hours late.
    tracked[id] = entry(1, kNoon - i * kHourMs);
  }
  // This node is left out of the tracked entries, so the request itself has to seed it.
  specs.push_back({"fresh", {}, std::nullopt, store::review::iso(kNoon - kHourMs)});
  nodes(specs);
  put_doc(tracked);
  start_review();
  Json body = json(send("GET", "/api/review"));
  EXPECT_EQ(body["dueCount"], 7);
  // Seven items give 21 - 21 / 2 = 21 - 10 = 11 minutes. The fresh node is due in 23 hours, which
  // is tomorrow, so it adds nothing.
  EXPECT_EQ(compact(body["today"]), R"({"items":7,"minutes":11})");
  // The node born an hour ago is new: strength 1, due a day after its birth.
  Json fresh = review_json()["nodes"]["fresh"];
  EXPECT_EQ(fresh["seeded"], "new");
  EXPECT_EQ(fresh["nextDue"], store::review::iso(kNoon - kHourMs + kDay));
  // Seeding one node is a single write and so a single event; the seven tracked nodes need none.
  EXPECT_EQ(tap->take(rt), std::vector<std::string>{"review-changed"});
}

TEST_F(ReviewSummaryTest, ExamsAreListedByDateThenCreationAndPastOnesStay) {
  // The name repeats the id, so a failed comparison reads by itself.
  auto exam = [](std::string id, std::string date, std::string created) {
    return Json{{"id", id},
                {"name", id},
                {"date", date},
                {"scope", {{"disciplines", {"biology"}}}},
                {"createdAt", created}};
  };
  // Stored out of order on purpose, with the older of the two exams of 1 June behind the newer
  // one.
  put_doc(Json::object(), Json::array({exam("june-2-old", "2025-06-02", "2025-01-01T00:00:00.000Z"),
                                       exam("june-1-late", "2025-06-01", "2025-02-01T00:00:00.000Z"),
                                       exam("june-1-early", "2025-06-01", "2025-01-01T00:00:00.000Z"),
                                       exam("past", "2024-12-01", "2024-11-01T00:00:00.000Z")}));
  start_review();
  Json body = json(send("GET", "/api/review"));
  std::vector<std::string> ids;
  for (const auto& e : body["exams"]) ids.push_back(e["id"]);
  // The date decides first and the creation time only between the two exams of 1 June. The exam of
  // December 2024 leads the list, since past exams are not filtered out.
  EXPECT_EQ(ids, (std::vector<std::string>{"past", "june-1-early", "june-1-late", "june-2-old"}));
  // A scope that has no sessions is written without a chatIds member, not with an empty list.
  EXPECT_EQ(compact(body["exams"][0]),
            R"({"id":"past","name":"past","date":"2024-12-01","scope":{"disciplines":["biology"]},"createdAt":"2024-11-01T00:00:00.000Z"})");
}

TEST_F(ReviewSummaryTest, TheOpenSessionIsShownOnlyWhileTodaysRiderHasQuestionsLeft) {
  // A node is done once it is answered good or partial, or once a retry follows a first miss. The
  // last two cases turn on the start time alone, as they have no answers.
  struct Case {
    const char* name;
    Json results;
    std::string started_at;
    bool open;
  } cases[] = {
      {"no answers yet", Json::array(), "2025-03-05T08:00:00.000Z", true},
      {"every node answered good or partial",
       Json::array({result("a", "good", 1), result("b", "partial", 1)}), "2025-03-05T08:00:00.000Z", false},
      {"a first miss waits for its retry", Json::array({result("a", "good", 1), result("b", "miss", 1)}),
       "2025-03-05T08:00:00.000Z", true},
      {"the retry after a miss finishes it",
       Json::array({result("a", "good", 1), result("b", "miss", 1), result("b", "good", 2)}),
       "2025-03-05T08:00:00.000Z", false},
      {"started yesterday", Json::array(), "2025-03-04T23:00:00.000Z", false},
      {"an unreadable start", Json::array(), "yesterday", false},
  };
  // "gone" left the map: it never keeps the session open.
  nodes({{"a"}, {"b"}});
  start_review();
  for (const auto& c : cases) {
    // Each case overwrites the same session file and document while the server keeps running, so a
    // case also shows that the state of the one before is not held on to.
    put_session("chat_r", rider_session("chat_r", {"a", "gone", "b"}, c.results));
    // Both nodes are due only in three days, so the session is open or closed by its answers and
    // its start, not by what is due. The varied start time goes into the document.
    put_doc({{"a", entry(2, kNoon + 3 * kDay)}, {"b", entry(2, kNoon + 3 * kDay)}}, Json::array(),
            {{"chatId", "chat_r"}, {"startedAt", c.started_at}});
    Json body = json(send("GET", "/api/review"));
    EXPECT_EQ(compact(body["openSession"]), c.open ? R"({"chatId":"chat_r"})" : "null") << c.name;
  }
  // The document still names the session as started today; only its file is gone.
  std::filesystem::remove(data.path() / "chats" / "chat_r.json");
  put_doc(Json::object(), Json::array(), {{"chatId", "chat_r"}, {"startedAt", "2025-03-05T08:00:00.000Z"}});
  EXPECT_EQ(json(send("GET", "/api/review"))["openSession"], nullptr) << "a session file that is gone";
}

TEST_F(ReviewSummaryTest, AMapThatCannotBeReadAnswers500AndWritesNothing) {
  // A folder where the map's file belongs makes reading the map fail.
  std::filesystem::create_directories(data.path() / "graph" / "nodes.jsonl");
  start_review();
  auto reply = send("GET", "/api/review");
  EXPECT_EQ(reply.status, 500);
  EXPECT_TRUE(json(reply)["error"].get<std::string>().starts_with("your input could not be saved: ")) << reply.body;
  // The map is loaded before the document is synced, so the failure leaves not even a first, empty
  // document behind.
  EXPECT_FALSE(std::filesystem::exists(review_path()));
  EXPECT_TRUE(tap->take(rt).empty());
}

TEST_F(ReviewSummaryTest, SessionsThatDoNotLoadAreLeftOutOfTheMarks) {
  // The node is confusing in the one session that loads; the others are
  // missing, from a newer version, damaged, or not a safe id.
  marked_session("chat_ok", "Osmosis moves water.", {{"confusing", "Osmosis"}});
  put_session("chat_new", R"({"id":"chat_new","title":"t","version":7,"messages":[]})");
  put_session("chat_bad", "{not json");
  // The node names five sources, with the loadable one last, so the four that fail must not end
  // the search early.
  nodes({{"osmosis", {"chat_gone", "chat_new", "chat_bad", "../up", "chat_ok"}, std::nullopt, std::nullopt, "Osmosis", "m1"}});
  start_review();
  auto reply = send("GET", "/api/review");
  ASSERT_EQ(reply.status, 200) << reply.body;
  // A node marked confusing is due at once, unlike a new one, which waits a day.
  EXPECT_EQ(json(reply)["dueCount"], 1);
  Json entry = review_json()["nodes"]["osmosis"];
  // This seed can only come from the mark in "chat_ok", the one source that loads.
  EXPECT_EQ(entry["seeded"], "confusing");
  EXPECT_EQ(entry["strength"], 0);
}

TEST_F(ReviewSummaryTest, SessionsKeptBetweenRequestsAreReadAgainOnceTheirFileChanges) {
  // Reviewed yesterday and due next week, until the learner marks it
  // confusing today.
  marked_session("chat_src", "Osmosis moves water.");
  // The node has this one session as its source, so whatever changes below comes from that file.
  nodes({{"osmosis", {"chat_src"}, std::nullopt, std::nullopt, "Osmosis", "m1"}});
  Json tracked = entry(3, kNoon + 7 * kDay);
  // The last review is at noon yesterday. The mark set further down is from 11:00 today and
  // therefore newer than the review.
  tracked["lastReviewed"] = store::review::iso(kNoon - kDay);
  put_doc({{"osmosis", tracked}});
  start_review();
  EXPECT_EQ(json(send("GET", "/api/review"))["dueCount"], 0);
  // Asked twice, so that a session kept from the first request is at hand when its file changes
  // below.
  EXPECT_EQ(json(send("GET", "/api/review"))["dueCount"], 0);

  marked_session("chat_src", "Osmosis moves water.", {{"confusing", "Osmosis", store::review::iso(kNoon - kHourMs)}});
  // The new mark outweighs the stored due date a week ahead, and the running server notices it
  // without a restart.
  EXPECT_EQ(json(send("GET", "/api/review"))["dueCount"], 1);
  std::filesystem::remove(data.path() / "chats" / "chat_src.json");
  // With the session file gone its mark is gone too, and the node is back to its date next week.
  EXPECT_EQ(json(send("GET", "/api/review"))["dueCount"], 0);
}

class ExamRoutesTest : public ReviewFixture {};

// The host's own zone, as TZ names it, decides "today".
class HostZoneExamTest : public ExamRoutesTest {
 protected:
  HostZoneExamTest() {
    // Remembered before it is overwritten, so the destructor can put the process back for the
    // tests that follow.
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    ::setenv("TZ", "Pacific/Auckland", 1);
    ::tzset();
  }
  ~HostZoneExamTest() override {
    // The server is dropped before TZ changes back, so it cannot read the zone while that is being
    // restored.
    served.reset();
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty when TZ was not set at all; the destructor then unsets it, which is not the same as
  // setting it to an empty text.
  std::optional<std::string> saved_;
};

TEST_F(HostZoneExamTest, TodayIsTheLearnersLocalDay) {
  // Without the zone files the C library would fall back to UTC, where 5 March is still today, and
  // the first check would fail for the wrong reason.
  if (!std::filesystem::exists("/usr/share/zoneinfo/Pacific/Auckland")) GTEST_SKIP() << "tzdata is not installed";
  // Noon in UTC on 5 March is one in the morning of 6 March in Auckland.
  auto config = ServerConfig::create(data.path());
  // The configuration gets the fixed clock but no zone, so the server takes the host's. That is
  // why this test does not go through start_review.
  config.clock = clock;
  served.emplace(rt, std::move(config));
  // The same instant makes 5 March yesterday in Auckland and 6 March today, so one is refused and
  // the other accepted.
  auto past = send("POST", "/api/review/exams", R"({"name":"A","date":"2025-03-05","scope":{"disciplines":["law"]}})");
  EXPECT_EQ(past.body, R"({"error":"the exam date is in the past","code":"bad_date"})");
  auto today = send("POST", "/api/review/exams", R"({"name":"A","date":"2025-03-06","scope":{"disciplines":["law"]}})");
  EXPECT_EQ(today.status, 200) << today.body;
}

TEST_F(ExamRoutesTest, RefusalsComeInTheirOrderAndChangeNothing) {
  // The checks run in the order name, date, scope, its two lists, known disciplines, and last
  // whether anything was picked. Several bodies break more than one rule, and the answer shows
  // which is met first: a past date beside a list as scope is reported as the date. The 29th of
  // February fails because 2025 is not a leap year.
  struct Case {
    const char* body;
    int status;
    const char* answer;
  } cases[] = {
      {R"({})", 400, R"({"error":"the exam needs a name","code":"bad_name"})"},
      {R"([])", 400, R"({"error":"the exam needs a name","code":"bad_name"})"},
      {R"({"name":5,"date":"bad"})", 400, R"({"error":"the exam needs a name","code":"bad_name"})"},
      {R"({"name":" \t "})", 400, R"({"error":"the exam needs a name","code":"bad_name"})"},
      {R"({"name":"A","scope":[]})", 400, R"({"error":"date must be a calendar date, YYYY-MM-DD","code":"bad_date"})"},
      {R"({"name":"A","date":20250601})", 400,
       R"({"error":"date must be a calendar date, YYYY-MM-DD","code":"bad_date"})"},
      {R"({"name":"A","date":"2025-6-01"})", 400,
       R"({"error":"date must be a calendar date, YYYY-MM-DD","code":"bad_date"})"},
      {R"({"name":"A","date":"2025-02-29"})", 400,
       R"({"error":"date must be a calendar date, YYYY-MM-DD","code":"bad_date"})"},
      {R"({"name":"A","date":"2025-03-04","scope":[]})", 400,
       R"({"error":"the exam date is in the past","code":"bad_date"})"},
      {R"({"name":"A","date":"2025-06-01","scope":[]})", 400, R"({"error":"scope must be an object"})"},
      {R"({"name":"A","date":"2025-06-01","scope":"biology"})", 400, R"({"error":"scope must be an object"})"},
      {R"({"name":"A","date":"2025-06-01","scope":{"disciplines":"biology"}})", 400,
       R"({"error":"scope.disciplines must be a list of strings"})"},
      {R"({"name":"A","date":"2025-06-01","scope":{"disciplines":["biology",3],"chatIds":5}})", 400,
       R"({"error":"scope.disciplines must be a list of strings"})"},
      {R"({"name":"A","date":"2025-06-01","scope":{"disciplines":["astrology"],"chatIds":[null]}})", 400,
       R"({"error":"scope.chatIds must be a list of strings"})"},
      {R"({"name":"A","date":"2025-06-01","scope":{"disciplines":["biology","astro\"logy"]}})", 400,
       R"({"error":"\"astro\\\"logy\" is not a known discipline","code":"unknown_discipline"})"},
      {R"({"name":"A","date":"2025-06-01"})", 400,
       R"({"error":"pick at least one discipline or session","code":"empty_scope"})"},
      {R"({"name":"A","date":"2025-06-01","scope":null})", 400,
       R"({"error":"pick at least one discipline or session","code":"empty_scope"})"},
      {R"({"name":"A","date":"2025-06-01","scope":{"disciplines":["  ",""],"chatIds":[]}})", 400,
       R"({"error":"pick at least one discipline or session","code":"empty_scope"})"},
  };
  // One server takes the whole list of cases, so the two checks after the loop cover them
  // together.
  start_review();
  for (const auto& c : cases) {
    auto reply = send("POST", "/api/review/exams", c.body);
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_EQ(reply.body, c.answer) << c.body;
  }
  // A refused exam does not get as far as the update, so not even a first document is created.
  EXPECT_FALSE(std::filesystem::exists(review_path()));
  EXPECT_TRUE(tap->take(rt).empty());
}

TEST_F(ExamRoutesTest, ANewExamIsCleanedAppendedAndAnnounced) {
  start_review();
  // The body holds what has to be cleaned: blanks around the name, one discipline given twice once
  // it is trimmed, an empty entry, and a member that is not known.
  auto reply = send("POST", "/api/review/exams",
                    R"({"name":"  Midterm ","date":"2026-06-01","scope":{"disciplines":["biology"," biology",""]},"x":1})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  Json exam = json(reply);
  const std::string id = exam["id"];
  EXPECT_TRUE(id.starts_with("exam_")) << id;
  // The name is trimmed, the two spellings of biology have become one, the empty entry and "x" are
  // gone, and no chatIds member is written.
  EXPECT_EQ(compact(exam), R"({"id":")" + id +
                               R"(","name":"Midterm","date":"2026-06-01","scope":{"disciplines":["biology"]},"createdAt":")" +
                               store::review::iso(kNoon) + R"("})");
  // What is stored and what was answered are the same record, id and creation time included.
  EXPECT_EQ(review_json()["exams"], Json::array({exam}));
  EXPECT_EQ(tap->take(rt), std::vector<std::string>{"review-changed"});

  // An exam today is not in the past; a scope of sessions alone will do.
  auto today = send("POST", "/api/review/exams", R"({"name":"Quiz","date":"2025-03-05","scope":{"chatIds":["chat_a"]}})");
  EXPECT_EQ(today.status, 200) << today.body;
  // As with disciplines alone, the empty list is left out of the scope.
  EXPECT_EQ(compact(json(today)["scope"]), R"({"chatIds":["chat_a"]})");
  EXPECT_EQ(review_json()["exams"].size(), 2u);
}

TEST_F(ExamRoutesTest, DeletingRemovesTheExamOnceThenAnswersNotFound) {
  start_review();
  const std::string id = json(send("POST", "/api/review/exams",
                                   R"({"name":"Finals","date":"2025-06-01","scope":{"disciplines":["history"]}})"))["id"];
  // Discards the event of the creation, so that the next batch holds only the deletion's.
  tap->take(rt);
  auto first = send("DELETE", "/api/review/exams/" + id);
  EXPECT_EQ(first.status, 204);
  EXPECT_EQ(first.body, "");
  // The last exam leaves an empty list behind; the member itself stays.
  EXPECT_EQ(review_json()["exams"], Json::array());
  EXPECT_EQ(tap->take(rt), std::vector<std::string>{"review-changed"});

  const auto inode = inode_of(review_path());
  // The first target is the id just deleted, the second one that never existed and whose blank is
  // percent-encoded in the path.
  for (const std::string& target : {id, std::string("exam%20unknown")}) {
    auto again = send("DELETE", "/api/review/exams/" + target);
    EXPECT_EQ(again.status, 404) << target;
    EXPECT_EQ(again.body, R"({"error":"unknown exam","code":"not_found"})");
  }
  // The inode would change if a refused deletion saved the unchanged document again.
  EXPECT_EQ(inode_of(review_path()), inode);
  EXPECT_TRUE(tap->take(rt).empty());
}

}  // namespace
}  // namespace veltrani::api::testing
