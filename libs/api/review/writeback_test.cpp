// Carrying a review session's grades into "review.json" and its rider.
#include "api/review/writeback.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "api/testing/review_fixture.h"

namespace veltrani::api::testing {
namespace {

using core::Json;

// Node a: a practice problem concluded "good" (its result stamped 10:02).
// Node b: an open response graded "miss" by a result without a timestamp,
// then a retry concluded "good" whose result time does not read; both are
// graded at the write-back's own time.
constexpr std::string_view kTranscript = R"([
  {"role":"user","id":"u0","content":"Start my review","timestamp":"2025-03-05T10:00:00.000Z"},
  {"role":"assistant","id":"a1","content":[{"type":"toolCall","id":"c_p1","name":"problem","arguments":{"target":["a"]}}]},
  {"role":"toolResult","id":"r1","toolCallId":"c_p1","toolName":"problem","content":[],"isError":false,"details":{"targets":["a"]},"timestamp":"2025-03-05T10:01:00.000Z"},
  {"role":"assistant","id":"a2","content":[{"type":"toolCall","id":"c_c1","name":"conclude","arguments":{"grade":"good"}}]},
  {"role":"toolResult","id":"r2","toolCallId":"c_c1","toolName":"conclude","content":[],"isError":false,"details":{},"timestamp":"2025-03-05T10:02:00.000Z"},
  {"role":"assistant","id":"a3","content":[{"type":"toolCall","id":"c_o1","name":"open_response","arguments":{"nodeId":" b "}}]},
  {"role":"toolResult","id":"r3","toolCallId":"c_o1","toolName":"open_response","content":[],"isError":false,"details":{},"timestamp":"2025-03-05T10:03:00.000Z"},
  {"role":"assistant","id":"a4","content":[{"type":"toolCall","id":"c_g1","name":"grade_response","arguments":{}}]},
  {"role":"toolResult","id":"r4","toolCallId":"c_g1","toolName":"grade_response","content":[],"isError":false,"details":{"forCallId":"c_o1","overall":"miss"}},
  {"role":"assistant","id":"a5","content":[{"type":"toolCall","id":"c_p2","name":"problem","arguments":{"target":["b"]}}]},
  {"role":"toolResult","id":"r5","toolCallId":"c_p2","toolName":"problem","content":[],"isError":false,"timestamp":"2025-03-05T10:05:00.000Z"},
  {"role":"assistant","id":"a6","content":[{"type":"toolCall","id":"c_c2","name":"conclude","arguments":{"grade":"good"}}]},
  {"role":"toolResult","id":"r6","toolCallId":"c_c2","toolName":"conclude","content":[],"isError":false,"details":{},"timestamp":"soon"},
  {"role":"assistant","id":"a7","content":[{"type":"text","text":"Well done."}]}
])";

