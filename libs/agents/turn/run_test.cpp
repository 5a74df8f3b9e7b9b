/*
 * Drives whole turns against a scripted engine and compares the results from several sides: the
 * returned outcome, the record changed in place, the copies the sink saved, the requests the
 * engine got and the events sent. A test builds a record, builds an agent from it, registers the
 * tools that need the agent's scope, queues one scripted reply per expected step, and then runs
 * the turn. Replies are consumed in the order they were queued, so the number of requests tells
 * how many steps the loop took. Record, agent and harness are made anew for each scenario, because
 * a turn leaves its messages, steering and cancellation behind in them.
 */
#include "agents/turn/run.h"

#include <gtest/gtest.h>

#include "agents/testing/test_turn.h"
#include "agents/tools/dispatch.h"
#include "agents/tools/plan_init.h"
#include "agents/tools/probe_done.h"
#include "agents/tools/question.h"
#include "agents/turn/calls.h"
#include "store/session/open_response.h"

namespace veltrani::agents::turn {
namespace {

using namespace testing;
using engine::FailureKind;
using engine::StopReason;
using store::testing::record;

// The values h.tags() is compared with, one per kind of event. They are kept by hand, so a change
// in how events are numbered has to be carried over here.
constexpr std::size_t kStart = 0, kText = 1, kThinking = 2, kWindow = 3, kAppended = 4, kEnd = 5;

// One learner message, so what a turn appends starts at index 1. The tests rely on this when they
// read rec.messages[1] or call roles(rec, 1).
const char* kOpening = R"([{"role":"user","id":"u1","content":"Teach me photosynthesis","timestamp":"t"}])";

// One assessed strand is enough for the real ProbeDoneTool to count the probe as concluded.
Json probe_done_args() {
  return Json::parse(R"({"assessment":{"strands":[{"strand":"light","assessment":"solid"}]}})");
}

// Walks a two-step turn from end to end: the first reply asks for two calls, the second for none,
// which completes the turn.
TEST(TurnLoop, ToolStepsUntilAReplyWithoutCallsAndSavesOnce) {
  TurnHarness h;
  auto rec = record(kOpening);
  auto echo = echo_tool();
  BuiltAgent agent = agent_for(rec, {echo});
  fakes::ScriptedTurn first = reply({text("Let me check."), call("c1", "echo", {{"x", 1}}), call("c2", "echo")});
  // Both inserts go to the front, so the one made last streams first: thinking, then the context
  // window, then the reply's text. The expected tags below depend on that order.
  first.events.insert(first.events.begin(), engine::event::ContextWindow{200000});
  first.events.insert(first.events.begin(), engine::event::ThinkingDelta{"hm"});
  h.engine->enqueue(first);
  h.engine->enqueue(reply({text("Photosynthesis stores light as sugar.")}));
  TurnDeps deps = h.deps();
  deps.thinking = engine::ThinkingLevel::High;

  const TurnOutcome out = h.run(agent, deps, rec);

  EXPECT_EQ(out.end.kind, TurnEndKind::Completed);
  EXPECT_EQ(roles(rec, 1), (std::vector<std::string>{"assistant", "toolResult", "toolResult", "assistant"}));
  // The three appends in a row are the first reply and its two results, and the later one is the
  // second reply. Tool calls and the end of a step add no tag of their own.
  EXPECT_EQ(h.tags(), (std::vector<std::size_t>{kStart, kThinking, kWindow, kText, kAppended, kAppended, kAppended,
                                                kText, kAppended, kEnd}));
  ASSERT_EQ(out.message_ids.size(), 4u);
  EXPECT_EQ(out.message_ids[0], *rec.messages[1].id());
  EXPECT_EQ(result_text(result_for(rec, "c1")), R"(echo {"x":1})");
  // The window event came in the first reply's stream, so the stamp belongs to that reply. Index 4
  // is the second reply, after the learner, the first reply and two results.
  EXPECT_EQ(rec.messages[1].assistant()->context_window, 200000u);
  EXPECT_FALSE(rec.messages[4].assistant()->context_window.has_value()) << "a window is stamped once";

  ASSERT_TRUE(out.usage);
  EXPECT_EQ(out.usage->model, "anthropic-api:claude-test");
  // The turn has one usage entry, tied to its first reply, with one step for each of the two
  // replies.
  EXPECT_EQ(out.usage->message_id, out.message_ids[0]);
  EXPECT_EQ(out.usage->steps.size(), 2u);
  ASSERT_EQ(rec.turns.size(), 1u);
  EXPECT_EQ(rec.turns[0].id, out.usage->id);
  EXPECT_TRUE(rec.turns[0].id.starts_with("turn_"));
  EXPECT_EQ(rec.updated_at, "2026-01-01T00:00:00.000Z");

  const auto saved = h.sink.saved();
  ASSERT_EQ(saved.size(), 1u);
  // Comparing the full JSON shows that nothing in the record changes after the save: the usage
  // entry and updated_at have to be in place before the sink is called.
  EXPECT_EQ(store::to_json(saved[0]), store::to_json(rec));

  const auto requests = h.engine->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].messages.size(), 1u);
  EXPECT_EQ(requests[1].messages.size(), 3u) << "the learner, the reply and its two results merged";
  EXPECT_EQ(requests[1].system, "SYSTEM");
  EXPECT_EQ(requests[1].conversation_key, "chat_t");
  EXPECT_EQ(requests[1].thinking, engine::ThinkingLevel::High);
  EXPECT_EQ(requests[1].model, "claude-test");
  ASSERT_EQ(requests[1].tools.size(), 1u);
  EXPECT_EQ(requests[1].tools[0].name, "echo");
}

