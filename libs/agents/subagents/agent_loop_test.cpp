/*
 * Drives the sub-agent loop with an engine whose turns are queued beforehand, then checks the
 * outcome, the requests that reached the engine and what the two callbacks recorded. The fixture
 * owns the runtime, the engine, the registry and the two record lists, so turns have to be queued
 * before run() is called, and records pile up when one test calls it again. The line shown for a
 * tool call is checked apart from the loop, from a table.
 */
#include "agents/subagents/agent_loop.h"

#include <gtest/gtest.h>

#include <atomic>

#include "agents/subagents/testing/test_support.h"
#include "platform/rt/sleep.h"

namespace veltrani::agents::subagents::agent_loop {
namespace {

using core::Json;
using testing::reply;
using testing::turn_of;

// A tool that answers "ok: {n}", or waits `delay` first.
class EchoTool final : public tools::Tool {
 public:
  // With the default delay of zero the tool answers without suspending.
  explicit EchoTool(std::string name, std::chrono::milliseconds delay = {}) : name_(std::move(name)), delay_(delay) {}
  std::string_view name() const override { return name_; }
  std::string description() const override { return "echo"; }
  Json input_schema() const override { return Json{{"type", "object"}}; }
  rt::Task<tools::ToolOutcome> execute(Json args, tools::ToolContext) override {
    // The wait comes before the count goes up, so a call given up while it sleeps leaves `calls`
    // at 0. The cancellation test relies on this order.
    if (delay_.count() > 0) co_await rt::sleep_for(delay_);
    ++calls;
    // Called without "n" the tool answers "ok: " with nothing after it.
    co_return tools::ToolOutcome::text("ok: " + args.value("n", std::string()));
  }
  // Atomic because the tool may run on a worker of the runtime while the test's own thread reads
  // the count.
  std::atomic<int> calls{0};

 private:
  std::string name_;
  std::chrono::milliseconds delay_;
};

engine::ToolCall call(std::string id, std::string name, Json args = Json::object()) {
  return engine::ToolCall{std::move(id), std::move(name), std::move(args)};
}

class LoopTest : public ::testing::Test {
 protected:
  // The default member initialisers have run before this body, so both the registry and the tool
  // exist here.
  LoopTest() { registry->register_tool(echo); }

  // Blocks the test's thread until the loop has ended. The callbacks capture the fixture by
  // `this`, which is sound because the loop awaits them and is over before run() returns.
  LoopOutcome run(std::uint32_t budget, rt::CancellationToken cancel = {}) {
    UsageCallback on_usage = [this](std::string label, store::CallUsage u) -> rt::Task<void> {
      // The count is dereferenced unchecked: it relies on the loop reporting input tokens with
      // each usage, zeros included.
      usage.emplace_back(std::move(label), *u.input_tokens);
      co_return;
    };
    ActivityCallback on_activity = [this](std::string name, Json args) -> rt::Task<void> {
      activity.push_back(activity_line(name, args));
      co_return;
    };
    return rt.block_on(drive("the task", engine, "the prompt", registry, std::move(cancel), std::move(on_usage),
                             std::move(on_activity), budget, std::nullopt));
  }

  // Declared first because the engine's initialiser takes its executor; it is also destroyed last,
  // after the engine and the tools.
  rt::Runtime rt{2, 1};
  // The first two identity fields make up the label that usage is reported under,
  // "anthropic-api:claude-x".
  std::shared_ptr<fakes::ScriptedEngine> engine =
      std::make_shared<fakes::ScriptedEngine>(rt.executor(), engine::EngineIdentity{"anthropic-api", "claude-x", "X"});
  std::shared_ptr<EchoTool> echo = std::make_shared<EchoTool>("echo");
  std::shared_ptr<tools::ToolRegistry> registry = std::make_shared<tools::ToolRegistry>();
  std::vector<std::pair<std::string, std::uint64_t>> usage;
  std::vector<std::string> activity;
};

// No turn is queued: the budget is checked before the first model call, so the engine is not asked
// and there is no text to hand back.
TEST_F(LoopTest, ABudgetOfZeroNeverCallsTheModel) {
  auto outcome = run(0);
  ASSERT_TRUE(std::holds_alternative<OutOfTurns>(outcome));
  EXPECT_FALSE(std::get<OutOfTurns>(outcome).last_text);
  EXPECT_TRUE(engine->requests().empty());
}

// With a budget of 2, both replies ask for tools and both rounds run, although no third model call
// can read the last results. The second reply's text is blank, so the text of the first,
// "looking", is the one kept.
TEST_F(LoopTest, TheLastAllowedTurnStillRunsItsTools) {
  engine->enqueue(turn_of(reply("looking", {call("c1", "echo", {{"n", "1"}})})));
  engine->enqueue(turn_of(reply("  ", {call("c2", "echo", {{"n", "2"}}), call("c3", "nope")})));
  auto outcome = run(2);
  ASSERT_TRUE(std::holds_alternative<OutOfTurns>(outcome));
  EXPECT_EQ(std::get<OutOfTurns>(outcome).last_text, "looking");
  EXPECT_EQ(echo->calls, 2);
  // The unregistered tool "nope" has its line too, since activity is reported before the registry
  // is asked to run the call.
  EXPECT_EQ(activity, (std::vector<std::string>{"running echo", "running echo", "running nope"}));
  EXPECT_EQ(usage, (std::vector<std::pair<std::string, std::uint64_t>>{{"anthropic-api:claude-x", 10},
                                                                       {"anthropic-api:claude-x", 10}}));

  auto requests = engine->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].model, "claude-x");
  EXPECT_EQ(requests[0].system, "the prompt");
  ASSERT_EQ(requests[0].tools.size(), 1u);
  // The second request: the task, the reply, then the tool result.
  ASSERT_EQ(requests[1].messages.size(), 3u);
  // Index 2 is the user message that carries the results back: 0 is the task and 1 the model's
  // reply.
  const auto& results = requests[1].messages[2];
  EXPECT_EQ(results.role, engine::Role::User);
  const auto& result = std::get<engine::ToolResult>(results.content.at(0));
  EXPECT_EQ(result.tool_call_id, "c1");
  EXPECT_EQ(std::get<engine::TextPart>(result.content.at(0)).text, "ok: 1");
}

