// Learner inputs turned into transcript messages, and every refusal.
#include "api/routes/chat_input.h"

#include <gtest/gtest.h>

#include <string>

namespace veltrani::api::chat {
namespace {

// Checks what prepare_input, parse_attachments and practice_confidence make of hand-written JSON,
// with no server or store behind them. The helpers parse string literals into bodies and session
// records. Refusals go through one table that compares the status and the whole error body;
// accepted inputs are checked on the prepared result. Since prepare_input takes the record as
// const, a test that needs an earlier answer in the transcript must push it there itself.
core::Json json(std::string_view text) { return core::parse_json(text).value(); }

// extra is spliced in ahead of "messages", so it must be empty or a run of members that ends in a
// comma, such as "kind":"practice", with its comma.
store::SessionRecord record(std::string_view messages, std::string_view extra = "") {
  std::string text = R"({"id":"c","title":"t",)" + std::string(extra) + R"("messages":)" + std::string(messages) + "}";
  return store::SessionRecord::from_json(json(text)).value();
}

std::string compact(const core::Json& v) { return core::dump_compact(v).value(); }

constexpr std::string_view kTalk = R"([{"role":"user","id":"u1","content":"hi"},
    {"role":"assistant","id":"a1","content":[{"type":"text","text":"hello"}],"stopReason":"stop"}])";
// Two questions of one reply; q2 is an open response asking for an essay.
constexpr std::string_view kQuestions = R"([{"role":"user","id":"u1","content":"quiz me"},
    {"role":"assistant","id":"a1","content":[{"type":"toolCall","id":"q1","name":"quiz","arguments":{}},
      {"type":"toolCall","id":"q2","name":"open_response","arguments":{"kind":"essay"}}],"stopReason":"toolUse"}])";
// A practice problem p1, posed and open.
constexpr std::string_view kProblem = R"([{"role":"user","id":"u1","content":"drill"},
    {"role":"assistant","id":"a1","content":[{"type":"toolCall","id":"p1","name":"problem","arguments":{}}]},
    {"role":"toolResult","id":"r1","toolCallId":"p1","toolName":"problem","content":[],"isError":false}])";
// f1 is still unsent and f2 is not, so f1 can be picked once and f2 is refused. The trailing comma
// is needed because record() puts this text directly before "messages".
constexpr std::string_view kAttached =
    R"("attachments":[{"id":"f1","name":"a.pdf","kind":"file","size":1,"sent":false,"createdAt":"","path":"f1"},
                      {"id":"f2","name":"b.pdf","kind":"file","size":1,"sent":true,"createdAt":"","path":"f2"}],)";

// Puts a single space between the words and none at the ends, so words(3) is "w w w" and the word
// count under test is exactly n.
std::string words(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += i ? " w" : "w";
  return s;
}