// Each row is a single scripted reply that must end the turn by itself. No second reply is queued,
// and the request count of one confirms that the loop did not ask for another step.
TEST(TurnLoop, EndRulesOfASingleReply) {
  struct Case {
    const char* name;
    fakes::ScriptedTurn script;
    TurnEndKind end;
    // A question's own call is left without a result, so the last row counts 1, for c2 alone. The
    // first row counts 0 although it holds a call, because calls run only when the reply stopped
    // for tool use.
    std::size_t results;  // tool results appended
  } cases[] = {
      {"stop with calls leaves them open", reply({text("x"), call("c1", "echo")}, StopReason::Stop),
       TurnEndKind::Completed, 0},
      {"tool use without calls", reply({text("x")}, StopReason::ToolUse), TurnEndKind::Completed, 0},
      {"length", reply({text("cut")}, StopReason::Length), TurnEndKind::Completed, 0},
      {"a question ends the turn after the reply's other calls",
       reply({text("First:"), call("q", "ask_user_question", {{"question", "Which?"}}), call("c2", "echo")}),
       TurnEndKind::Question, 1},
  };
  for (Case& c : cases) {
    TurnHarness h;
    auto rec = record(kOpening);
    BuiltAgent agent = agent_for(rec, {echo_tool()});
    // This tool is built from the agent's scope, which exists only once agent_for has returned, so
    // it cannot be passed in the tool list above.
    agent.tools.register_tool(AskTool::create(agent.scope));
    h.engine->enqueue(c.script);
    const TurnOutcome out = h.run(agent, rec);
    EXPECT_EQ(out.end.kind, c.end) << c.name;
    std::size_t results = 0;
    for (const auto& m : rec.messages) results += m.tool_result() != nullptr;
    EXPECT_EQ(results, c.results) << c.name;
    EXPECT_EQ(h.engine->requests().size(), 1u) << c.name;
    const auto tags = h.tags();
    EXPECT_EQ(tags.back(), kEnd) << c.name;
  }
}

TEST(TurnLoop, AQuestionLeavesItsCallOpenAndASecondOneIsRefused) {
  TurnHarness h;
  auto rec = record(kOpening);
  BuiltAgent agent = agent_for(rec, {});
  agent.tools.register_tool(AskTool::create(agent.scope));
  // Only one question can be open at a time. q1 is posed and stays without a result, while q2 gets
  // an error result at once, so that q1 is the one call left for the learner to answer.
  h.engine->enqueue(reply({call("q1", "ask_user_question", {{"question", "A?"}}),
                           call("q2", "ask_user_question", {{"question", "B?"}})}));
  const TurnOutcome out = h.run(agent, rec);
  EXPECT_EQ(out.end.kind, TurnEndKind::Question);
  EXPECT_EQ(result_for(rec, "q1"), nullptr) << "the learner's answer becomes its result later";
  ASSERT_NE(result_for(rec, "q2"), nullptr);
  EXPECT_TRUE(result_for(rec, "q2")->is_error);
}

