/*
 * Checks what a tool call leaves in the record, what effect it reports, and which calls reach the
 * job dispatcher. Two table-driven tests cover `dispatch_call` and `run_call`, each case with its
 * own harness, record and agent so that nothing carries over. Scripted tools stand in for real
 * ones and return a fixed outcome, which leaves the tool's name and execution class to decide the
 * result. A last test looks at the text reported for deliveries.
 */
#include "agents/turn/calls.h"

#include <gtest/gtest.h>

#include "agents/testing/test_turn.h"
#include "agents/tools/dispatch.h"

namespace veltrani::agents::turn {
namespace {

using namespace testing;
using store::testing::record;

// {"a": {"a": ... {}}}, `depth` levels deep.
Json nested(int depth) {
  // nested(1) is {} and nested(3) is {"a":{"a":{}}}. In the table below nested(123) sits under
  // "notes", and the arguments object around it makes 124 levels, one more than the 123 the
  // refusal names.
  Json value = Json::object();
  for (int i = 1; i < depth; ++i) value = Json{{"a", std::move(value)}};
  return value;
}

// Each row fixes the exact text the model reads, since that text is what tells it to carry on,
// correct its arguments or do without the tool.
TEST(DispatchCall, HandsValidCallsToTheDispatcherAndExplainsEveryRefusal) {
  struct Case {
    const char* name;
    Json args;
    enum { Wired, Unwired, Failing } dispatcher;
    std::string text;
    bool error;
  } cases[] = {
      {"dispatched", Json{{"question", "Why is RuBisCO slow?"}}, Case::Wired,
       "Dispatched research job job_1. It runs in the background — keep teaching; the result arrives later as a new "
       "message. Do not wait, poll, or invent its outcome.",
       false},
      {"arguments sent as JSON text are repaired first", Json(R"({"question":"Why?"})"), Case::Wired,
       "Dispatched research job job_1. It runs in the background — keep teaching; the result arrives later as a new "
       "message. Do not wait, poll, or invent its outcome.",
       false},
      {"invalid", Json{{"context", "no question"}}, Case::Wired,
       R"(Invalid tool input for tool research: "question" is a required property)", true},
      {"not wired", Json{{"question", "Why?"}}, Case::Unwired,
       "The research tool is unavailable in this build — background job dispatch is not wired. Say so and continue "
       "without it.",
       true},
      {"dispatcher fails", Json{{"question", "Why?"}}, Case::Failing,
       "Could not dispatch the research job: job store unavailable", true},
      {"nested deeper than a session stores", Json{{"question", "Why?"}, {"notes", nested(123)}}, Case::Wired,
       "Invalid tool input for tool research: the arguments are nested deeper than 123 levels, more than a session "
       "can store; send them with less nesting",
       true},
  };
  for (Case& c : cases) {
    // A new harness for each case starts the job count afresh, which is why both successful rows
    // can expect "job_1".
    TurnHarness h;
    auto rec = record("[]");
    BuiltAgent agent = agent_for(rec, {std::make_shared<DispatchTool>(JobKind::Research)});
    TurnDeps deps = h.deps();
    // Only the local `deps` loses its dispatcher; the harness keeps its own pointer, so the call
    // count can still be read below.
    if (c.dispatcher == Case::Unwired) deps.dispatcher.reset();
    if (c.dispatcher == Case::Failing) h.dispatcher->fail_with("job store unavailable");
    const tools::ExecutedTool out =
        h.runtime.block_on(dispatch_call(agent, deps, rec, "call_1", "research", c.args));
    // This has to stop the test on failure, because the next line reads the first element.
    ASSERT_EQ(out.content.size(), 1u) << c.name;
    EXPECT_EQ(std::get<engine::TextPart>(out.content[0]).text, c.text) << c.name;
    EXPECT_EQ(out.is_error, c.error) << c.name;
    if (!c.error) {
      EXPECT_EQ(out.details, (Json{{"jobId", "job_1"}})) << c.name;
      const auto jobs = h.dispatcher->jobs();
      ASSERT_EQ(jobs.size(), 1u);
      // The chat id comes from the record and the call id from the argument, so the pair shows
      // that neither was swapped on the way through the job.
      EXPECT_EQ(jobs[0].chat_id, "chat_t");
      EXPECT_EQ(jobs[0].tool_call_id, "call_1");
      // In the row whose arguments were sent as JSON text, this shows that the dispatcher got the
      // repaired object and not the string.
      EXPECT_TRUE(jobs[0].input.is_object()) << c.name;
    } else if (c.dispatcher != Case::Failing) {
      // Refused calls must stop before the dispatcher. The failing case is left out because there
      // the dispatcher is reached and itself reports the error.
      EXPECT_EQ(h.dispatcher->calls(), 0u) << c.name;
    }
  }
  TurnHarness h;
  auto rec = record("[]");
  BuiltAgent agent = agent_for(rec, {});
  // With no tools in the agent, the call ends at the lookup, before its arguments matter. The
  // wording is shorter than the one `run_call` gives for an unknown tool.
  const auto unknown = h.runtime.block_on(dispatch_call(agent, h.deps(), rec, "c", "pdf", Json::object()));
  EXPECT_EQ(std::get<engine::TextPart>(unknown.content[0]).text, "Unknown tool: pdf.");
}

TEST(RunCall, ResultsAndEffectsByExecutionClass) {
  using Kind = CallEffect::Kind;
  // The details give the successful outcome something to carry, so the checks below can tell that
  // they reach the record unchanged.
  auto ok = [](const Json&) { return tools::ToolOutcome::text("ok").with_details(Json{{"d", 1}}); };
  auto refused = [](const Json&) { return tools::ToolOutcome::error("not now"); };
  // The rows pair success with refusal for the same name and class where the effect depends on it:
  // "plan_init" reports PlanInit when it succeeds and Nothing when refused. Of the interactive
  // rows, only the successful "quiz" appends nothing.
  struct Case {
    const char* name;
    std::shared_ptr<tools::Tool> tool;  // null: the call names a tool the agent lacks
    Json args;
    Kind effect;
    bool appended;
    bool error;
  } cases[] = {
      {"unknown tool", nullptr, Json::object(), Kind::Nothing, true, true},
      {"ordinary", std::make_shared<ScriptTool>("echo", tools::ExecutionClass::Direct, ok), Json::object(),
       Kind::Nothing, true, false},
      {"ordinary refusal", std::make_shared<ScriptTool>("echo", tools::ExecutionClass::Direct, refused),
       Json::object(), Kind::Nothing, true, true},
      {"question posed", std::make_shared<ScriptTool>("quiz", tools::ExecutionClass::Interactive, ok), Json::object(),
       Kind::QuestionPosed, false, false},
      {"question refused", std::make_shared<ScriptTool>("quiz", tools::ExecutionClass::Interactive, refused),
       Json::object(), Kind::Nothing, true, true},
      {"problem posed keeps its result",
       std::make_shared<ScriptTool>("problem", tools::ExecutionClass::Interactive, ok), Json::object(),
       Kind::QuestionPosed, true, false},
      {"plan", std::make_shared<ScriptTool>("plan_init", tools::ExecutionClass::Direct, ok), Json::object(),
       Kind::PlanInit, true, false},
      {"plan refused", std::make_shared<ScriptTool>("plan_init", tools::ExecutionClass::Direct, refused),
       Json::object(), Kind::Nothing, true, true},
      {"probe done", std::make_shared<ScriptTool>("probe_done", tools::ExecutionClass::Direct, ok), Json::object(),
       Kind::ProbeDone, true, false},
      {"conclude", std::make_shared<ScriptTool>("conclude", tools::ExecutionClass::Direct, ok), Json::object(),
       Kind::Concluded, true, false},
      {"delivery", std::make_shared<ScriptTool>("send_to_user", tools::ExecutionClass::Direct, ok),
       Json{{"message", "Here it is."}}, Kind::Delivered, true, false},
  };
  for (Case& c : cases) {
    TurnHarness h;
    auto rec = record(R"([{"role":"user","id":"u","content":"x"}])");
    // An agent without tools makes the lookup fail, and the call then goes by the name "missing".
    BuiltAgent agent = agent_for(rec, c.tool ? std::vector<std::shared_ptr<tools::Tool>>{c.tool}
                                             : std::vector<std::shared_ptr<tools::Tool>>{});
    const std::string name = c.tool ? std::string(c.tool->name()) : "missing";
    std::vector<std::string> ids;
    const engine::ToolCall call{"call_9", name, c.args};
    const CallEffect effect = h.runtime.block_on(run_call(agent, h.deps(), rec, call, ids));
    EXPECT_EQ(effect.kind, c.effect) << c.name;
    // The record starts with one user message, so an appended result makes two. The list of ids
    // starts empty and must grow by the same step.
    EXPECT_EQ(rec.messages.size(), c.appended ? 2u : 1u) << c.name;
    EXPECT_EQ(ids.size(), c.appended ? 1u : 0u) << c.name;
    // A posed question leaves the user message last, so there is no tool result to inspect.
    if (!c.appended) continue;
    const auto* r = rec.messages.back().tool_result();
    ASSERT_NE(r, nullptr) << c.name;
    EXPECT_EQ(r->tool_call_id, "call_9");
    EXPECT_EQ(r->tool_name, name);
    EXPECT_EQ(r->is_error, c.error) << c.name;
    if (!c.tool) {
      // The exact text is checked only for the unknown tool; the other refusals are covered by
      // their error flag.
      EXPECT_EQ(result_text(r), "Unknown tool: missing. It is not in this turn's registry.");
    } else if (!c.error) {
      EXPECT_EQ(r->details, (Json{{"d", 1}})) << c.name;
    }
  }
}

// The tool accepts both calls, so any difference between the two effects comes from the type of
// "message" alone.
TEST(RunCall, ADeliveryCountsWithoutATextOnlyWhenItsMessageIsNoString) {
  TurnHarness h;
  auto rec = record("[]");
  BuiltAgent agent = agent_for(rec, {std::make_shared<ScriptTool>(
                                        "send_to_user", tools::ExecutionClass::Direct,
                                        [](const Json&) { return tools::ToolOutcome::text("delivered"); })});
  std::vector<std::string> ids;
  const CallEffect text = h.runtime.block_on(
      run_call(agent, h.deps(), rec, engine::ToolCall{"a", "send_to_user", Json{{"message", "Hi."}}}, ids));
  EXPECT_EQ(text.delivered_text, "Hi.");
  // The second call runs on the same record, where the result of "a" is already present. Its own
  // result for "b" becomes the last message, which is what success is judged by.
  const CallEffect other = h.runtime.block_on(
      run_call(agent, h.deps(), rec, engine::ToolCall{"b", "send_to_user", Json{{"message", 5}}}, ids));
  // The number 5 does not undo the delivery: the kind follows from the tool's name and its clean
  // result, and only the text is absent.
  EXPECT_EQ(other.kind, CallEffect::Kind::Delivered);
  EXPECT_FALSE(other.delivered_text.has_value());
}

}  // namespace
}  // namespace veltrani::agents::turn
