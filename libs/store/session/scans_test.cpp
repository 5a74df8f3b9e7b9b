/*
 * Runs the transcript scans on small sessions written as JSON text. The builders nest: call makes
 * a tool call, reply wraps calls into an assistant message, result makes the matching tool result,
 * and list joins messages into the array that record loads. The tests then vary one thing at a
 * time, such as an error flag, an aborted reply or a later message, to show what changes the
 * derived state.
 */
#include "store/session/scans.h"

#include <gtest/gtest.h>

#include "store/session/testing/test_util.h"

namespace veltrani::store {
namespace {

using testing::record;

// Compact builders for transcripts.
std::string reply(const char* id, const char* calls, const char* extra = "") {
  return std::string(R"({"role":"assistant","id":")") + id + R"(","content":[)" + calls + "]" + extra + "}";
}
std::string call(const char* id, const char* name, const char* args = "{}") {
  return std::string(R"({"type":"toolCall","id":")") + id + R"(","name":")" + name + R"(","arguments":)" + args + "}";
}
// The message id is derived from the call id, "r_q1" for "q1", so that ids stay distinct within a
// transcript. Details are raw JSON and are left out entirely when null.
std::string result(const char* call_id, bool error = false, const char* details = nullptr) {
  return std::string(R"({"role":"toolResult","id":"r_)") + call_id + R"(","toolCallId":")" + call_id +
         R"(","isError":)" + (error ? "true" : "false") + (details ? std::string(R"(,"details":)") + details : "") + "}";
}
std::string list(std::initializer_list<std::string> items) {
  std::string s = "[";
  // A length above 1 means something already follows the opening bracket, so the first item gets
  // no comma.
  for (const auto& i : items) s += (s.size() > 1 ? "," : "") + i;
  return s + "]";
}

TEST(Scans, ProbeConclusionAndPhase) {
  const std::string errored = list({reply("a1", call("p1", "probe_done").c_str()), result("p1", true)});
  auto rec = record(errored);
  EXPECT_FALSE(scans::probe_concluded(rec));
  EXPECT_EQ(scans::phase(rec), SessionPhase::Probe);

  rec = record(list({reply("a1", call("p1", "probe_done").c_str()), result("p1", true),
                     reply("a2", call("p2", "probe_done").c_str()), result("p2")}));
  // Positions count every message, results included: a1 is 0, its failed result 1, and a2 is 2.
  // The failed first attempt does not block the second, which has its own call id.
  EXPECT_EQ(scans::first_clean_probe_done_index(rec), 2u);
  EXPECT_EQ(scans::phase(rec), SessionPhase::Plan);
  EXPECT_EQ(phase_name(scans::phase(rec)), "plan");

  // An aborted reply does not conclude the probe even with a clean result.
  rec = record(list({reply("a1", call("p1", "probe_done").c_str(), R"(,"stopReason":"aborted")"), result("p1")}));
  EXPECT_FALSE(scans::probe_concluded(rec));
}

// Teaching needs one of the teaching tools, a non-empty nodeId and a complete reply. No case holds
// a tool result, which shows that posing the question is enough. A recall with a node does not
// count, nor does an explain in a reply that carries an errorMessage.
TEST(Scans, PhaseTable) {
  const std::pair<std::string, SessionPhase> cases[] = {
      {list({reply("a", call("c", "quiz", R"({"nodeId":"n1"})").c_str())}), SessionPhase::Teach},
      {list({reply("a", call("c", "open_response", R"({"nodeId":"n1"})").c_str())}), SessionPhase::Teach},
      {list({reply("a", call("c", "quiz", R"({"nodeId":""})").c_str())}), SessionPhase::Probe},
      {list({reply("a", call("c", "recall", R"({"nodeId":"n1"})").c_str())}), SessionPhase::Probe},
      {list({reply("a", call("c", "explain", R"({"nodeId":"n1"})").c_str(), R"(,"errorMessage":"x")")}),
       SessionPhase::Probe},
  };
  for (const auto& [messages, phase] : cases) EXPECT_EQ(scans::phase(record(messages)), phase) << messages;
  EXPECT_EQ(scans::phase(record("[]", R"("kind":"practice")")), SessionPhase::Practice);
}

TEST(Scans, QuestionsPosedDuringTheProbe) {
  auto rec = record(list({reply("a1", (call("q1", "quiz") + "," + call("q2", "quiz")).c_str()), result("q1"),
                          result("q2", true), reply("a2", call("q3", "quiz").c_str()),
                          reply("a3", (call("q4", "probe") + "," + call("pd", "probe_done")).c_str()), result("pd"),
                          reply("a4", call("q5", "quiz").c_str())}));
  // The failed q2 is left out. So are q4, which shares its reply with the concluding probe_done,
  // and q5, which comes after it.
  EXPECT_EQ(scans::probe_questions_posed(rec), 2u);  // q1 and the unanswered q3
}

TEST(Scans, PendingAndDanglingQuestions) {
  auto rec = record(list({reply("a1", (call("q1", "quiz") + "," + call("q2", "probe") + "," + call("x", "read")).c_str()),
                          result("q1")}));
  auto p = scans::pending_question(rec);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->message_id, "a1");
  // With q1 answered, the next question in the same reply becomes the pending one.
  EXPECT_EQ(p->call_id, "q2");
  EXPECT_EQ(p->tool_name, "probe");
  EXPECT_EQ(scans::dangling_question_call(rec, "q2"), (std::pair<std::string_view, std::string_view>{"q2", "probe"}));
  EXPECT_FALSE(scans::dangling_question_call(rec, "q1"));
  // The call x has no result either, but "read" is not a question tool, so it is not waiting for
  // the learner.
  EXPECT_FALSE(scans::dangling_question_call(rec, "x"));