// A probe concluded without a word to the learner must not end the turn in
// silence: the next step says something, and then the turn ends.
TEST(TurnLoop, AConclusionWithoutVisibleTextGetsOneMoreStep) {
  // Both rounds must stop after two requests. With later_calls the second reply asks for a tool
  // again, which would normally lead to a third step; the stop asked for by the conclusion in step
  // one is still in force and ends the turn once text has been shown.
  for (bool later_calls : {false, true}) {
    TurnHarness h;
    auto rec = record(kOpening);
    BuiltAgent agent = agent_for(rec, {echo_tool()});
    agent.tools.register_tool(std::make_shared<ProbeDoneTool>(agent.scope));
    // The text is two spaces: blank text does not count as something shown to the learner, so the
    // turn goes on.
    h.engine->enqueue(reply({text("  "), call("p", "probe_done", probe_done_args())}));
    if (later_calls) {
      h.engine->enqueue(reply({text("Planning next."), call("c", "echo")}));
    } else {
      h.engine->enqueue(reply({text("Planning next.")}));
    }
    const TurnOutcome out = h.run(agent, rec);
    EXPECT_EQ(out.end.kind, TurnEndKind::Completed);
    EXPECT_EQ(h.engine->requests().size(), 2u) << later_calls;
    EXPECT_TRUE(out.probe_concluded_in_turn);
  }
  // With visible text in the concluding reply the turn ends there.
  TurnHarness h;
  auto rec = record(kOpening);
  BuiltAgent agent = agent_for(rec, {});
  agent.tools.register_tool(std::make_shared<ProbeDoneTool>(agent.scope));
  h.engine->enqueue(reply({text("That settles it."), call("p", "probe_done", probe_done_args())}));
  EXPECT_EQ(h.run(agent, rec).end.kind, TurnEndKind::Completed);
  EXPECT_EQ(h.engine->requests().size(), 1u);
}

