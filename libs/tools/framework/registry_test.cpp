/*
 * Drives the registry from look-up to result with a tool whose running time and time-out are set
 * by each test. The tests follow the order of a call: unknown name, arguments nested too deep,
 * validation, repair, and then the race between the tool, its time-out and the caller's
 * cancellation. What the tool records about its call shows whether it was reached and with what.
 * The last two tests need no runtime and check how outcomes become message parts and how schemas
 * are built.
 */
#include "tools/framework/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/rt/runtime.h"
#include "platform/rt/sleep.h"
#include "store/session/nesting.h"

namespace veltrani::tools {
namespace {

using namespace std::chrono_literals;

// Answers "done" after `delay`, ignoring cancellation the way a slow tool would.
class SleepyTool : public Tool {
 public:
  SleepyTool(std::string name, std::chrono::milliseconds delay, std::chrono::milliseconds timeout = 30s)
      : name_(std::move(name)), delay_(delay), timeout_(timeout) {}

  std::string_view name() const override { return name_; }
  std::string description() const override { return "sleeps"; }
  // The smallest valid call is {"path": "x"}. Other names are refused, because `object_schema`
  // forbids additional properties.
  Json input_schema() const override {
    return registry::object_schema({{"path", Json{{"type", "string"}}, true},
                                    {"limit", Json{{"type", "integer"}, {"minimum", 1}}, false}});
  }
  std::chrono::milliseconds timeout() const override { return timeout_; }
  rt::Task<ToolOutcome> execute(Json args, ToolContext ctx) override {
    // Recorded before the first suspension, so the values are there even when the call is later
    // abandoned in its sleep.
    seen_args = args;
    saw_cancel_at_start = ctx.cancel.is_cancelled();
    co_await rt::sleep_for(delay_);
    co_return ToolOutcome::text("done").with_details(Json{{"k", 1}});
  }

  // Null until the tool runs, which lets a test prove that a refused call never reached it.
  Json seen_args;
  bool saw_cancel_at_start = false;