  auto aborted = record(list({reply("a1", call("q1", "quiz").c_str(), R"(,"stopReason":"aborted")")}));
  EXPECT_FALSE(scans::pending_question(aborted));
  EXPECT_FALSE(scans::dangling_question_call(aborted, "q1"));

  // Only the latest reply counts.
  auto older = record(list({reply("a1", call("q1", "quiz").c_str()), reply("a2", "")}));
  EXPECT_FALSE(scans::pending_question(older));
  EXPECT_FALSE(scans::dangling_question_call(older, "q1"));
}

TEST(Scans, ActivePracticeProblem) {
  // Each tail is pasted in after this opening, inside the same array, so a tail that is not empty
  // starts with a comma.
  const std::string posed = reply("a1", call("pr", "problem", R"({"q":1})").c_str()) + "," + result("pr");
  struct Case {
    std::string tail;
    bool active;
  };
  // Only a conclude with a clean result closes the problem; one that ended in an error leaves it
  // active. A dismissal marker closes it without needing any result.
  const Case cases[] = {
      {"", true},
      {"," + reply("a2", call("cc", "conclude").c_str()) + "," + result("cc", true), true},
      {"," + reply("a2", call("cc", "conclude").c_str()) + "," + result("cc"), false},
      {R"(,{"role":"custom","id":"k","customType":"problem-dismissed"})", false},
  };
  for (const auto& c : cases) {
    auto rec = record("[" + posed + c.tail + "]");
    auto p = scans::active_practice_problem(rec);
    EXPECT_EQ(p.has_value(), c.active) << c.tail;
    if (p) {
      EXPECT_EQ(core::dump_compact(p->arguments).value(), R"({"q":1})");
    }
  }
  // A problem whose result was an error is passed over for the earlier one.
  auto rec = record(list({reply("a1", call("p1", "problem").c_str()), result("p1"),
                          reply("a2", call("p2", "problem").c_str()), result("p2", true)}));
  EXPECT_EQ(scans::active_practice_problem(rec)->call_id, "p1");
}

TEST(Scans, EndsInDismissalAndExplainRequests) {
  EXPECT_TRUE(scans::ends_in_dismissal(record(list({result("c", false, R"({"dismissed":true})")}))));
  EXPECT_FALSE(scans::ends_in_dismissal(record(list({result("c", false, R"({"dismissed":false})")}))));
  // Only the boolean true is a dismissal, not a text that reads like agreement.
  EXPECT_FALSE(scans::ends_in_dismissal(record(list({result("c", false, R"({"dismissed":"yes"})")}))));
  EXPECT_TRUE(scans::ends_in_dismissal(record(R"([{"role":"custom","id":"k","customType":"problem-dismissed"}])")));
  EXPECT_FALSE(scans::ends_in_dismissal(record("[]")));

  const char* ask = R"({"role":"user","id":"u1","content":"?","intent":"explain","quote":{"messageId":"m","text":"t"}})";
  auto rec = record(std::string("[") + ask + "]");
  // The quote's third part was not given in the message and reads as an empty string.
  EXPECT_EQ(scans::explain_request(rec), (UserQuote{"m", "t", ""}));
  rec = record(std::string("[") + ask + "," + reply("a", "") + "]");
  // Any later message ends the request, since only the last one is examined, but the quote still
  // appears in the list of all explain requests.
  EXPECT_FALSE(scans::explain_request(rec));
  EXPECT_EQ(scans::explain_quotes(rec).size(), 1u);
}

TEST(Names, QuestionTools) {
  for (const char* t : {"quiz", "probe", "recall", "explain", "open_response", "ask_user_question"}) {
    EXPECT_TRUE(names::is_question_tool(t)) << t;
  }
  // Names are matched whole and in exact case. "probe_done" shares a prefix with a question tool
  // but is not one itself.
  for (const char* t : {"Quiz", "probe_done", "", "grade_response"}) EXPECT_FALSE(names::is_question_tool(t)) << t;
}

}  // namespace
}  // namespace veltrani::store