TEST(TurnLoop, PlanInitStopsAPlanningTurnAndAppendsThePlanBlock) {
  // A record whose probe_done call already has a result without error. This is what makes the turn
  // a planning turn: the last block below uses the same kind of agent and tool on kOpening, and
  // there the plan does not stop the loop.
  const std::string concluded = std::string(R"([{"role":"user","id":"u1","content":"go","timestamp":"t"},)") +
                                R"({"role":"assistant","id":"a0","content":[{"type":"toolCall","id":"p0","name":"probe_done","arguments":{}}],"stopReason":"toolUse"},)" +
                                R"({"role":"toolResult","id":"r0","toolCallId":"p0","toolName":"probe_done","content":[],"isError":false}])";
  // The plans differ in their nodes, two against three, so the block's details reveal which of
  // them was shown.
  const Json plan1 = {{"mermaid", "flowchart TD\n  light[Light] --> sugar[Sugar]"}};
  const Json plan2 = {{"mermaid", "flowchart TD\n  light[Light] --> atp[ATP]\n  atp --> sugar[Sugar]"}};

  {  // Planning turn: stops at the presentation and shows the newest plan.
    // Two steps: pa succeeds but its reply has no text, so the loop goes on; pb comes with text,
    // so the loop stops there.
    TurnHarness h;
    auto rec = record(concluded);
    BuiltAgent agent = agent_for(rec, {}, AgentKind::Teacher);
    agent.tools.register_tool(std::make_shared<PlanInitTool>(agent.scope));
    h.engine->enqueue(reply({call("pa", "plan_init", plan1)}));  // no text: goes on
    h.engine->enqueue(reply({text("Here is the plan."), call("pb", "plan_init", plan2)}));
    const TurnOutcome out = h.run(agent, rec);
    EXPECT_EQ(out.end.kind, TurnEndKind::Completed);
    // The later successful call replaces the earlier one, and the tree stands at version 2 after
    // two stored plans.
    EXPECT_EQ(out.plan_call_id, "pb");
    ASSERT_TRUE(rec.tree);
    EXPECT_EQ(rec.tree->at("version"), 2);
    const auto* block = rec.messages.back().marker();
    ASSERT_NE(block, nullptr);
    // The block's id is "plan-block-" followed by the id of the call, here pb. One block is
    // appended for the turn, for the last plan, and its id closes message_ids.
    EXPECT_EQ(block->id, "plan-block-pb");
    EXPECT_EQ(block->custom_type, "plan-block");
    EXPECT_TRUE(block->display);
    EXPECT_EQ(out.message_ids.back(), "plan-block-pb");
    // The details are compared as text, so the order of the keys counts as well as the values. No
    // lesson has begun, hence a null current and three upcoming nodes.
    EXPECT_EQ(core::dump_compact(*block->details).value(),
              R"({"kind":"full","at":"2026-01-01T00:00:00.000Z","current":null,"nodes":[{"id":"light","title":"Light","status":"upcoming"},)"
              R"({"id":"atp","title":"ATP","status":"upcoming"},{"id":"sugar","title":"Sugar","status":"upcoming"}],)"
              R"("edges":[{"from":"light","to":"atp"},{"from":"atp","to":"sugar"}]})");
  }
  {  // The record already holds the block: none is added again.
    // Call pa would give the id plan-block-pa, which the record already holds. The match is by id,
    // so the count of blocks stays at 1, while plan_call_id still reports the call.
    TurnHarness h;
    auto rec = record(concluded);
    rec.messages.push_back(marker("plan-block-pa", "plan-block"));
    BuiltAgent agent = agent_for(rec, {}, AgentKind::Teacher);
    agent.tools.register_tool(std::make_shared<PlanInitTool>(agent.scope));
    h.engine->enqueue(reply({text("Plan:"), call("pa", "plan_init", plan1)}));
    const TurnOutcome out = h.run(agent, rec);
    EXPECT_EQ(out.plan_call_id, "pa");
    std::size_t blocks = 0;
    for (const auto& m : rec.messages) blocks += m.marker() && m.marker()->custom_type == "plan-block";
    EXPECT_EQ(blocks, 1u);
  }
  {  // Outside a planning turn the plan does not stop the loop.
    // The reply has visible text and a successful plan, the same pair that ended the first block's
    // turn. Only the missing probe conclusion differs, and it leads to a second request.
    TurnHarness h;
    auto rec = record(kOpening);
    BuiltAgent agent = agent_for(rec, {}, AgentKind::Teacher);
    agent.tools.register_tool(std::make_shared<PlanInitTool>(agent.scope));
    h.engine->enqueue(reply({text("Revised map."), call("pa", "plan_init", plan1)}));
    h.engine->enqueue(reply({text("On with the lesson.")}));
    EXPECT_EQ(h.run(agent, rec).end.kind, TurnEndKind::Completed);
    EXPECT_EQ(h.engine->requests().size(), 2u);
  }
}