TEST(PrepareInput, RefusesEachBadInputWithItsCodeAndText) {
  struct Case {
    std::string_view messages;
    std::string_view record_extra;
    std::string body;  // the whole body; "input" inside
    std::string error;  // the expected envelope
  };
  const std::string essay_2001 = words(2001);
  const std::vector<Case> cases = {
      {kTalk, "", R"({"input":null})", R"({"error":"input.type is required"})"},
      {kTalk, "", R"({"input":{"type":7}})", R"({"error":"input.type is required"})"},
      {kTalk, "", R"({"input":{"type":"text","text":"x"},"intent":"Explain"})",
       R"({"error":"intent must be \"explain\" when given","code":"bad_intent"})"},
      {kTalk, "", R"({"input":{"type":"text","text":"x"},"intent":"explain"})",
       R"({"error":"intent \"explain\" needs a quote","code":"bad_quote"})"},
      {kTalk, "", R"({"input":{"type":"continue"},"quote":{"messageId":"a1","text":"x"}})",
       R"({"error":"a quote rides only a text input","code":"bad_quote"})"},
      {kTalk, "", R"({"input":{"type":"text","text":"x"},"quote":"a1"})",
       R"({"error":"quote.messageId does not name a message in this session","code":"unknown_message"})"},
      {kTalk, "", R"({"input":{"type":"text","text":"x"},"quote":{"messageId":" a1 ","text":"  "}})",
       R"({"error":"quote.text must be non-empty","code":"bad_quote"})"},
      {kTalk, "", R"({"input":{"type":"text","text":"x"},"attachments":{"id":"f1"}})",
       R"({"error":"attachments must be a list of {id, importToNotes}","code":"unknown_attachment"})"},
      {kTalk, kAttached, R"({"input":{"type":"continue"},"attachments":[{"id":"f1"}]})",
       R"({"error":"attachments ride only a text input","code":"unknown_attachment"})"},
      {kTalk, kAttached, R"({"input":{"type":"text","text":"x"},"attachments":[{"id":"f2"}]})",
       R"({"error":"\"f2\" is not an unsent attachment of this session","code":"unknown_attachment"})"},
      {kTalk, kAttached, R"({"input":{"type":"text","text":"x"},"attachments":[{"id":"f1"},{"id":"f1"}]})",
       R"({"error":"\"f1\" is not an unsent attachment of this session","code":"unknown_attachment"})"},
      {kTalk, "", R"({"input":{"type":"text","text":" \u3000 "}})", R"({"error":"text must be non-empty after trim"})"},
      {kTalk, "", R"({"input":{"type":"next"}})", R"({"error":"next is a practice-session input"})"},
      {kProblem, R"("kind":"practice",)", R"({"input":{"type":"next"}})",
       R"({"error":"next is only valid with no active problem"})"},
      {kTalk, "", R"({"input":{"type":"retry"}})", R"({"error":"nothing to retry: the last model response did not fail"})"},
      {kQuestions, "", R"({"input":{"type":"answer","answer":1}})", R"({"error":"answer.toolCallId is required"})"},
      {kQuestions, "", R"({"input":{"type":"answer","toolCallId":"q1"}})", R"({"error":"answer.answer is required"})"},
      {kQuestions, "", R"({"input":{"type":"answer","toolCallId":" q1","answer":1}})",
       R"({"error":"the answer must target a dangling question call"})"},
      {kQuestions, "", R"({"input":{"type":"answer","toolCallId":"q2","answer":{"text":5}}})",
       R"({"error":"answer.text must be a string","code":"bad_answer"})"},
      {kQuestions, "", R"({"input":{"type":"answer","toolCallId":"q2","answer":{"text":")" + essay_2001 + R"("}}})",
       R"({"error":"the answer is 2001 words; a essay answer is capped at 2000","code":"too_long"})"},
      {kTalk, "", R"({"input":{"type":"thinking","problemCallId":"p1","text":"x"}})",
       R"({"error":"thinking is a practice-session input"})"},
      {kProblem, R"("kind":"practice",)", R"({"input":{"type":"thinking","problemCallId":"p0","text":"x"}})",
       R"({"error":"thinking must target the ACTIVE problem"})"},
      {kProblem, R"("kind":"practice",)", R"({"input":{"type":"thinking","problemCallId":"p1","text":" "}})",
       R"({"error":"thinking text must be non-empty"})"},
      {kProblem, R"("kind":"practice",)",
       R"({"input":{"type":"thinking","problemCallId":"p1","text":"x","confidence":"50"}})",
       R"({"error":"thinking.confidence must be a number 0\u2013100"})"},
      {kTalk, "", R"({"input":{"type":"te\"xt"}})", R"({"error":"unknown input type \"te\\\"xt\""})"},
  };
  for (const auto& c : cases) {
    auto body = json(c.body);
    auto prepared = prepare_input(record(c.messages, c.record_extra), body, body["input"]);
    // An accepted input has no error() to read, so this must end the test; the printed body tells
    // which row it was.
    ASSERT_FALSE(prepared) << c.body;
    EXPECT_EQ(prepared.error().status, 400) << c.body;
    EXPECT_EQ(compact(prepared.error().body), compact(json(c.error))) << c.body;
  }
}

// The blank text would be refused on its own, as the table above shows; with a quote and an
// attachment beside it the message is accepted, and its content is stored as an empty string.
TEST(PrepareInput, BuildsTheUserMessageWithItsQuoteAndAttachments) {
  auto rec = record(kTalk, kAttached);
  // Replacing the byte at index 3999 gives 3999 + 1 + 1000 = 5000 characters in 5001 bytes. The
  // cap counts characters: the first 4000 take up 4001 bytes, so a cut at 4000 bytes would split
  // the last one.
  std::string quoted(5000, 'q');
  quoted.replace(3999, 1, "\u00e9");  // a two-byte character at the cut
  auto body = json(R"({"input":{"type":"text","text":"   "},"intent":"explain",
      "quote":{"messageId":" a1 ","text":")" + quoted + R"("},"attachments":[{"id":"f1","importToNotes":true}]})");
  auto prepared = prepare_input(rec, body, body["input"]);
  ASSERT_TRUE(prepared) << compact(prepared.error().body);
  EXPECT_TRUE(prepared->starts_turn);
  ASSERT_EQ(prepared->messages.size(), 1u);
  auto m = prepared->messages[0].to_json();
  EXPECT_EQ(m["content"], "");
  EXPECT_TRUE(m["id"].get<std::string>().starts_with("msg_"));
  // Listing the keys pins both the order in which the message is written and that no further field
  // slips in.
  std::vector<std::string> keys;
  for (const auto& [k, v] : m.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"role", "id", "content", "timestamp", "attachmentIds", "quote", "intent"}));
  EXPECT_EQ(compact(m["attachmentIds"]), R"(["f1"])");
  EXPECT_EQ(m["quote"]["messageId"], "a1");
  EXPECT_EQ(m["quote"]["text"], quoted.substr(0, 4000) + "\xa9");
  EXPECT_EQ(m["quote"]["context"], "");
  // The message keeps only the attachment ids, so the import flag has to be read from the body by
  // a separate call.
  auto picks = parse_attachments(rec, body, "text");
  ASSERT_TRUE(picks);
  ASSERT_EQ(picks->size(), 1u);
  EXPECT_TRUE((*picks)[0].import_to_notes);
}

