// A program kept between the two turns of a tool round: the continuation
// rule, the registry's claims, caps and time-outs, and what a parked
// program's failures do to the next turn.
#include "bridge/reuse.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "bridge/engine.h"
#include "bridge/testing/turns.h"
#include "logging/log.h"

namespace veltrani::bridge {
namespace {

using namespace std::chrono_literals;
using core::Json;
using namespace testing;
using engine::Message;
using engine::MessageList;

// No call id or name is added here, so a test decides by its parts alone whether the message asks
// for tools.
Message assistant(std::vector<engine::ContentPart> parts) { return Message{engine::Role::Assistant, std::move(parts)}; }
Message results(std::vector<engine::ContentPart> parts) { return Message{engine::Role::User, std::move(parts)}; }
// The default text "42" is the value that the saved answer and the continued results are checked
// against below. The error flag is fixed to false.
engine::ToolResult result(std::string id, std::string name, std::string text = "42") {
  return engine::ToolResult{std::move(id), std::move(name), {engine::TextPart{std::move(text)}}, false};
}
// The arguments are fixed to {"topic": "cells"}, the same object the scripted tool blocks carry,
// so a parsed answer can be compared with this value directly.
engine::ToolCall tool_call(std::string id, std::string name) {
  return engine::ToolCall{std::move(id), std::move(name), Json{{"topic", "cells"}}};
}

// The held turn ends with two waiting calls, t1 for "quiz" and t2 for "hint". Each refused case
// departs from an acceptable follow-up in one respect, so a failure points at the rule that broke.
TEST(Continuation, AcceptsExactlyTheHeldTurnPlusOneResultPerWaitingCall) {
  Fingerprint fp;
  fp.model = "sonnet";
  fp.effort = "medium";
  fp.system_prompt = "tutor";
  fp.tools = Json::array({Json{{"name", "quiz"}}});
  // The facts are the fingerprint, the whole conversation up to the assistant's calls, and the id
  // and name of each call still waiting.
  HeldFacts held{fp,
                 MessageList({Message::user_text("hi"),
                              assistant({engine::TextPart{"ask"}, tool_call("t1", "quiz"), tool_call("t2", "hint")})}),
                 {{"t1", "quiz"}, {"t2", "hint"}}};
  // Copies the held messages and appends the tail, so a case built with it can differ from the
  // held turn only in what comes after.
  auto prefix = [&](std::vector<Message> tail) {
    std::vector<Message> all(held.messages.begin(), held.messages.end());
    for (auto& m : tail) all.push_back(std::move(m));
    return MessageList(std::move(all));
  };
  // Only the prompt differs; the messages used with it are the ones accepted in the first case, so
  // the refusal must come from the fingerprint.
  Fingerprint other_prompt = fp;
  other_prompt.system_prompt = "another tutor";

  struct Case {
    std::string name;
    MessageList messages;
    Fingerprint fingerprint;
    std::vector<std::string> ids;  // empty: no continuation
  } cases[] = {
      {"both results", prefix({results({result("t1", "quiz"), result("t2", "hint")})}), fp, {"t1", "t2"}},
      {"another order, two messages", prefix({results({result("t2", "hint")}), results({result("t1", "quiz")})}), fp,
       {"t2", "t1"}},
      {"one byte off earlier",
       MessageList({Message::user_text("hj"), held.messages[1], results({result("t1", "quiz"), result("t2", "hint")})}),
       fp, {}},
      {"a result missing", prefix({results({result("t1", "quiz")})}), fp, {}},
      {"an extra result", prefix({results({result("t1", "quiz"), result("t2", "hint"), result("t3", "quiz")})}), fp, {}},
      {"a repeated id", prefix({results({result("t1", "quiz"), result("t1", "quiz")})}), fp, {}},
      {"another tool name", prefix({results({result("t1", "hint"), result("t2", "hint")})}), fp, {}},
      {"a text beside the results", prefix({results({result("t1", "quiz"), result("t2", "hint"), engine::TextPart{"x"}})}),
       fp, {}},
      {"another prompt", prefix({results({result("t1", "quiz"), result("t2", "hint")})}), other_prompt, {}},
      {"no new message", held.messages, fp, {}},
  };
  // Accepted results must come back in the order they were sent, not the order of the waiting
  // calls: t2 then t1, spread over two messages, gives {"t2", "t1"}.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = held.continuation(c.fingerprint, c.messages);
    if (c.ids.empty()) {
      EXPECT_FALSE(got);
      continue;
    }
    // The checks below dereference the optional, so the test must stop here if it is empty.
    ASSERT_TRUE(got);
    std::vector<std::string> ids;
    for (const auto& r : *got) ids.push_back(r.id);
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ((*got)[0].content, (std::vector<engine::ToolResultPart>{engine::TextPart{"42"}}));
  }
}

// A message that loses all its parts stays in the list as an empty one. The third message held
// only thinking, so it becomes an assistant message without parts; the size stays 3 and the
// positions still line up.
TEST(Continuation, NormalizingDropsThinkingAndEmptyTextButKeepsEveryMessage) {
  MessageList messages({Message::user_text("hi"),
                        assistant({engine::ThinkingPart{"hmm"}, engine::TextPart{""}, engine::TextPart{"ask"}}),
                        assistant({engine::ThinkingPart{"only"}})});
  auto normalized = turn::normalize(messages);
  ASSERT_EQ(normalized.size(), 3u);
  EXPECT_EQ(normalized[1], assistant({engine::TextPart{"ask"}}));
  EXPECT_EQ(normalized[2], assistant({}));
  EXPECT_EQ(normalized[0], messages[0]);
}

// Messages are taken from the last to the first, but ids within one message keep their order: {b,
// c} comes last in the list and {a} before it, which gives b, c, a. The walk ends at the user
// text, and a list without trailing results, or an empty one, gives no value.
TEST(Continuation, TrailingResultIdsWalkBackFromTheLastMessage) {
  MessageList messages({Message::user_text("hi"), results({result("a", "quiz")}),
                        results({result("b", "quiz"), result("c", "quiz")})});
  EXPECT_EQ(turn::trailing_result_ids(messages), (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_FALSE(turn::trailing_result_ids(MessageList({Message::user_text("hi")})));
  EXPECT_FALSE(turn::trailing_result_ids(MessageList()));
}

// A first turn that stops for the tool call "toolu_1"; the program then
// waits for its answer, saves it, and (continued) answers with a text.
Json tool_round(const std::string& saved, const std::vector<Json>& after = text_reply({"Well ", "done"})) {
  // These steps make up the part played after the first turn has ended. The program blocks until
  // one call is answered, writes the answer to `saved`, then emits the tool result as a user
  // message before the steps in `after`.
  std::vector<Json> continued = {
      Json{{"await_calls", 1}, {"save", saved}},
      out(R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_1","content":"42"}]}})")};
  for (const auto& s : after) continued.push_back(s);
  // Keeps the program alive after its last output, so that a child which is gone within that
  // minute was ended from outside and did not simply run out of steps.
  continued.push_back(Json{{"sleep", 60}});
  // The 200000 reported for the context usage is the window the second turn is expected to
  // announce again. The tool use appears twice with the same id and arguments, once as a block in
  // the message and once as a call, and the stop reason "tool_use" ends the first turn while that
  // call still waits.
  return steps({opening(), step({{"control", "get_context_usage"}, {"response", {{"maxTokens", 200000}}}}),
                message_start(), text_block(0, {"Let me ask"}), tool_block(1, "toolu_1", "quiz", R"({"topic":"cells"})"),
                call("toolu_1", "quiz", {{"topic", "cells"}}), stop("tool_use"), continued});
}

MessageList first_turn() { return MessageList({Message::user_text("quiz me")}); }
// Repeats the user text of `first_turn` and takes the assistant's content from the real answer,
// because any difference in the earlier messages would stop this from being a continuation.
// Passing another `tool` spoils only the name on the result.
MessageList second_turn(const engine::message::AssistantMessage& answer, std::string tool = "quiz") {
  return MessageList({Message::user_text("quiz me"), assistant(answer.content), results({result("toolu_1", tool)})});
}

// One entry for each "bridge.launch" record, in the order logged: "false" for a new program and
// "true" for a turn that took over a parked one.
std::vector<std::string> launches(const logging::ScopedCapture& capture) {
  std::vector<std::string> reused;
  for (const auto& r : capture.records()) {
    if (r.message == "bridge.launch") reused.push_back(r.field("reused"));
  }
  return reused;
}

// Follows one conversation over two turns and checks the state both between them, with the program
// parked, and after them, with nothing left.
TEST(ProcessReuse, ContinuesTheSameProgramAcrossAToolRound) {
  TurnHarness h;
  logging::ScopedCapture capture;
  // Counted before the first turn, so the same count at the end shows that the round left no
  // listening port behind.
  const int ports = listening();
  const auto saved = h.file("answers.json");
  h.scenario(tool_round(saved.string()));
  auto first = h.run(h.request(first_turn(), "chat-1"));
  auto* done = done_of(first);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->message.stop_reason, engine::StopReason::ToolUse);
  ASSERT_EQ(done->message.content.size(), 2u);
  EXPECT_EQ(done->message.content[1], engine::ContentPart{tool_call("toolu_1", "quiz")});
  // The turn is over, yet its program lives on: one registry entry and one child process.
  EXPECT_EQ(h.registry->size(), 1u);
  EXPECT_EQ(children(), 1);

  auto second = h.run(h.request(second_turn(done->message), "chat-1"));
  auto* finished = done_of(second);
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->message.text(), "Well done");
  // The known window is announced again before the continued reply.
  ASSERT_GE(second.size(), 2u);
  EXPECT_EQ(second[1], engine::EngineEvent{engine::event::ContextWindow{200000}});
  // The file was written by the program itself, so it shows the answer that really arrived there:
  // entry 0 is the reply to the one waiting call, and its text is the default "42" from `result`.
  std::ifstream in(saved);
  std::stringstream answers;
  answers << in.rdbuf();
  EXPECT_EQ(Json::parse(answers.str())[0]["result"]["content"][0]["text"], "42");
  EXPECT_EQ(launches(capture), (std::vector<std::string>{"false", "true"}));
  // The second reply ended with a text and no tool call, so the program is not parked again, and
  // its process, folder and port must all be gone.
  EXPECT_EQ(h.registry->size(), 0u);
  EXPECT_EQ(h.turn_folders(), 0);
  EXPECT_EQ(children(), 0);
  EXPECT_EQ(listening(), ports);
}

// Each case starts from a follow-up that would continue the parked program and changes one
// property of it. The turn must still succeed, but with a program of its own.
TEST(ProcessReuse, LaunchesAFreshProgramWhenTheFollowUpDoesNotContinueTheParkedOne) {
  struct Case {
    std::string name;
    std::function<void(engine::TurnRequest&)> change;
  } cases[] = {
      {"another prompt", [](engine::TurnRequest& r) { r.system = "You are a strict tutor."; }},
      {"another result name", [](engine::TurnRequest& r) { r.messages = second_turn(
                                    engine::message::AssistantMessage{{}, r.messages[1].content, {}}, "hint"); }},
      {"another thinking effort", [](engine::TurnRequest& r) { r.thinking = engine::ThinkingLevel::High; }},
      {"another conversation", [](engine::TurnRequest& r) { r.conversation_key = "chat-2"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TurnHarness h;
    logging::ScopedCapture capture;
    h.scenario(tool_round(h.file("answers.json").string()));
    auto first = h.run(h.request(first_turn(), "chat-1"));
    ASSERT_TRUE(done_of(first));
    // Swapping the script between the turns makes the two programs tell themselves apart: the
    // parked one would answer "Well done", a newly launched one answers "fresh".
    h.scenario(steps({opening(), text_reply({"fresh"})}));
    auto r = h.request(second_turn(done_of(first)->message), "chat-1");
    c.change(r);
    auto second = h.run(std::move(r));
    ASSERT_TRUE(done_of(second));
    EXPECT_EQ(done_of(second)->message.text(), "fresh");
    EXPECT_EQ(launches(capture), (std::vector<std::string>{"false", "false"}));
    // A follow-up under the same key takes the parked program out of the registry even when it
    // cannot continue it. With the key "chat-2" nothing touches the program parked under "chat-1",
    // so one entry remains.
    EXPECT_EQ(h.registry->size(), c.name == "another conversation" ? 1u : 0u);
  }
}

// A program that dies while parked makes the follow-up fail with the reason of its death. One that
// starts a new message without waiting for the answer has moved on, and the follow-up is served by
// a new program instead.
TEST(ProcessReuse, AParkedProgramsFailureFailsTheContinuingTurnUnlessTheProgramMovedOn) {
  struct Case {
    std::string name;
    // Played right after the tool call. The delay of 0.2 s leaves the first turn time to end, so
    // that the event falls into the parked time.
    std::vector<Json> while_parked;
    std::string error;  // empty: the follow-up is served by a fresh program
  } cases[] = {
      {"exit 1", {Json{{"sleep", 0.2}}, Json{{"exit", 1}}}, "CLI exited unexpectedly (exit 1)"},
      {"killed", {Json{{"sleep", 0.2}}, Json{{"raise", 9}}}, "CLI exited unexpectedly (exit signal)"},
      {"moved on", {Json{{"sleep", 0.2}}, message_start()[0], Json{{"sleep", 60}}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TurnHarness h;
    logging::ScopedCapture capture;
    h.scenario(steps({opening(), message_start(), tool_block(0, "toolu_1", "quiz", R"({"topic":"cells"})"),
                      call("toolu_1", "quiz", {{"topic", "cells"}}), stop("tool_use"), c.while_parked}));
    auto first = h.run(h.request(first_turn(), "chat-1"));
    ASSERT_TRUE(done_of(first));
    // The failure is seen, and the program gone, before the follow-up comes.
    bool failed_while_held = false;
    // Polls for at most 600 times 50 ms, which is 30 s, until both conditions hold. The log record
    // and the end of the process can come in either order, so neither is enough alone.
    for (int i = 0; i < 600 && !(failed_while_held && children() == 0); ++i) {
      std::this_thread::sleep_for(50ms);
      for (const auto& r : capture.records()) failed_while_held |= r.message == "bridge.reuse.failed_while_held";
    }
    EXPECT_TRUE(failed_while_held);
    EXPECT_EQ(children(), 0);
    // Set for the failing cases too: a working program would be there to launch, so an error can
    // only come from the parked program's end.
    h.scenario(steps({opening(), text_reply({"fresh"})}));
    auto second = h.run(h.request(second_turn(done_of(first)->message), "chat-1"));
    if (c.error.empty()) {
      ASSERT_TRUE(done_of(second));
      EXPECT_EQ(done_of(second)->message.text(), "fresh");
    } else {
      ASSERT_TRUE(failed_of(second));
      EXPECT_EQ(failed_of(second)->error, c.error);
    }
    // The failure is handed out once; no entry stays behind to fail a later turn as well.
    EXPECT_EQ(h.registry->size(), 0u);
  }
}

// The continued reply asks for a tool under "toolu_1", the id of the call answered just before. An
// id names one call for the program's whole life, so the turn fails instead of parking a second
// time.
TEST(ProcessReuse, RefusesAToolUseIdTheProgramAlreadyUsed) {
  TurnHarness h;
  // Builds a complete second tool round with the same block, call and stop as the first, so the
  // repeated id is its only fault.
  std::vector<Json> again = message_start();
  for (auto& s : tool_block(0, "toolu_1", "quiz", R"({"topic":"cells"})")) again.push_back(s);
  for (auto& s : call("toolu_1", "quiz", {{"topic", "cells"}})) again.push_back(s);
  for (auto& s : stop("tool_use")) again.push_back(s);
  h.scenario(tool_round(h.file("answers.json").string(), again));
  auto first = h.run(h.request(first_turn(), "chat-1"));
  ASSERT_TRUE(done_of(first));
  auto second = h.run(h.request(second_turn(done_of(first)->message), "chat-1"));
  ASSERT_TRUE(failed_of(second));
  // The expected text is taken from the violation itself, so the wording can change without
  // touching this test.
  const Violation reused{Violation::Kind::ReusedToolUseId, {}};
  EXPECT_EQ(failed_of(second)->error, reused.message());
  // The script ends with a sleep of 60 s, so a count of 0 shows that the refusal ended the
  // program.
  EXPECT_EQ(children(), 0);
}

// Each case parks one or more programs, waits, and then compares four things: the registry size,
// the live children, the log records, and whether a claim still finds a program.
TEST(ProcessReuse, LetsParkedProgramsGo) {
  struct Case {
    std::string name;
    std::size_t max_parked = 4;
    std::chrono::milliseconds idle = 600s;
    int turns = 1;
    bool cancel = false;
    bool same_key = false;
    std::string record;  // the reuse record expected, if any
    std::size_t left = 0;
  } cases[] = {
      {"idle", 4, 300ms, 1, false, false, "bridge.reuse.idle_reaped", 0},
      {"cancelled", 4, 600s, 1, true, false, "bridge.reuse.aborted_while_held", 0},
      {"over the cap", 4, 600s, 5, false, false, "bridge.reuse.evicted (cap)", 4},
      {"replaced", 4, 600s, 2, false, true, "", 1},
      {"no parking", 0, 600s, 1, false, false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TurnHarness h;
    logging::ScopedCapture capture;
    // The limits go into the configuration before the first turn runs. A cap of 0 means a program
    // is not kept at all once its turn ends.
    h.config.max_parked = c.max_parked;
    h.config.park_idle_timeout = c.idle;
    h.scenario(tool_round(h.file("answers.json").string()));
    rt::CancellationToken first_token;
    for (int i = 0; i < c.turns; ++i) {
      // With one shared key each turn replaces the program parked before it; with numbered keys
      // the programs add up. Five turns under a cap of 4 push out "chat-0", the one parked first.
      auto r = h.request(first_turn(), c.same_key ? "chat" : "chat-" + std::to_string(i));
      // The token is kept beyond its turn, because cancelling it afterwards must still reach the
      // program that this turn left parked.
      if (i == 0) first_token = r.cancel;
      ASSERT_TRUE(done_of(h.run(std::move(r))));
      std::this_thread::sleep_for(20ms);  // parked one after the other
    }
    if (c.cancel) first_token.cancel();
    // Long enough for the idle limit of 300 ms to pass and for the process to end, and far below
    // the limit of 600 s used in the other cases.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(h.registry->size(), c.left);
    // Leaving the registry must also end the process, so the two counts have to agree.
    EXPECT_EQ(children(), static_cast<int>(c.left));
    std::vector<std::string> reuse_records;
    for (const auto& r : capture.records()) {
      if (r.message.starts_with("bridge.reuse.")) {
        reuse_records.push_back(r.message);
        EXPECT_EQ(r.field("session"), "chat-0");
      }
    }
    // Replacing a program and not parking it at all are ordinary ends and leave no reuse record.
    if (c.record.empty()) {
      EXPECT_TRUE(reuse_records.empty());
    } else {
      EXPECT_EQ(reuse_records, std::vector<std::string>{c.record});
    }
    // The one let go is not claimed any more.
    auto claimed = h.rt.block_on(h.registry->claim(c.same_key ? "chat" : "chat-0", {"toolu_1"}));
    // Under the shared key the newer program is still parked and waits for the same "toolu_1", so
    // the claim succeeds. In the other cases "chat-0" is gone and the claim finds nothing.
    EXPECT_EQ(claimed.has_value(), c.same_key);
  }
}

// The programs ignore SIGTERM, so the shutdown cannot rely on their consent and still has to end
// every one before it returns.
TEST(ProcessReuse, ShutdownClosesEveryParkedProgram) {
  TurnHarness h;
  std::vector<Json> stubborn = {Json{{"ignore_sigterm", true}}};
  for (const auto& s : tool_round(h.file("answers.json").string())) stubborn.push_back(s);
  h.scenario(stubborn);
  h.rt.block_on(h.registry->shutdown_all());  // an empty registry returns at once
  // Separate keys keep the three programs from replacing each other.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(done_of(h.run(h.request(first_turn(), "chat-" + std::to_string(i)))));
  EXPECT_EQ(children(), 3);
  const auto began = std::chrono::steady_clock::now();
  h.rt.block_on(h.registry->shutdown_all());
  // The lower bound shows that the programs were given time to leave by themselves before they
  // were ended by force.
  EXPECT_GE(std::chrono::steady_clock::now() - began, 1s);
  EXPECT_EQ(h.registry->size(), 0u);
  EXPECT_EQ(children(), 0);
  EXPECT_EQ(h.turn_folders(), 0);
}

}  // namespace
}  // namespace veltrani::bridge