// Covers three ways for the engine to fail. In each of them the turn still ends with one save and
// an End event that carries the same failure kind as the outcome.
TEST(TurnLoop, EngineFailuresEndTheTurnFailedAndKeepWhatStreamed) {
  struct Case {
    const char* name;
    fakes::ScriptedTurn script;
    std::string message;
    FailureKind kind;
    // A null here also means no usage and no turn entry. A stream that vanishes delivers no
    // finished reply, so its "par" was streamed but is not stored; the other two rows end with a
    // failure event, and their partial reply is kept.
    const char* stop_reason;  // of the stored reply; none when nothing was stored
  } cases[] = {
      {"stream vanished", [] { fakes::ScriptedTurn t; t.events.emplace_back(engine::event::TextDelta{"par"}); t.close_without_terminal = true; return t; }(),
       std::string(kStreamVanished), FailureKind::Other, nullptr},
      {"provider error", failure({text("Half an ans"), call("c1", "echo")}, "overloaded", FailureKind::ServerError),
       "overloaded", FailureKind::ServerError, "error"},
      {"aborted", failure({text("Stopped")}, "request was aborted", FailureKind::Aborted), "request was aborted",
       FailureKind::Aborted, "aborted"},
  };
  for (Case& c : cases) {
    TurnHarness h;
    auto rec = record(kOpening);
    auto echo = echo_tool();
    BuiltAgent agent = agent_for(rec, {echo});
    h.engine->enqueue(c.script);
    const TurnOutcome out = h.run(agent, rec);
    EXPECT_EQ(out.end.kind, TurnEndKind::Failed) << c.name;
    EXPECT_EQ(out.end.message, c.message) << c.name;
    EXPECT_EQ(out.end.failure, c.kind) << c.name;
    const auto events = h.drain();
    ASSERT_FALSE(events.empty());
    // std::get throws if the last event is of another kind, so this also asserts that End comes
    // last.
    const auto& end = std::get<event::End>(events.back());
    EXPECT_EQ(end.failure, c.kind) << c.name;
    EXPECT_TRUE(echo->calls().empty()) << "a failed reply's calls never run: " << c.name;
    EXPECT_EQ(h.sink.saved().size(), 1u) << c.name;
    if (c.stop_reason == nullptr) {
      EXPECT_EQ(rec.messages.size(), 1u) << c.name;
      EXPECT_FALSE(out.usage.has_value()) << c.name;
      EXPECT_TRUE(rec.turns.empty()) << c.name;
      continue;
    }
    const auto* stored = rec.messages[1].assistant();
    ASSERT_NE(stored, nullptr) << c.name;
    // The stored stop reason follows the failure kind: "aborted" for a cancelled request, "error"
    // for the provider's failure. The engine's message is kept beside it.
    EXPECT_EQ(stored->stop_reason, c.stop_reason) << c.name;
    EXPECT_EQ(stored->error_message, c.message) << c.name;
    EXPECT_TRUE(out.usage.has_value()) << c.name;
  }
}

// Providers refuse a conversation with a call and no result, so the failed
// reply's calls get their results before anything else is appended.
TEST(TurnLoop, AFailedReplysCallsGetErrorResultsAtOnce) {
  TurnHarness h;
  auto rec = record(kOpening);
  BuiltAgent agent = agent_for(rec, {echo_tool()});
  h.engine->enqueue(failure({call("c1", "echo"), call("c2", "echo")}, "overloaded", FailureKind::ServerError));
  h.run(agent, rec);
  // The results follow the reply directly and in the order of its calls, c1 before c2.
  EXPECT_EQ(roles(rec, 1), (std::vector<std::string>{"assistant", "toolResult", "toolResult"}));
  for (const char* id : {"c1", "c2"}) {
    const auto* r = result_for(rec, id);
    ASSERT_NE(r, nullptr) << id;
    EXPECT_TRUE(r->is_error);
    // The result repeats the engine's own message in brackets, so a later step can see why the
    // call did not run.
    EXPECT_EQ(result_text(r), "Not run: the reply failed before this call could run (overloaded).");
  }
}

// Runs a failed save after a good reply and after a failed one. In both cases k1 was taken into
// the record at the start, yet it must be reported as unsaved, since the record that holds it was
// not stored.
TEST(TurnLoop, ASaveFailureFailsTheTurnAndLeavesItsSteeringUntaken) {
  for (bool engine_failed : {false, true}) {
    TurnHarness h;
    auto rec = record(kOpening);
    BuiltAgent agent = agent_for(rec, {});
    h.steer->hand(marker("k1", "subagent-steer", "job done"));
    h.engine->enqueue(engine_failed ? failure({}, "overloaded", FailureKind::ServerError) : reply({text("ok")}));
    h.sink.fail_with("disk full");
    const TurnOutcome out = h.run(agent, rec);
    EXPECT_EQ(out.end.kind, TurnEndKind::Failed);
    if (engine_failed) {
      // The engine's failure keeps first place and its kind, and the save error is added behind
      // it. Without an earlier failure, the save error becomes the message and its kind is Other.
      EXPECT_EQ(out.end.message, "overloaded; settlement save also failed: disk full");
      EXPECT_EQ(out.end.failure, FailureKind::ServerError);
    } else {
      EXPECT_EQ(out.end.message, "settlement save failed: disk full");
      EXPECT_EQ(out.end.failure, FailureKind::Other);
    }
    EXPECT_TRUE(out.steers_taken.empty());
    EXPECT_EQ(out.steers_unsaved, std::vector<std::string>{"k1"});
    const auto events = h.drain();
    // The End event says Failed even when the reply itself was good, so it has to be sent after
    // the save was tried and not before.
    EXPECT_EQ(std::get<event::End>(events.back()).kind, TurnEndKind::Failed);
  }
}