TEST(PrepareInput, AnAnswerIsOnlyRecordedWhileAnotherQuestionOfItsReplyIsOpen) {
  auto rec = record(kQuestions);
  auto first = json(R"({"input":{"type":"answer","toolCallId":"q1","answer":{"choice":2}}})");
  auto recorded = prepare_input(rec, first, first["input"]);
  ASSERT_TRUE(recorded);
  EXPECT_FALSE(recorded->starts_turn);
  auto result = recorded->messages.at(0).to_json();
  EXPECT_EQ(result["toolName"], "quiz");
  // The answer has neither "content" nor "text", so the result's text falls back to pretty JSON
  // with two-space indents; details keeps the answer as structured data.
  EXPECT_EQ(result["content"][0]["text"], "{\n  \"choice\": 2\n}");
  EXPECT_EQ(compact(result["details"]), R"({"choice":2})");

  // With q1's result in the record, q2 is the last open question of the reply. Without this line
  // an answer to q2 would leave q1 open and starts_turn would be false.
  rec.messages.push_back(recorded->messages[0]);
  // Exactly the cap passes; a dismissal passes whatever its text.
  for (const std::string& answer : std::vector<std::string>{R"({"text":")" + words(2000) + R"("})", R"({"dismissed":true,"text":7})"}) {
    // Both answers can go to q2, since prepare_input leaves the record as it was. In an ordinary
    // answer a text that is not a string is refused; the dismissal gets by with the number 7.
    auto last = json(R"({"input":{"type":"answer","toolCallId":"q2","answer":)" + answer + "}}");
    auto started = prepare_input(rec, last, last["input"]);
    ASSERT_TRUE(started) << compact(started.error().body);
    EXPECT_TRUE(started->starts_turn);
  }
}

TEST(PrepareInput, ConfidenceIsRoundedAwayFromZeroAndClamped) {
  // -0.5 rounds away from zero to -1 and is then raised to 0; 49.5 goes up to 50, 7.49 down to 7,
  // and 250 is cut to 100.
  const std::vector<std::pair<std::string, int>> cases = {{"49.5", 50}, {"-3", 0}, {"250", 100}, {"-0.5", 0}, {"7.49", 7}};
  for (const auto& [text, want] : cases) {
    auto value = json(text);
    auto got = practice_confidence(&value);
    ASSERT_TRUE(got && *got) << text;
    EXPECT_EQ(**got, want) << text;
  }
  // A default-built Json is null. value() takes off the outer expected first, so what must be
  // false is the optional inside: leaving the confidence out is a success without a number, not a
  // refusal.
  core::Json null;
  EXPECT_FALSE(practice_confidence(&null).value());
  EXPECT_FALSE(practice_confidence(nullptr).value());
}

TEST(PrepareInput, RetryLooksPastOtherRolesToTheLastReply) {
  // The last reply failed and a marker came after it: still a retry. An
  // older failure behind a good reply is not.
  auto failed = record(R"([{"role":"user","id":"u1","content":"x"},
      {"role":"assistant","id":"a1","content":[],"errorMessage":""},
      {"role":"custom","id":"m1","customType":"note"}])");
  auto body = json(R"({"input":{"type":"retry"}})");
  // The reply has no stopReason and its errorMessage is empty: the field being there is enough to
  // count as a failure.
  auto retry = prepare_input(failed, body, body["input"]);
  ASSERT_TRUE(retry);
  EXPECT_TRUE(retry->retry);
  EXPECT_TRUE(retry->messages.empty());
  auto recovered = record(R"([{"role":"assistant","id":"a0","content":[],"stopReason":"aborted"},
      {"role":"assistant","id":"a1","content":[],"stopReason":"stop"}])");
  EXPECT_FALSE(prepare_input(recovered, body, body["input"]));
}

}  // namespace
}  // namespace veltrani::api::chat
