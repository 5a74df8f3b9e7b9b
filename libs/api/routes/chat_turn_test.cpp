// Whole chat turns over HTTP against the scripted engine: what the turn
// stream shows, what the session file holds afterwards, and the routes that
// act on a running turn (steering, parked dismissals, a second input).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <thread>
#include <utility>

#include "api/state.h"
#include "api/testing/chat_fixture.h"
#include "api/turns/compaction.h"
#include "api/turns/execute.h"

namespace veltrani::api {
namespace {

using testing::ChatTurnFixture;
using testing::Gate;
using testing::names;
using testing::SseEvent;
using testing::text;

// One stored user message, so a "continue" has something to reply to and the new messages of a
// turn start at index 1 of the saved file.
constexpr std::string_view kHello = R"([{"role":"user","id":"u1","content":"hello","timestamp":"2024-01-01T00:00:00.000Z"}])";

using Strings = std::vector<std::string>;

class ChatTurnTest : public ChatTurnFixture {};

// The gate holds the turn at its start, so both readers are attached before the reply is streamed
// and neither depends on timing. It is set up before the input is posted, since the post is what
// starts the turn.
TEST_F(ChatTurnTest, AWholeTurnStreamsNumberedFramesAndSavesTheReply) {
  start_core();
  session("c1", kHello);
  engine->enqueue({{text("Hel"), text("lo there")}});
  Gate gate;
  hold_at_start(gate);

  // The blanks around the text are part of the case: the saved message further down must be "teach
  // me" without them.
  auto answer = post_input("c1", R"({"type":"text","text":"  teach me  "})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body, R"({"ok":true})");
  auto live = open_stream("c1");
  live->read_until("event: turn-start");
  // The frames parsed from HTTP are compared by name and data only, so a second reader on the turn
  // itself gives the sequence numbers. It is made while the turn is held and therefore still
  // registered.
  FrameReader numbered(state().turns.get("c1"));
  gate.open();

  auto frames = finish(*live);
  // Guards the indexing from the end below: with at least 4 frames, size - 3 is at least 1, so the
  // "message" frame cannot be the "turn-start" one.
  ASSERT_GE(frames.size(), 4u);
  EXPECT_EQ(frames.front().name, "turn-start");
  EXPECT_EQ(frames[frames.size() - 3].name, "message");
  EXPECT_EQ(frames[frames.size() - 2], (SseEvent{"turn-finished", R"({"end":"completed"})"}));
  EXPECT_EQ(frames.back(), (SseEvent{"done", "{}"}));
  // The engine sent "Hel" and "lo there" apart; the settled message must hold them joined.
  EXPECT_NE(frames[frames.size() - 3].data.find("Hello there"), std::string::npos);

  // Starting from 0 with a strict comparison, the first number must be at least 1 and no number
  // may repeat or go back. Gaps are allowed.
  std::uint64_t last = 0;
  for (;;) {
    auto frame = rt.block_on(numbered.next(rt::CancellationToken()));
    if (!frame) break;
    EXPECT_GT((*frame)->seq, last) << (*frame)->event;
    last = (*frame)->seq;
  }
  EXPECT_GT(last, 3u);

  wait_idle("c1");
  auto saved = file("c1")["messages"];
  // The stored greeting, the posted text and the reply, in that order.
  ASSERT_EQ(saved.size(), 3u);
  EXPECT_EQ(saved[1]["content"], "teach me");
  EXPECT_EQ(saved[2]["role"], "assistant");
  // An idle session's stream says so at once.
  EXPECT_EQ(names(stream("c1")), (Strings{"turn-settled", "done"}));
  auto seen = events->take(rt);
  EXPECT_EQ(seen.front(), "turn-started");
  EXPECT_NE(std::find(seen.begin(), seen.end(), "turn-settled"), seen.end());
}

// Orders the two readers by what they have read, not by sleeping: the late one is opened only
// after the early one has seen the partial text. The turn is then ended by cancelling it, and both
// streams must close with "done".
TEST_F(ChatTurnTest, ALateReaderGetsTheKeptFramesThenTheLiveOnes) {
  start_core();
  session("c1", kHello);
  fakes::ScriptedTurn hanging{{text("partial")}, true};
  engine->enqueue(hanging);
  Gate gate;
  hold_at_start(gate);
  ASSERT_EQ(post_input("c1", R"({"type":"continue"})").status, 200);
  auto early = open_stream("c1");
  early->read_until("event: turn-start");
  gate.open();
  early->read_until("partial");

  auto late = open_stream("c1");
  // The partial text was already out when this stream opened, so it can only arrive here from the
  // kept frames.
  late->read_until("partial");
  state().turns.get("c1")->cancel().cancel();  // as the activity abort does
  auto first = finish(*early);
  auto second = finish(*late);
  // The late stream was opened well after the turn began, yet its replay goes back to the first
  // frame.
  EXPECT_EQ(second.front().name, "turn-start");
  EXPECT_EQ(first.back().name, "done");
  EXPECT_EQ(second.back().name, "done");
  // The late reader's replay holds the latest partial once, then the same
  // settled frames as the early reader's.
  auto tail = [](const std::vector<SseEvent>& v) {
    // Drops the partial updates, whose number may differ between the readers; everything else must
    // match in name, data and order.
    std::vector<SseEvent> out;
    for (const auto& e : v) {
      if (e.name != "message-update") out.push_back(e);
    }
    return out;
  };
  EXPECT_EQ(tail(first), tail(second));
  EXPECT_NE(std::find_if(second.begin(), second.end(), [](const SseEvent& e) { return e.data.find("\"aborted\"") != std::string::npos; }),
            second.end());
}

// Covers steering on both sides of a turn: refused with 409 while idle, accepted while one runs,
// and stored once although it is sent twice.
TEST_F(ChatTurnTest, SteeringReachesTheRunningTurnAndIsRefusedWhenIdle) {
  start_core();
  session("c1", kHello);
  // Puts id and text into the JSON unescaped, so callers must pass strings without quotes or
  // backslashes.
  auto steer = [&](std::string_view id, std::string_view text) {
    return send("POST", "/api/chats/c1/steer",
                R"({"input":{"type":"steer","id":")" + std::string(id) + R"(","text":")" + std::string(text) + R"("}})");
  };
  auto idle = steer("s1", "slower please");
  EXPECT_EQ(idle.status, 409);
  EXPECT_EQ(idle.body, R"({"error":"no turn is running for this session","code":"not_running"})");
  // The session is still idle here, yet the answer is about the blank id and not "not_running":
  // the id is checked first.
  EXPECT_EQ(steer("  ", "x").body, R"j({"error":"steer.id is required (client-minted)"})j");

  // The first reply calls a tool, so the turn takes a second step, which
  // reads the steering.
  engine->enqueue({{engine::event::Done{[] {
    engine::message::AssistantMessage m;
    // The tool is not a registered one, but a refused call also yields a result for the model, so
    // the turn still goes on to its second step.
    m.content.push_back(engine::ToolCall{"call_1", "no_such_tool", core::Json::object()});
    m.stop_reason = engine::StopReason::ToolUse;
    return m;
  }()}}});
  engine->enqueue({{text("noted")}});
  Gate gate;
  hold_at_start(gate);
  ASSERT_EQ(post_input("c1", R"({"type":"continue"})").status, 200);
  // Waits for the first request to reach the engine, for at most 1000 rounds of 2 ms, about 2
  // seconds; running out of rounds does not fail the test here.
  for (int i = 0; i < 1000 && engine->requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // The same id, once padded with blanks and once plain. Both answers are ok, and the count at the
  // end allows only one stored message "s1", so a client may repeat a steer.
  EXPECT_EQ(steer(" s1 ", "slower please").body, R"({"ok":true})");
  EXPECT_EQ(steer("s1", "slower please").body, R"({"ok":true})");
  gate.open();
  wait_idle("c1");

  auto requests = engine->requests();
  // One request for the step that called the tool and one for the step after its result.
  ASSERT_EQ(requests.size(), 2u);
  auto saved = file("c1")["messages"];
  int steers = 0;
  // The comparison adds 1 or 0, and the default "" lets messages without an id pass uncounted.
  for (const auto& m : saved) steers += m.value("id", "") == "s1";
  EXPECT_EQ(steers, 1);
}

// A practice problem p1 posed and answered, still open.
constexpr std::string_view kProblem =
    R"([{"role":"user","id":"u1","content":"drill me"},
        {"role":"assistant","id":"a1","content":[{"type":"toolCall","id":"p1","name":"problem","arguments":{}}]},
        {"role":"toolResult","id":"r1","toolCallId":"p1","toolName":"problem","content":[],"isError":false}])";

// While the gate holds the turn, a dismissal cannot be applied and is answered with 202; the saved
// file then shows where it landed.
TEST_F(ChatTurnTest, ADismissalParkedDuringATurnIsAppliedWhenItEnds) {
  start_core();
  session("c1", kProblem, "practice");
  engine->enqueue({{text("take your time")}});
  Gate gate;
  hold_at_start(gate);
  ASSERT_EQ(post_input("c1", R"({"type":"continue"})").status, 200);

  auto parked = send("POST", "/api/chats/c1/dismiss", R"({"input":{"type":"dismiss-problem","problemCallId":"p1"}})");
  EXPECT_EQ(parked.status, 202);
  EXPECT_EQ(parked.body, R"({"ok":true,"parked":true})");
  // Sent while the turn still runs: a payload that does not dismiss is refused outright instead of
  // being parked.
  auto not_dismissal = send("POST", "/api/chats/c1/dismiss",
                            R"({"input":{"type":"dismiss","toolCallId":"q","answer":{"dismissed":false}}})");
  EXPECT_EQ(not_dismissal.body, R"j({"error":"the payload must genuinely be a dismissal (dismissed: true)"})j");
  gate.open();
  auto live = finish(*open_stream("c1"));
  wait_idle("c1");

  auto saved = file("c1")["messages"];
  // Three stored messages, the reply and the dismissal make 5. The reply comes first at index 3
  // and the dismissal at 4, so parking puts it after the turn's own messages.
  ASSERT_EQ(saved.size(), 5u);
  EXPECT_EQ(saved[3]["role"], "assistant");
  EXPECT_EQ(saved[4]["customType"], "problem-dismissed");
  // Now idle, the same dismissal is judged at once.
  auto again = send("POST", "/api/chats/c1/dismiss", R"({"input":{"type":"dismiss-problem","problemCallId":"p1"}})");
  // The parked dismissal has closed p1, so the repeat finds no active problem; this also shows
  // that the first one took effect.
  EXPECT_EQ(again.body, R"({"error":"the target is not the active problem"})");
  // An underscore in place of the hyphen must give an error that names the type, not be ignored.
  auto typo = send("POST", "/api/chats/c1/dismiss", R"({"input":{"type":"dismiss_problem","problemCallId":"p1"}})");
  EXPECT_EQ(typo.body, R"({"error":"unknown dismissal type \"dismiss_problem\""})");
}

// Fails the turn task itself, as a fault in the core would.
class ThrowingFollowUps final : public TurnFollowUps {
 public:
  void warm_books(const store::SessionRecord&) override {
    // Throws only while armed, so that one object can serve a crashing turn and then a good one.
    if (armed) throw std::runtime_error("book cache exploded");
  }
  core::Json queue_imports(const store::SessionRecord&, std::span<const chat::AttachmentPick>) override {
    return core::Json::array();
  }
  void schedule_subject(const store::SessionRecord&) override {}
  // Counted so that the test can tell a turn that ran its follow-ups from one that crashed before
  // them.
  void extract(std::string_view) override { ++extracted; }
  void schedule_title(std::string_view) override {}
  void review_writeback(std::string_view) override {}
  rt::Task<std::optional<std::string>> after_auth_failure(std::string) override { co_return std::nullopt; }