TEST(TurnLoop, SteeringIsTakenAtTheStartAndBetweenStepsOnly) {
  TurnHarness h;
  // The record already holds a marker with the id dup, which is handed over again below.
  auto rec = record(std::string(R"([{"role":"user","id":"u1","content":"go","timestamp":"t"},)") +
                    R"({"role":"custom","id":"dup","customType":"subagent-steer","content":"old"}])");
  BuiltAgent agent = agent_for(rec, {echo_tool()});
  h.steer->hand(marker("k0", "practice-next", "next problem", "t0"));
  // A marker whose id is already in the record is not appended twice, but it still counts as
  // taken. So dup appears in steers_taken, while the roles below show one new custom message, k0.
  h.steer->hand(marker("dup", "subagent-steer", "again"));
  auto steer = h.steer;
  h.engine->enqueue(reply({text("Looking."), call("c1", "echo")}));
  h.engine->enqueue(reply({text("Slower, then.")}));
  // The callback runs as the engine starts a request, with requests counted from 0. ls1 therefore
  // arrives during the first step and is taken after its tool result; "late" arrives during the
  // second, which is the last, and stays in the queue.
  h.engine->on_turn_start([steer](std::size_t turn) {
    if (turn == 0) {
      store::MarkerMessage learner = marker("ls1", "learner-steer", "actually, go slower", "t1");
      // These two fields are set so that their absence can be seen later: a learner's steering is
      // stored as a plain user message with id, content and timestamp, and the rest of the marker
      // is dropped.
      learner.details = Json{{"x", 1}};
      learner.extra["more"] = true;
      steer->hand(learner);
    } else {
      steer->hand(marker("late", "subagent-steer", "too late"));
    }
  });

  const TurnOutcome out = h.run(agent, rec);

  EXPECT_EQ(roles(rec, 2), (std::vector<std::string>{"custom", "assistant", "toolResult", "user", "assistant"}));
  EXPECT_EQ(*rec.messages[2].id(), "k0");
  // Index 5 is reached by u1, dup, k0, the first reply, its tool result, and then the steering.
  const auto* learner = rec.messages[5].user();
  ASSERT_NE(learner, nullptr);
  EXPECT_EQ(learner->id, "ls1");
  EXPECT_EQ(learner->content, "actually, go slower");
  EXPECT_EQ(learner->timestamp, "t1");
  EXPECT_EQ(store::StoredMessage(*learner).to_json().dump(),
            R"({"role":"user","id":"ls1","content":"actually, go slower","timestamp":"t1"})");
  EXPECT_EQ(out.steers_taken, (std::vector<std::string>{"k0", "dup", "ls1"}));
  EXPECT_EQ(h.steer->reclaim().size(), 1u) << "a marker handed during the last step waits for its producer";
  // The second request saw the learner's steering.
  const auto requests = h.engine->requests();
  ASSERT_EQ(requests.size(), 2u);
  // Equality with a message of this text alone also shows that the steering is not merged with the
  // tool result before it.
  EXPECT_EQ(requests[1].messages.back(), engine::Message::user_text("actually, go slower"));
}

