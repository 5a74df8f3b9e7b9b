// Starting a review session over HTTP: the picked items, the saved practice
// session and its first turn with the scripted engine, today's open session
// answered again, and the refusals that must leave every file as it was.
#include <gtest/gtest.h>

#include <algorithm>

#include "api/testing/review_fixture.h"

namespace veltrani::api::testing {
namespace {

using core::Json;

// Adds a listing of the saved session files and an event counter to the shared fixture, so that a
// test can show both what a start left behind and what it announced.
class ReviewSessionTest : public ReviewFixture {
 protected:
  std::vector<std::string> session_files() {
    std::vector<std::string> out;
    std::error_code ec;
    // With an error code the iterator of a folder that does not exist is simply at its end, so the
    // list is empty and nothing is thrown.
    for (const auto& e : std::filesystem::directory_iterator(data.path() / "chats", ec)) {
      out.push_back(e.path().filename().string());
    }
    // A folder is listed in no fixed order; sorting allows exact comparisons.
    std::ranges::sort(out);
    return out;
  }
  static int count(const std::vector<std::string>& events, std::string_view name) {
    return static_cast<int>(std::ranges::count(events, name));
  }
};

TEST_F(ReviewSessionTest, AStartSavesAPracticeSessionOfThePickedNodesAndRunsItsFirstTurn) {
  // "b" entails "a": "a" waits for its prerequisite although it is the most
  // overdue; "c" is on the first level with "b" and more overdue.
  nodes({{"a"}, {"b"}, {"c"}, {"later"}});
  chain("ch1", {"b"}, "a");
  // The node "later" is due a day from now and must not be picked.
  put_doc({{"a", entry(2, kNoon - 3 * kDay)},
           {"b", entry(2, kNoon - kDay)},
           {"c", entry(2, kNoon - 2 * kDay)},
           {"later", entry(2, kNoon + kDay)}});
  // A start needs a strong model; without this slot it is refused with 503, as a later test shows.
  strong_slot();
  // The reply is queued before the request, because the first turn starts in the background as
  // soon as the session is made.
  engine->enqueue({{text("Let us begin.")}});
  start_review();

  auto reply = send("POST", "/api/review/session");
  ASSERT_EQ(reply.status, 200) << reply.body;
  Json answer = json(reply);
  const std::string id = answer["chatId"];
  EXPECT_TRUE(id.starts_with("chat_")) << id;
  // Node c is two days overdue and b one, so c leads; a is three days overdue but follows b.
  // Comparing the text also fixes the order of the members.
  EXPECT_EQ(compact(answer), R"({"chatId":")" + id + R"(","items":["c","b","a"]})");

  // The answer comes before the first turn has ended, so the file and the engine's requests are
  // read only once the session is idle.
  wait_idle(id);
  Json record = file(id);
  EXPECT_EQ(record["title"], "Review \u2014 Mar 5");
  EXPECT_EQ(record["kind"], "practice");
  EXPECT_EQ(compact(record["settings"]["model"]), R"({"provider":"scripted","id":"scripted-model"})");
  EXPECT_EQ(record["review"]["nodeIds"], Json::array({"c", "b", "a"}));
  EXPECT_EQ(record["review"]["examId"], nullptr);
  EXPECT_EQ(record["review"]["startedAt"], store::review::iso(kNoon));
  EXPECT_EQ(record["review"]["results"], Json::array());
  // At least one, because the turn may save more messages behind the opening one.
  ASSERT_GE(record["messages"].size(), 1u);
  EXPECT_EQ(record["messages"][0]["role"], "user");
  EXPECT_EQ(record["messages"][0]["content"], "Start my review");
  EXPECT_EQ(record["messages"][0]["timestamp"], store::review::iso(kNoon));
  // The document keeps the start time beside the chat id; the summary route gives out the id
  // alone.
  EXPECT_EQ(compact(review_json()["openSession"]),
            R"({"chatId":")" + id + R"(","startedAt":")" + store::review::iso(kNoon) + R"("})");

  // The tutor was told about the real propositions.
  auto requests = engine->requests();
  ASSERT_EQ(requests.size(), 1u);
  ASSERT_TRUE(requests[0].system.has_value());
  EXPECT_NE(requests[0].system->find("# Review session"), std::string::npos);
  EXPECT_NE(requests[0].system->find("name of c"), std::string::npos);
  EXPECT_NE(requests[0].system->find("statement of a"), std::string::npos);
  // Taking the events also empties the tap, so the second batch below holds only what the repeated
  // start caused.
  auto events = tap->take(rt);
  EXPECT_EQ(count(events, "review-changed"), 1);
  EXPECT_EQ(count(events, "chats-changed"), 1);

  // The same day, before any answer: the same session, no new turn.
  auto again = send("POST", "/api/review/session", R"({"examId":"ignored while a session is open"})");
  EXPECT_EQ(again.status, 200);
  // The exam id in this body names no exam, yet there is no 404: the open session is answered
  // first, and with the very same text.
  EXPECT_EQ(again.body, reply.body);
  EXPECT_EQ(engine->requests().size(), 1u);
  EXPECT_EQ(session_files().size(), 1u);
  events = tap->take(rt);
  EXPECT_EQ(count(events, "chats-changed"), 0);
  EXPECT_EQ(count(events, "review-changed"), 0);

  // Every node answered well: the next start makes a new session.
  Json finished = file(id);
  // The grades are written straight into the session file, one good first attempt for each picked
  // node, which leaves the session without open questions.
  for (const char* node : {"c", "b", "a"}) {
    finished["review"]["results"].push_back(
        {{"nodeId", node}, {"grade", "good"}, {"attempt", 1}, {"callId", "x"}, {"at", store::review::iso(kNoon)}});
  }
  put_session(id, compact(finished));
  // The new session runs a first turn of its own and needs a reply of its own.
  engine->enqueue({{text("Again.")}});
  Json next = json(send("POST", "/api/review/session"));
  ASSERT_TRUE(next["chatId"].is_string()) << compact(next);
  EXPECT_NE(next["chatId"], id);
  // The new session has taken the finished one's place in the document.
  EXPECT_EQ(review_json()["openSession"]["chatId"], next["chatId"]);
  wait_idle(next["chatId"].get<std::string>());
}

TEST_F(ReviewSessionTest, EightDueNodesGiveFiveItems) {
  std::vector<NodeSpec> specs;
  Json tracked = Json::object();
  for (int i = 0; i < 8; ++i) {
    std::string id = "n" + std::to_string(i);
    specs.push_back({id});
    // Node n0 is one day overdue and n7 eight, so a higher number means more overdue.
    tracked[id] = entry(1, kNoon - (i + 1) * kDay);
  }
  nodes(specs);
  put_doc(tracked);
  strong_slot();
  engine->enqueue({{text("ok")}});
  start_review();
  Json answer = json(send("POST", "/api/review/session", "{}"));
  // Of eight due nodes the five most overdue are picked, the most overdue first; n2, n1 and n0
  // wait.
  EXPECT_EQ(answer["items"], Json::array({"n7", "n6", "n5", "n4", "n3"}));
  wait_idle(answer["chatId"].get<std::string>());
}

TEST_F(ReviewSessionTest, AnExamNarrowsTheItemsAndNamesTheSession) {
  // The exam's scope reaches "bio" by its discipline and "from-chat" by its source session. "hist"
  // matches neither, and "bio-later" is in scope but due only in 20 days.
  nodes({{"bio", {}, "biology"}, {"hist", {}, "history"}, {"from-chat", {"chat_course"}}, {"bio-later", {}, "biology"}});
  Json exams = Json::array({{{"id", "exam_1"},
                             {"name", "Finals"},
                             {"date", "2025-06-01"},
                             {"scope", {{"disciplines", {"biology"}}, {"chatIds", {"chat_course"}}}},
                             {"createdAt", "2025-03-01T00:00:00.000Z"}}});
  put_doc({{"bio", entry(2, kNoon - kDay)},
           {"hist", entry(2, kNoon - kDay)},
           {"from-chat", entry(2, kNoon - 2 * kDay)},
           {"bio-later", entry(4, kNoon + 20 * kDay)}},
          exams);
  strong_slot();
  engine->enqueue({{text("ok")}});
  start_review();
  // The blanks around the id are trimmed before the exam is looked up, and the session file holds
  // the trimmed id.
  Json answer = json(send("POST", "/api/review/session", R"({"examId":" exam_1 "})"));
  // "from-chat" is two days overdue and "bio" one, hence this order.
  EXPECT_EQ(answer["items"], Json::array({"from-chat", "bio"}));
  const std::string id = answer["chatId"];
  wait_idle(id);
  EXPECT_EQ(file(id)["title"], "Review \u2014 Finals \u2014 Mar 5");
  EXPECT_EQ(file(id)["review"]["examId"], "exam_1");
}

TEST_F(ReviewSessionTest, RefusalsLeaveReviewJsonAndTheSessionFolderAsTheyWere) {
  nodes({{"hist", {}, "history"}, {"bio", {}, "biology"}, {"untracked"}});
  Json exams = Json::array({{{"id", "exam_bio"},
                             {"name", "Bio"},
                             {"date", "2025-06-01"},
                             {"scope", {{"disciplines", {"biology"}}}},
                             {"createdAt", "2025-03-01T00:00:00.000Z"}}});
  // Only a history node is due; seeding would add "untracked".
  put_doc({{"hist", entry(2, kNoon - kDay)}, {"bio", entry(2, kNoon + kDay)}}, exams);
  // Compared as text at the end, so even a reformatting of the same content would show.
  const std::string before = review_text();
  strong_slot();
  start_review();
  // The cases go from the body's shape to the exam lookup to what is due. "exam_bio" gets 409
  // because its one biology node is due tomorrow, and the overdue history node lies outside its
  // scope.
  struct Case {
    const char* body;
    int status;
    const char* answer;
  } cases[] = {
      {"not json", 400, R"({"error":"the body must be JSON"})"},
      {R"({"examId":""})", 400, R"({"error":"examId must be a string when given"})"},
      {R"({"examId":"   "})", 400, R"({"error":"examId must be a string when given"})"},
      {R"({"examId":5})", 400, R"({"error":"examId must be a string when given"})"},
      {R"({"examId":{"id":"exam_bio"}})", 400, R"({"error":"examId must be a string when given"})"},
      {R"({"examId":"exam_gone"})", 404, R"({"error":"unknown exam","code":"not_found"})"},
      {R"({"examId":"exam_bio"})", 409, R"({"error":"nothing is due for review right now","code":"nothing_due"})"},
  };
  for (const auto& c : cases) {
    auto reply = send("POST", "/api/review/session", c.body);
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_EQ(reply.body, c.answer) << c.body;
  }
  // This also rules out a saved seeding: a refused start must not leave "untracked" in the file.
  EXPECT_EQ(review_text(), before);
  EXPECT_TRUE(session_files().empty());
  EXPECT_TRUE(tap->take(rt).empty());
}

TEST_F(ReviewSessionTest, BodiesWithoutAnExamAllStartTheSameSession) {
  nodes({{"a"}});
  put_doc({{"a", entry(2, kNoon - kDay)}});
  strong_slot();
  engine->enqueue({{text("ok")}});
  start_review();
  // The empty body opens the session; the bodies below then have to be answered with it.
  auto first = send("POST", "/api/review/session", "");
  ASSERT_EQ(first.status, 200) << first.body;
  wait_idle(json(first)["chatId"].get<std::string>());
  // None of these names an exam. Blank text, a list and a number pass like an empty object, and a
  // null examId counts as absent.
  for (const char* body : {" \r\n\t", "{}", "[]", "5", R"({"examId":null})", R"({"other":1})"}) {
    auto reply = send("POST", "/api/review/session", body);
    EXPECT_EQ(reply.status, 200) << body;
    EXPECT_EQ(reply.body, first.body) << body;
  }
  // Seven starts have left one session file.
  EXPECT_EQ(session_files().size(), 1u);
}

TEST_F(ReviewSessionTest, WithoutAStrongModelTheRefusalIs503AndNoSessionIsSaved) {
  nodes({{"a"}});
  put_doc({{"a", entry(2, kNoon - kDay)}});
  const std::string before = review_text();
  // No strong slot is set up here, which is what this test is about; a node is due, so the refusal
  // cannot come from an empty review.
  start_review();
  auto reply = send("POST", "/api/review/session");
  EXPECT_EQ(reply.status, 503) << reply.body;
  EXPECT_EQ(json(reply)["code"], "models_not_configured") << reply.body;
  EXPECT_TRUE(session_files().empty());
  EXPECT_EQ(review_text(), before);
}

TEST_F(ReviewSessionTest, AFailedFinalWriteRemovesTheNewSession) {
  // "review.json" is a folder: it reads as the empty document, so the first
  // seeding makes the confusing node due now, and the final write fails.
  std::filesystem::create_directories(review_path());
  marked_session("chat_src", "Mitosis splits one cell into two.", {{"confusing", "Mitosis splits"}});
  nodes({{"m", {"chat_src"}, std::nullopt, std::nullopt, "Mitosis", "m1"}});
  strong_slot();
  start_review();
  auto reply = send("POST", "/api/review/session");
  EXPECT_EQ(reply.status, 500) << reply.body;
  EXPECT_TRUE(json(reply)["error"].get<std::string>().starts_with("your input could not be saved: ")) << reply.body;
  // The source session is the only file left, so the session saved on the way was taken away
  // again.
  EXPECT_EQ(session_files(), std::vector<std::string>{"chat_src.json"});
  EXPECT_EQ(count(tap->take(rt), "chats-changed"), 0);
  // The failure comes before the first turn, so the engine was not asked; that is why no reply is
  // queued.
  EXPECT_TRUE(engine->requests().empty());
}

}  // namespace
}  // namespace veltrani::api::testing