  std::atomic<bool> armed{true};
  std::atomic<int> extracted{0};
};

// Runs two turns on one session: the first throws from a follow-up hook, the second must be
// admitted and must remove the traces of the first.
TEST_F(ChatTurnTest, ACrashedTurnLeavesItsNoticeAndFreesTheSession) {
  auto follow_ups = std::make_shared<ThrowingFollowUps>();
  start_core(follow_ups);
  session("c1", kHello);
  ASSERT_EQ(post_input("c1", R"({"type":"text","text":"hi"})").status, 200);
  wait_idle("c1");

  const std::string notice = R"({"errorText":")" + std::string(kCrashNotice) + R"("})";
  // Pins the length of the notice, so any rewording that changes it has to be made here too.
  EXPECT_EQ(kCrashNotice.size(), 117u);
  // With no turn running, the stream still reports the crash: the error comes before
  // "turn-settled", and nothing else is sent.
  EXPECT_EQ(stream("c1"), (std::vector<SseEvent>{{"error", notice}, {"turn-settled", "{}"}, {"done", "{}"}}));
  // A crashed turn must not start extraction.
  EXPECT_EQ(follow_ups->extracted, 0);

  // The input stayed, and the next turn is admitted and clears the notice.
  follow_ups->armed = false;
  engine->enqueue({{text("back again")}});
  ASSERT_EQ(post_input("c1", R"({"type":"continue"})").status, 200);
  wait_idle("c1");
  // The "error" frame is gone, so the notice lasts only until the next turn.
  EXPECT_EQ(names(stream("c1")), (Strings{"turn-settled", "done"}));
  // The greeting, the "hi" of the crashed turn and the new reply: 3 messages, so the crash did not
  // lose the learner's input.
  EXPECT_EQ(message_ids("c1").size(), 3u);
  EXPECT_EQ(follow_ups->extracted, 1);
}

// Two inputs arrive during one held turn and are treated differently: new text is refused with
// 409, while an answer to an open question is stored without starting a turn.
TEST_F(ChatTurnTest, ASecondInputWhileATurnRunsIsRefusedAndAnAnswerIsOnlyRecorded) {
  start_core();
  // One reply asking two questions, neither answered.
  session("c1", R"([{"role":"user","id":"u1","content":"quiz me"},
      {"role":"assistant","id":"a1","content":[{"type":"toolCall","id":"q1","name":"quiz","arguments":{}},
        {"type":"toolCall","id":"q2","name":"quiz","arguments":{}}],"stopReason":"toolUse"}])");
  engine->enqueue({{text("thinking about it")}});
  Gate gate;
  hold_at_start(gate);
  ASSERT_EQ(post_input("c1", R"({"type":"continue"})").status, 200);