// Cancels at three moments: before the first request, during a stream, and inside a tool call.
TEST(TurnLoop, CancellationStopsCallsAndSteps) {
  {  // Before the turn: no request at all.
    TurnHarness h;
    auto rec = record(kOpening);
    BuiltAgent agent = agent_for(rec, {});
    // No reply is queued, because the token is looked at before the first step. The record is
    // still saved once.
    h.cancel.cancel();
    const TurnOutcome out = h.run(agent, rec);
    EXPECT_EQ(out.end.kind, TurnEndKind::Failed);
    EXPECT_EQ(out.end.message, kAborted);
    EXPECT_EQ(out.end.failure, FailureKind::Aborted);
    EXPECT_TRUE(h.engine->requests().empty());
    EXPECT_EQ(h.sink.saved().size(), 1u);
  }
  {  // While the engine streams: the partial reply is kept.
    TurnHarness h;
    auto rec = record(kOpening);
    BuiltAgent agent = agent_for(rec, {});
    fakes::ScriptedTurn t;
    t.events.emplace_back(engine::event::TextDelta{"Half"});
    // The script does not finish by itself after "Half", so the turn can end only if cancellation
    // interrupts the wait for the stream.
    t.hang = true;
    // The copy shares its state with h.cancel, so cancelling it from inside the callback reaches
    // the running turn.
    rt::CancellationToken cancel = h.cancel;
    h.engine->on_turn_start([cancel](std::size_t) { cancel.cancel(); });
    h.engine->enqueue(t);
    const TurnOutcome out = h.run(agent, rec);
    EXPECT_EQ(out.end.failure, FailureKind::Aborted);
    EXPECT_EQ(rec.messages.back().assistant()->stop_reason, "aborted");
  }
  {  // During a tool call: later calls get the aborted result, jobs are not
     // dispatched, and no further step is asked for.
    TurnHarness h;
    auto rec = record(kOpening);
    rt::CancellationToken cancel = h.cancel;
    // This tool cancels the turn while it runs and then returns normally. Its own result is kept,
    // as the call was already under way; c2 and c3 had not started and get the aborted text.
    auto stopper = std::make_shared<ScriptTool>("stopper", tools::ExecutionClass::Direct, [cancel](const Json&) {
      cancel.cancel();
      return tools::ToolOutcome::text("stopped");
    });
    auto echo = echo_tool();
    BuiltAgent agent = agent_for(rec, {stopper, echo, std::make_shared<DispatchTool>(JobKind::Research)});
    h.engine->enqueue(reply({call("c1", "stopper"), call("c2", "echo"),
                             call("c3", "research", {{"question", "Why is RuBisCO slow?"}})}));
    // Queued so that a wrong extra step would find a reply and show up as a second request.
    h.engine->enqueue(reply({text("never asked")}));
    const TurnOutcome out = h.run(agent, rec);
    EXPECT_EQ(result_text(result_for(rec, "c1")), "stopped");
    EXPECT_EQ(result_text(result_for(rec, "c2")), kCallAborted);
    EXPECT_EQ(result_text(result_for(rec, "c3")), kCallAborted);
    EXPECT_TRUE(echo->calls().empty());
    EXPECT_EQ(h.dispatcher->calls(), 0u);
    EXPECT_EQ(h.engine->requests().size(), 1u);
    EXPECT_EQ(out.end.failure, FailureKind::Aborted);
  }
}

TEST(TurnLoop, RunsTheSameWithoutAnEventChannel) {
  TurnHarness h;
  auto rec = record(kOpening);
  BuiltAgent agent = agent_for(rec, {echo_tool()});
  h.engine->enqueue(reply({text("a"), call("c1", "echo")}));
  h.engine->enqueue(reply({text("b")}));
  TurnDeps deps = h.deps();
  // Only the copy of the deps loses its channel. The harness keeps its own, so the empty drain at
  // the end shows that nothing was sent by another route.
  deps.events.reset();
  const TurnOutcome out = h.run(agent, deps, rec);
  EXPECT_EQ(out.end.kind, TurnEndKind::Completed);
  EXPECT_EQ(out.message_ids.size(), 3u);
  EXPECT_TRUE(h.drain().empty());
}