 private:
  std::string name_;
  std::chrono::milliseconds delay_;
  std::chrono::milliseconds timeout_;
};

// The expectation does not stop the test, so `at` and `std::get` follow it: they throw on an empty
// list or an image part where an unchecked access would be undefined.
std::string only_text(const ExecutedTool& r) {
  EXPECT_EQ(r.content.size(), 1u);
  return std::get<engine::TextPart>(r.content.at(0)).text;
}

class RegistryTest : public ::testing::Test {
 protected:
  rt::Runtime runtime{2, 2};
};

TEST_F(RegistryTest, UnknownToolAndDuplicateNames) {
  ToolRegistry reg;
  auto first = std::make_shared<SleepyTool>("t", 0ms);
  auto second = std::make_shared<SleepyTool>("t", 0ms);
  reg.register_tool(first);
  reg.register_tool(second);
  // Compares pointers, since both tools have the same name and only identity shows that the first
  // one wins.
  EXPECT_EQ(reg.get("t"), first);
  EXPECT_EQ(reg.get("T"), nullptr);
  // The extra parentheses keep the macro from splitting the braced list at its comma.
  EXPECT_EQ(reg.names(), (std::vector<std::string_view>{"t", "t"}));
  EXPECT_EQ(reg.definitions().size(), 2u);

  auto r = runtime.block_on(reg.execute("nope", Json::object(), rt::CancellationToken()));
  EXPECT_TRUE(r.is_error);
  EXPECT_TRUE(r.details.is_null());
  EXPECT_EQ(only_text(r), "Unknown tool: nope. It is not in this turn's registry.");
}

// The call's arguments are stored in the session with the reply that made
// them; nested past what a session file can hold, they are refused before
// the tool acts on them.
TEST_F(RegistryTest, ArgumentsTooDeepToStoreAreRefused) {
  ToolRegistry reg;
  auto tool = std::make_shared<SleepyTool>("t", 0ms);
  reg.register_tool(tool);
  // Builds `depth` levels in all: the outer object is one, and the loop adds depth - 1 arrays
  // around the leaf. At the limit of 123 that makes 122 arrays.
  auto args_of_depth = [](std::size_t depth) {
    Json v = "leaf";
    for (std::size_t i = 1; i < depth; ++i) v = Json::array({std::move(v)});
    return Json{{"path", "p"}, {"deep", std::move(v)}};
  };
  // Within the limit the call goes on (and fails validation on its own terms).
  auto fits = runtime.block_on(reg.execute("t", args_of_depth(store::kMaxToolArgumentsDepth), rt::CancellationToken()));
  // The complaint about "deep" comes from validation, which shows that the depth check before it
  // let the call pass.
  EXPECT_EQ(only_text(fits), "Invalid tool input for tool t: Additional properties are not allowed ('deep' was unexpected)");

  auto r = runtime.block_on(reg.execute("t", args_of_depth(store::kMaxToolArgumentsDepth + 1), rt::CancellationToken()));
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(only_text(r),
            "Invalid tool input for tool t: the arguments are nested deeper than 123 levels, more than a session can "
            "store; send them with less nesting");
  EXPECT_TRUE(tool->seen_args.is_null());
}

TEST_F(RegistryTest, InvalidArgumentsAreJoinedAndTheToolDoesNotRun) {
  ToolRegistry reg;
  auto tool = std::make_shared<SleepyTool>("t", 0ms);
  reg.register_tool(tool);
  // Breaks two rules at once, a "limit" below 1 and a missing "path", to show that both messages
  // are reported in one text, joined by "; ".
  auto r = runtime.block_on(reg.execute("t", Json{{"limit", 0}}, rt::CancellationToken()));
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(only_text(r),
            "Invalid tool input for tool t: /limit: 0 is less than the minimum of 1; \"path\" is a required property");
  EXPECT_TRUE(tool->seen_args.is_null());
}

TEST_F(RegistryTest, ArgumentsAreRepairedBeforeTheToolSeesThem) {
  ToolRegistry reg;
  auto tool = std::make_shared<SleepyTool>("t", 0ms);
  reg.register_tool(tool);
  // Two repairs in a row: the arguments arrive as one JSON string and are unwrapped to an object,
  // then "path" loses its extra pair of quotation marks. The "limit" of 2.0 needs no repair, as it
  // passes as an integer.
  auto r = runtime.block_on(reg.execute("t", Json(R"({"path":"\"a.txt\"","limit":2.0})"), rt::CancellationToken()));
  EXPECT_FALSE(r.is_error) << only_text(r);
  EXPECT_EQ(tool->seen_args, (Json{{"path", "a.txt"}, {"limit", 2.0}}));
  EXPECT_EQ(r.details, (Json{{"k", 1}}));
}

TEST_F(RegistryTest, TimeOutNamesWholeSecondsAndLeavesTheTokenAlone) {
  ToolRegistry reg;
  // The tool would need 5 s but has 1.5 s. The message counts whole seconds and cuts off the rest,
  // hence "1 s".
  reg.register_tool(std::make_shared<SleepyTool>("slow", 5000ms, 1500ms));
  rt::CancellationToken token;
  auto r = runtime.block_on(reg.execute("slow", Json{{"path", "x"}}, token));
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(only_text(r), "Tool slow timed out after 1 s; the call was abandoned and its result discarded.");
  // Time-out abandons the call through a token of the registry's own, so the caller's token, which
  // other work may share, stays uncancelled.
  EXPECT_FALSE(token.is_cancelled());
}

TEST_F(RegistryTest, CancellationGraceKeepsQuickOutcomesAndAbortsSlowOnes) {
  struct Case {
    std::chrono::milliseconds tool_time;
    bool cancel_before_call;
    const char* want;
  };
  // With cancellation at 30 ms the grace ends at about 280 ms: a tool done at 100 ms still counts,
  // and one that needs 1000 ms is aborted. Cancelled before the call, the grace runs from the
  // start to about 250 ms, and 100 ms again fits.
  const Case cases[] = {
      {100ms, false, "done"},
      {100ms, true, "done"},
      {1000ms, false, "operation aborted"},
      // The grace replaces the tool's time-out, which here would fire first.
  };
  for (const auto& c : cases) {
    ToolRegistry reg;
    auto tool = std::make_shared<SleepyTool>("t", c.tool_time);
    reg.register_tool(tool);
    rt::CancellationToken token;
    if (c.cancel_before_call) token.cancel();
    // Declared outside the `if` because its destructor joins: inside, it would wait for the
    // cancellation before the call had even begun.
    std::jthread canceller;
    if (!c.cancel_before_call) {
      canceller = std::jthread([token] {
        std::this_thread::sleep_for(30ms);
        token.cancel();
      });
    }
    auto r = runtime.block_on(reg.execute("t", Json{{"path", "x"}}, token));
    EXPECT_EQ(only_text(r), c.want) << c.tool_time.count() << " ms";
    // Made a std::string so that the texts are compared and not the pointers.
    EXPECT_EQ(r.is_error, std::string(c.want) == "operation aborted");
    // A call made after cancellation still runs: the grace applies to it too.
    if (c.cancel_before_call) {
      EXPECT_TRUE(tool->saw_cancel_at_start);
    }
  }
}

// Cancels the caller's token itself (the context holds a clone of it), then
// works past its own time-out.
class CancellingTool : public SleepyTool {
 public:
  using SleepyTool::SleepyTool;
  rt::Task<ToolOutcome> execute(Json args, ToolContext ctx) override {
    // Cancelling before the sleep begins starts the grace at once, well before the tool's own
    // time-out could fire.
    ctx.cancel.cancel();
    // The qualified name calls the base version directly; a plain `execute` would call this
    // override again without end.
    co_return co_await SleepyTool::execute(std::move(args), std::move(ctx));
  }
};

TEST_F(RegistryTest, GraceOutlastsAShorterTimeOut) {
  ToolRegistry reg;
  // Time-out 50 ms, done at 150 ms: inside the grace that began at once.
  reg.register_tool(std::make_shared<CancellingTool>("t", 150ms, 50ms));
  rt::CancellationToken token;
  auto r = runtime.block_on(reg.execute("t", Json{{"path", "x"}}, token));
  // Had the time-out of 50 ms still applied, the call would have ended in an error 100 ms before
  // the tool was done.
  EXPECT_EQ(only_text(r), "done");
  EXPECT_TRUE(token.is_cancelled());
}

TEST(MapOutcome, ContentBecomesParts) {
  ToolImage png{"image/png", "AAAA"};
  ToolImage gif{"image/gif", "BBBB"};
  struct Case {
    const char* what;
    ToolOutcome outcome;
    std::vector<engine::ToolResultPart> parts;
    bool is_error;
  };
  std::vector<Case> cases;
  // A JSON string alone is sent as its own text, without quotation marks. Once images are attached
  // the same value appears as JSON, quotation marks included, as the third case shows.
  cases.push_back({"json string", ToolOutcome::json("abc"), {engine::TextPart{"abc"}}, false});
  cases.push_back({"json object", ToolOutcome::json(Json{{"a", 1}, {"b", {1, 2}}}),
                   {engine::TextPart{R"({"a":1,"b":[1,2]})"}}, false});
  cases.push_back({"json string with images", ToolOutcome::json("abc").with_images({png}),
                   {engine::TextPart{"\"abc\""}, engine::ImagePart{"image/png", "AAAA"}}, false});
  // A second `with_images` replaces the first set and does not add to it.
  cases.push_back({"images replaced", ToolOutcome::text("t").with_images({png}).with_images({gif}),
                   {engine::TextPart{"t"}, engine::ImagePart{"image/gif", "BBBB"}}, false});
  // Attaching images keeps the error flag, so the result still counts as failed.
  cases.push_back({"error with images", ToolOutcome::error("bad").with_images({png, gif}),
                   {engine::TextPart{"bad"}, engine::ImagePart{"image/png", "AAAA"},
                    engine::ImagePart{"image/gif", "BBBB"}},
                   true});
  // Not const, because each outcome is moved out of its case.
  for (auto& c : cases) {
    auto r = registry::map_outcome(std::move(c.outcome));
    EXPECT_EQ(r.content, c.parts) << c.what;
    EXPECT_EQ(r.is_error, c.is_error) << c.what;
  }
}

TEST(ObjectSchema, KeyOrderRequiredListAndRepeatedNames) {
  // The dumped text is compared, not the JSON value, so that the order of the keys is checked as
  // well.
  EXPECT_EQ(core::dump_compact(registry::object_schema({})).value(),
            R"({"type":"object","properties":{},"required":[],"additionalProperties":false})");
  // The second "b" replaces the schema of the first but keeps its place ahead of "a". "required"
  // gains a name for each required entry, so "b" is listed twice.
  auto s = registry::object_schema({{"b", Json{{"type", "string"}}, true},
                                    {"a", Json{{"type", "integer"}}, false},
                                    {"b", Json{{"type", "boolean"}}, true}});
  EXPECT_EQ(core::dump_compact(s).value(),
            R"({"type":"object","properties":{"b":{"type":"boolean"},"a":{"type":"integer"}},)"
            R"("required":["b","b"],"additionalProperties":false})");
}

}  // namespace
}  // namespace veltrani::tools