// Gives 0 when the file cannot be read. A file replaced through a rename gets a new inode even if
// its text is the same, so comparing inodes shows a rewrite that comparing text would miss.
ino_t inode_of(const std::filesystem::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// One history row as "review.json" stores it; the key joins session and grading call, as in
// "chat_w:c_c1".
Json row(std::string_view at, std::string_view grade, int attempt, std::string_view key) {
  return {{"at", at}, {"grade", grade}, {"attempt", attempt}, {"key", key}};
}

// One result as the rider stores it. Unlike a history row it names its node, and its call id has
// no session prefix.
Json result(std::string_view node, std::string_view grade, int attempt, std::string_view call, std::string_view at) {
  return {{"nodeId", node}, {"grade", grade}, {"attempt", attempt}, {"callId", call}, {"at", at}};
}

class WritebackTest : public ReviewFixture {
 protected:
  // Writes session "chat_w" to disk with the given transcript. Without `rider` the record has no
  // "review" member at all, which is what makes write-back leave it alone; an empty `results`
  // still counts as a rider.
  void review_session(const Json& results = Json::array(), std::string_view messages = kTranscript,
                      bool rider = true) {
    Json record = {{"id", "chat_w"},
                   {"title", "Review"},
                   {"createdAt", "2025-03-05T10:00:00.000Z"},
                   {"updatedAt", "2025-03-05T10:00:00.000Z"},
                   {"kind", "practice"},
                   {"settings", {{"model", {{"provider", "scripted"}, {"id", "scripted-model"}}}}},
                   {"messages", core::parse_json(messages).value()}};
    if (rider) {
      record["review"] = {{"nodeIds", {"a", "b"}}, {"startedAt", "2025-03-05T10:00:00.000Z"}, {"results", results}};
    }
    put_session("chat_w", compact(record));
  }
  bool write_back() { return review::writeback(state(), "chat_w"); }
  Json rider_results() { return file("chat_w")["review"]["results"]; }

  // What the fixture transcript leaves, graded at noon.
  static Json expected_b() {
    const std::string now = store::review::iso(kNoon);
    return {{"strength", 1},
            {"lastReviewed", now},
            {"nextDue", store::review::iso(kNoon + kDay)},
            {"seeded", "new"},
            {"seededAt", now},
            {"history", {row(now, "miss", 1, "chat_w:c_g1"), row(now, "good", 2, "chat_w:c_c2")}}};
  }
};

// Covers the whole path on a node that exists (a) and one that does not (b), then repeats the call
// to show that it changes nothing.
TEST_F(WritebackTest, GradesMoveTheLadderAndBecomeRiderResultsOnce) {
  put_doc({{"a", entry(2, kNoon - kDay)}});
  review_session();
  start_review();
  EXPECT_TRUE(write_back());

  Json nodes = review_json()["nodes"];
  // A good first attempt lifts a from 2 to 3. The seven days to the next review run from the
  // answer at 10:02 on March 5, not from the noon of the write-back, and so end at 10:02 on March
  // 12.
  EXPECT_EQ(nodes["a"]["strength"], 3);
  EXPECT_EQ(nodes["a"]["lastReviewed"], "2025-03-05T10:02:00.000Z");
  EXPECT_EQ(nodes["a"]["nextDue"], "2025-03-12T10:02:00.000Z");
  EXPECT_EQ(nodes["a"]["history"], Json::array({row("2025-03-05T10:02:00.000Z", "good", 1, "chat_w:c_c1")}));
  EXPECT_EQ(nodes["b"], expected_b());
  const std::string now = store::review::iso(kNoon);
  EXPECT_EQ(rider_results(), Json::array({result("a", "good", 1, "c_c1", "2025-03-05T10:02:00.000Z"),
                                          result("b", "miss", 1, "c_g1", now), result("b", "good", 2, "c_c2", now)}));
  // Three grades and two store updates still make one announcement. Taking it here also empties
  // the tap, so the check at the end sees only what the second call sends.
  EXPECT_EQ(tap->take(rt), std::vector<std::string>{"review-changed"});

  // The next turn's write-back sees the same answers: nothing changes.
  const std::string doc = review_text();
  const auto inode = inode_of(review_path());
  // With the clock a day on, applying b's answers again would stamp them with a different time, so
  // a repeat could not hide behind identical text.
  clock->set(kNoon + kDay);
  EXPECT_FALSE(write_back());
  EXPECT_EQ(review_text(), doc);
  EXPECT_EQ(inode_of(review_path()), inode);
  EXPECT_EQ(rider_results().size(), 3u);
  EXPECT_TRUE(tap->take(rt).empty());
}

TEST_F(WritebackTest, AnAnswerWhoseHistoryRowWasTrimmedAwayIsNotAppliedAgain) {
  // Twenty later answers pushed the row of call c_c1 out of a's history;
  // the rider still remembers that answer.
  Json a = entry(4, kNoon + 14 * kDay);
  // None of these rows carries the key "chat_w:c_c1", so the document alone gives no sign that the
  // answer was counted before. Only the rider's result can prevent a second step up.
  for (int i = 0; i < 20; ++i) a["history"].push_back(row("2025-03-05T11:00:00.000Z", "good", 1, "later:" + std::to_string(i)));
  a["lastReviewed"] = "2025-03-05T11:00:00.000Z";
  put_doc({{"a", a}});
  review_session(Json::array({result("a", "good", 1, "c_c1", "2025-03-05T10:02:00.000Z")}));
  start_review();
  // The call still reports a change because b's two answers are new: node a must stay exactly as
  // it was, while the rider grows from one result to three.
  EXPECT_TRUE(write_back());
  Json nodes = review_json()["nodes"];
  EXPECT_EQ(nodes["a"], a);
  EXPECT_EQ(nodes["b"], expected_b());
  EXPECT_EQ(rider_results().size(), 3u);
}

TEST_F(WritebackTest, AFailedReviewWriteLeavesTheRiderForTheNextWriteBack) {
  // A directory standing at the path of "review.json" makes the store update fail whatever the
  // user's permissions.
  std::filesystem::create_directories(review_path());
  review_session();
  start_review();
  EXPECT_FALSE(write_back());
  // Had the results been stored despite the failure, the next call would take all three answers
  // for applied and the ladder would never receive them.
  EXPECT_EQ(rider_results(), Json::array());
  EXPECT_TRUE(tap->take(rt).empty());

  // With the obstacle gone, the same call on the unchanged transcript applies everything; no
  // separate retry list is involved.
  std::filesystem::remove(review_path());
  EXPECT_TRUE(write_back());
  EXPECT_EQ(review_json()["nodes"]["b"], expected_b());
  EXPECT_EQ(rider_results().size(), 3u);
}

// Covers the early returns: no rider, no graded answers, and sessions that do not load. None of
// them may touch a file or announce anything.
TEST_F(WritebackTest, SessionsWithNothingToCarryChangeNothing) {
  struct Case {
    const char* name;
    bool rider;
    std::string_view messages;
  } cases[] = {
      {"an ordinary study session", false, kTranscript},
      {"a review whose turn graded nothing", true, R"([{"role":"user","id":"u0","content":"Start my review"}])"},
  };
  start_review();
  for (const auto& c : cases) {
    review_session(Json::array(), c.messages, c.rider);
    // The whole file is compared, so even a rewrite that kept the meaning but altered the layout
    // would show.
    const std::string before = read_file(data.path() / "chats" / "chat_w.json");
    EXPECT_FALSE(write_back()) << c.name;
    EXPECT_EQ(read_file(data.path() / "chats" / "chat_w.json"), before) << c.name;
  }
  EXPECT_FALSE(review::writeback(state(), "chat_missing"));
  // An id that points outside the chats folder gives the same plain false as a missing session,
  // not an error.
  EXPECT_FALSE(review::writeback(state(), "../escape"));
  EXPECT_FALSE(std::filesystem::exists(review_path()));
  EXPECT_TRUE(tap->take(rt).empty());
}

// Runs a real turn through the HTTP input route instead of calling write-back directly, to show
// that the end of a turn triggers it.
TEST_F(WritebackTest, TheGradesAreWrittenBackAfterEveryTurn) {
  review_session();
  engine->enqueue({{text("Next one.")}});
  start_review();
  ASSERT_EQ(post_input("chat_w", R"({"type":"text","text":"ready"})").status, 200);
  wait_idle("chat_w");
  // The session can be idle before the write-back has finished, so the test polls: 1000 rounds of
  // 5 ms, about five seconds at most.
  for (int i = 0; i < 1000 && !std::filesystem::exists(review_path()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(std::filesystem::exists(review_path()));
  // Both grades of b go in through one update, so once the file exists neither row can still be on
  // its way.
  EXPECT_EQ(review_json()["nodes"]["b"]["history"].size(), 2u);
  // The rider is written after the document, hence a second wait: the existence of "review.json"
  // does not yet mean that the results are stored.
  for (int i = 0; i < 1000 && rider_results().size() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(rider_results().size(), 3u);
}

}  // namespace
}  // namespace veltrani::api::testing