  auto second = post_input("c1", R"({"type":"text","text":"hello?"})");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body, R"({"error":"a turn is already running for this session","code":"turn_in_flight"})");
  auto recorded = post_input("c1", R"({"type":"answer","toolCallId":"q1","answer":"Paris"})");
  EXPECT_EQ(recorded.body, R"({"ok":true,"turnStarted":false})");
  gate.open();
  finish(*open_stream("c1"));
  wait_idle("c1");

  // The turn saved the copy it started with; the answer stored meanwhile
  // is kept after it.
  auto saved = file("c1")["messages"];
  // Two stored messages, the reply and the answer make 4; the refused "hello?" is not among them.
  ASSERT_EQ(saved.size(), 4u);
  EXPECT_EQ(saved[2]["role"], "assistant");
  EXPECT_EQ(saved[3]["toolCallId"], "q1");
  EXPECT_EQ(saved[3]["content"][0]["text"], "Paris");
}

// Failed replies are left out of the request but stay in the session file, so the request and the
// file are checked separately.
TEST_F(ChatTurnTest, ARetryHidesTheFailedRepliesFromTheModelAndKeepsThemInPlace) {
  start_core();
  session("c1", R"([{"role":"user","id":"u1","content":"one"},
      {"role":"assistant","id":"good","content":[{"type":"text","text":"fine"}],"stopReason":"stop"},
      {"role":"user","id":"u2","content":"two"},
      {"role":"assistant","id":"bad1","content":[],"stopReason":"error","errorMessage":"overloaded"},
      {"role":"assistant","id":"bad2","content":[],"stopReason":"aborted"}])");
  // The extra argument adds a quote of a message that does not exist. The refused text must leave
  // nothing behind, which the 6 ids at the end confirm.
  auto refused = post_input("c1", R"({"type":"text","text":"x"})", R"("quote":{"messageId":"nope","text":"y"})");
  EXPECT_EQ(refused.body,
            R"({"error":"quote.messageId does not name a message in this session","code":"unknown_message"})");
  engine->enqueue({{text("second try")}});
  auto answer = post_input("c1", R"({"type":"retry"})");
  ASSERT_EQ(answer.body, R"({"ok":true})");
  wait_idle("c1");

  ASSERT_EQ(engine->requests().size(), 1u);
  // Five messages are stored; without the one that ended in an error and the one that was aborted,
  // 5 - 2 = 3 are sent.
  EXPECT_EQ(engine->requests()[0].messages.size(), 3u);  // one, fine, two
  auto ids = message_ids("c1");
  ASSERT_EQ(ids.size(), 6u);
  // The first five keep their ids and order; the sixth is the new reply.
  EXPECT_EQ((Strings(ids.begin(), ids.begin() + 5)), (Strings{"u1", "good", "u2", "bad1", "bad2"}));
}