// The call the transcript keeps is the call that ran: arguments a model sent
// as JSON text are repaired before the reply is stored.
TEST(TurnLoop, StoredCallsCarryTheRepairedArguments) {
  TurnHarness h;
  auto rec = record(kOpening);
  BuiltAgent agent = agent_for(rec, {});
  agent.tools.register_tool(AskTool::create(agent.scope));
  // The options are passed as a string that contains a JSON array. In the stored reply they must
  // be a real array.
  h.engine->enqueue(reply({call("q", "ask_user_question",
                                Json{{"question", "Pick"}, {"options", R"([{"label":"A","value":"a"},{"label":"B","value":"b"}])"}})}));
  EXPECT_EQ(h.run(agent, rec).end.kind, TurnEndKind::Question);
  const auto* stored = rec.messages[1].assistant()->content[0].as_tool_call();
  ASSERT_NE(stored, nullptr);
  EXPECT_TRUE(stored->arguments.at("options").is_array()) << stored->arguments.dump();
}

// The reply repairs that depend on the agent: open responses get the
// session's rubric, and reference lists name the works the session used.
TEST(TurnLoop, RepliesAreStoredWithTheAgentsDefaultsAndReferences) {
  TurnHarness h;
  auto rec = record(kOpening);
  // Interactive makes the call end the turn as a Question even though its handler returns text.
  // send_to_user is Direct, so it runs and the loop carries on with the next call.
  auto open = std::make_shared<ScriptTool>("open_response", tools::ExecutionClass::Interactive,
                                           [](const Json&) { return tools::ToolOutcome::text("posed"); });
  auto deliver = std::make_shared<ScriptTool>("send_to_user", tools::ExecutionClass::Direct,
                                              [](const Json&) { return tools::ToolOutcome::text("delivered"); });
  BuiltAgent agent = agent_for(rec, {deliver, open}, AgentKind::Teacher);
  // Style 0 corresponds to RubricStyle::Argument, whose default rubric is expected below. The
  // model's call has no rubric, so the one stored comes from this setting.
  agent.scope->set_rubric_style(0);
  // The title is in lower case while the replies write it in capitals and add other words after
  // it. The reference line is still matched and replaced as a whole by the second field.
  agent.citations = {{"osmotic pressure in plant cells", "Lee, A. (2020). Osmotic pressure in plant cells.", "10.1/x"}};
  const std::string said = "In short: pressure.\n\n## References\n- Osmotic Pressure in Plant Cells, somewhere (2020)\n";
  const std::string sent =
      "Water moves into the cell by osmosis until the wall pushes back hard enough.\n\n## References\n- Osmotic "
      "Pressure in Plant Cells, somewhere (2020)\n";
  // The same reference list is sent in two places, the reply's text and the message argument of
  // send_to_user, and must be rewritten in both. Content indexes 0, 1 and 2 below are the text, d
  // and o.
  h.engine->enqueue(reply({text(said), call("d", "send_to_user", {{"message", sent}}),
                           call("o", "open_response", {{"question", "Why?"}, {"kind", "short"}, {"modelAnswer", "x"}})}));
  EXPECT_EQ(h.run(agent, rec).end.kind, TurnEndKind::Question);
  const auto& stored = rec.messages[1].assistant()->content;
  ASSERT_EQ(stored.size(), 3u);
  ASSERT_NE(stored[0].as_text(), nullptr);
  EXPECT_EQ(stored[0].as_text()->text, "In short: pressure.\n\n## References\n- Lee, A. (2020). Osmotic pressure in plant cells.\n");
  EXPECT_EQ(stored[1].as_tool_call()->arguments.at("message"),
            "Water moves into the cell by osmosis until the wall pushes back hard enough.\n\n## References\n- "
            "Lee, A. (2020). Osmotic pressure in plant cells.\n");
  const Json& args = stored[2].as_tool_call()->arguments;
  EXPECT_EQ(args.at("rubric"), store::open_response::default_rubric(store::RubricStyle::Argument));
  EXPECT_EQ(open->calls().at(0), args) << "the tool ran with what the transcript keeps";
}

}  // namespace
}  // namespace veltrani::agents::turn