TEST_F(LoopTest, RepliesEndTheLoopByTheirStopReason) {
  // Tool calls in a reply that did not stop for tools are not run.
  auto stopped = reply("final", {call("c1", "echo")});
  // Set by hand, so that the reply holds a call while its stop reason says the model is done. The
  // stop reason must win.
  std::get<engine::event::Done>(stopped).message.stop_reason = engine::StopReason::Stop;
  engine->enqueue(turn_of(stopped));
  auto outcome = run(12);
  ASSERT_TRUE(std::holds_alternative<Finished>(outcome));
  EXPECT_EQ(std::get<Finished>(outcome).text, "final");
  EXPECT_EQ(echo->calls, 0);

  // Tool use without a call finishes; white space is kept as it is.
  auto empty_tool_use = reply(" \n");
  // The reverse case: the reason says tool use but there is no call to run. Another model call
  // would have no results to send, so the loop has to finish here.
  std::get<engine::event::Done>(empty_tool_use).message.stop_reason = engine::StopReason::ToolUse;
  engine->enqueue(turn_of(empty_tool_use));
  outcome = run(12);
  ASSERT_TRUE(std::holds_alternative<Finished>(outcome));
  EXPECT_EQ(std::get<Finished>(outcome).text, " \n");
}

TEST_F(LoopTest, EngineEndsAreFailedOrCancelled) {
  engine::message::AssistantMessage partial;
  partial.usage.input_tokens = 3;
  engine->enqueue(turn_of(engine::event::Failed{partial, "overloaded", engine::FailureKind::ServerError}));
  auto failed = run(12);
  ASSERT_TRUE(std::holds_alternative<Failed>(failed));
  EXPECT_EQ(std::get<Failed>(failed).message, "overloaded");
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0].second, 3u);

  // The list belongs to the fixture and still holds the 3 tokens of the first run. The aborted
  // reply carries the same partial message, so an empty list afterwards shows that an abort
  // reports no usage.
  usage.clear();
  engine->enqueue(turn_of(engine::event::Failed{partial, "request was aborted", engine::FailureKind::Aborted}));
  EXPECT_TRUE(std::holds_alternative<Cancelled>(run(12)));
  EXPECT_TRUE(usage.empty());

  // This turn holds no events, so the loop sees neither a finished reply nor a failure, and there
  // is no message to take usage from.
  engine->enqueue(fakes::ScriptedTurn{{}, false, true});
  auto ended = run(12);
  ASSERT_TRUE(std::holds_alternative<Failed>(ended));
  EXPECT_EQ(std::get<Failed>(ended).message, "the engine stream ended abruptly");
  EXPECT_TRUE(usage.empty());
}

// The token fires about 100 ms into a round whose first tool would sleep for 2000 ms. That sleep
// is given up, the second call is still announced, and the loop ends without a second request.
TEST_F(LoopTest, CancellingDuringToolsEndsAfterTheRound) {
  auto slow = std::make_shared<EchoTool>("slow", std::chrono::milliseconds(2000));
  registry->register_tool(slow);
  engine->enqueue(turn_of(reply("", {call("c1", "slow"), call("c2", "echo")})));
  rt::CancellationToken cancel;
  // The wait happens on a separate thread so that the hook returns at once and the turn can go on.
  // The token is captured by value, so the detached thread refers to none of the test's locals.
  engine->on_turn_start([cancel](std::size_t) {
    std::thread([cancel] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      cancel.cancel();
    }).detach();
  });
  auto outcome = run(12, cancel);
  EXPECT_TRUE(std::holds_alternative<Cancelled>(outcome));
  EXPECT_EQ(engine->requests().size(), 1u);
  EXPECT_EQ(slow->calls, 0);
  EXPECT_EQ(activity, (std::vector<std::string>{"running slow", "running echo"}));
}

TEST(ActivityLineTest, EachToolHasItsLine) {
  struct Case {
    std::string tool;
    Json args;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"web_search", {{"query", "rubisco rate"}}, "searching \"rubisco rate\""},
      {"web_search", {{"query", 5}}, "searching"},
      {"scholar_search", {{"query", "c4"}}, "searching papers \"c4\""},
      {"scholar_search", Json::object(), "searching papers"},
      {"scholar_paper", {{"doi", "10.1/x"}}, "reading paper record 10.1/x"},
      {"scholar_paper", nullptr, "reading paper record"},
      {"web_fetch", {{"url", "https://user@ex.org:8443/a/b?q=1#f"}}, "fetching user@ex.org:8443"},
      {"web_fetch_pdf", {{"url", "http://ex.org?x"}}, "fetching ex.org"},
      {"web_fetch", {{"url", "ftp://ex.org/a"}}, "fetching"},
      {"web_fetch", Json::object(), "fetching"},
      {"pdf_info", {{"path", "a.pdf"}}, "running pdf_info"},
  };
  for (const auto& c : cases) EXPECT_EQ(activity_line(c.tool, c.args), c.line) << c.tool << " " << c.args.dump();
}

}  // namespace
}  // namespace veltrani::agents::subagents::agent_loop