// The history is far over the budget, so a summary is requested before the reply, and the events
// must show that order.
TEST_F(ChatTurnTest, ASmallContextWindowCompactsOnceBeforeTheTurn) {
  engine->capabilities_.context_window = 16000;  // a budget of 1 token
  start_core();
  std::string long_text(100'000, 'x');
  session("c1", R"([{"role":"user","id":"u1","content":")" + long_text +
                    R"("},{"role":"assistant","id":"a1","content":[{"type":"text","text":"ok"}],"stopReason":"stop"},
                     {"role":"user","id":"u2","content":")" + long_text + R"("}])");
  // Scripted replies are used in order: the first answers the compaction request, the second the
  // turn.
  engine->enqueue({{text("the summary")}});
  engine->enqueue({{text("the reply")}});
  ASSERT_EQ(post_input("c1", R"({"type":"continue"})").status, 200);
  wait_idle("c1");

  auto requests = engine->requests();
  ASSERT_GE(requests.size(), 2u);
  // The compaction prompt and the empty tool list identify the first request as the summary, not
  // the turn.
  EXPECT_EQ(requests[0].system, std::string(compaction::kSystemPrompt));
  EXPECT_EQ(requests[0].tools.size(), 0u);
  auto saved = file("c1")["messages"];
  // Three stored messages, the compaction entry and the reply. The entry stands after u2 although
  // u2 is kept, so what is kept follows from firstKeptMessageId, not from the entry's position.
  ASSERT_EQ(saved.size(), 5u);
  EXPECT_EQ(saved[3]["customType"], "compaction");
  EXPECT_EQ(saved[3]["details"]["firstKeptMessageId"], "u2");
  auto seen = events->take(rt);
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ((Strings(seen.begin(), seen.begin() + 4)),
            (Strings{"compaction-changed", "compaction-changed", "record-changed", "turn-started"}));
  // Pins the length of the prompt, as with the crash notice.
  EXPECT_EQ(compaction::kSystemPrompt.size(), 379u);
}

// Arguments the model nested deeper than a session file can hold: the
// calls are refused, stored with empty arguments, and the turn still saves.
TEST_F(ChatTurnTest, ArgumentsTooDeepToStoreAreStoredEmptyAndTheTurnSaves) {
  start_core();
  session("c1", kHello);
  core::Json deep = core::Json::object();
  // Starts from one object and wraps it 123 times (depth 1 to 123), giving 124 levels: one more
  // than the 123 named in the refusal below.
  for (int depth = 1; depth < 124; ++depth) deep = core::Json{{"a", std::move(deep)}};
  engine->enqueue({{engine::event::Done{[&] {
    engine::message::AssistantMessage m;
    // The same arguments go to a registered tool and to an unknown one, since the two are refused
    // for different reasons.
    m.content.push_back(engine::ToolCall{"call_known", "probe_done", deep});
    m.content.push_back(engine::ToolCall{"call_unknown", "no_such_tool", deep});
    m.stop_reason = engine::StopReason::ToolUse;
    return m;
  }()}}});
  engine->enqueue({{text("noted")}});
  ASSERT_EQ(post_input("c1", R"({"type":"continue"})").status, 200);
  wait_idle("c1");

  auto loaded = state().chats->load("c1");
  ASSERT_TRUE(loaded) << loaded.error().message();
  ASSERT_NE(loaded->loaded(), nullptr);
  const store::SessionRecord& record = *loaded->loaded();
  // The greeting, the reply with both calls, a result for each call and the closing reply.
  ASSERT_EQ(record.messages.size(), 5u);
  EXPECT_EQ(core::dump_compact(record.messages[1].to_json()["content"]).value(),
            R"([{"type":"toolCall","id":"call_known","name":"probe_done","arguments":{}},)"
            R"({"type":"toolCall","id":"call_unknown","name":"no_such_tool","arguments":{}}])");
  // Gives an empty string when the message is no tool result, so a failure is reported without
  // reading through null. The text is dumped as JSON, hence the quotes inside the expected
  // strings.
  auto result_text = [&](std::size_t i) {
    const auto* result = record.messages[i].tool_result();
    EXPECT_NE(result, nullptr) << i;
    return result ? core::dump_compact(result->content.front().to_json()["text"]).value() : std::string();
  };
  EXPECT_EQ(result_text(2),
            R"("Invalid tool input for tool probe_done: the arguments are nested deeper than 123 levels, more than a )"
            R"(session can store; send them with less nesting")");
  // For an unknown tool the missing name is reported, not the depth.
  EXPECT_EQ(result_text(3), R"("Unknown tool: no_such_tool. It is not in this turn's registry.")");
  EXPECT_NE(record.messages[4].assistant(), nullptr);
  // Two requests to the model, but still one recorded turn.
  EXPECT_EQ(record.turns.size(), 1u);
}

}  // namespace
}  // namespace veltrani::api
