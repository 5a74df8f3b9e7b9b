// The id-uniquifying engine over a scripted engine that repeats ids.
#include "api/turns/uniquify.h"

#include <gtest/gtest.h>

#include "fakes/scripted_engine.h"
#include "platform/rt/runtime.h"

namespace veltrani::api {
namespace {

using engine::EngineEvent;

// One text part, then a quiz call for each id in the order given. An id listed twice becomes two
// separate calls in one message, which is the collision the wrapper has to resolve.
engine::message::AssistantMessage reply_with_calls(std::vector<std::string> ids) {
  engine::message::AssistantMessage m;
  m.content.push_back(engine::TextPart{"calling"});
  for (auto& id : ids) m.content.push_back(engine::ToolCall{std::move(id), "quiz", {{"q", 1}}});
  m.stop_reason = engine::StopReason::ToolUse;
  return m;
}

// The ids keep their content order and the text part is skipped, so a test can tell which of two
// equal ids was renamed.
std::vector<std::string> call_ids(const engine::message::AssistantMessage& m) {
  std::vector<std::string> out;
  for (const auto& part : m.content) {
    if (const auto* call = std::get_if<engine::ToolCall>(&part)) out.push_back(call->id);
  }
  return out;
}

// Runs one engine turn to its end and returns the events in the order they came.
std::vector<EngineEvent> run_step(rt::Runtime& rt, const engine::Engine& e) {
  // The coroutine takes the engine as a parameter and captures nothing, because captures would
  // live in the lambda object and not in the coroutine's frame. The reference stays valid since
  // block_on returns only when the body has finished.
  auto body = [](const engine::Engine& e) -> rt::Task<std::vector<EngineEvent>> {
    engine::TurnRequest request;
    request.model = "m";
    auto stream = e.start_turn(std::move(request));
    std::vector<EngineEvent> out;
    while (auto event = co_await stream.next()) out.push_back(std::move(*event));
    co_return out;
  };
  return rt.block_on(body(e));
}

// The text is pasted in as the value of "messages", so it must be a complete JSON array. Bad input
// throws from value() and fails the test.
store::SessionRecord session(std::string_view messages) {
  auto doc = core::parse_json(R"({"id":"chat_u","messages":)" + std::string(messages) + "}").value();
  return store::SessionRecord::from_json(std::move(doc)).value();
}

struct Fixture {
  rt::Runtime rt{2, 1};
  std::shared_ptr<fakes::ScriptedEngine> inner = std::make_shared<fakes::ScriptedEngine>(
      rt.executor(), engine::EngineIdentity{"openai-compat", "m", "M"});
};

// The first use of an id keeps it, and a later one gets the lowest free suffix, counting from _2.
// In the last case x is taken by a call and x_2 by a tool result alone, so the new x becomes x_3.
TEST(UniquifyEngine, RenamesRepeatedIdsWithinAReplyAcrossStepsAndAgainstTheSession) {
  struct Case {
    const char* name;
    std::string transcript;
    std::vector<std::vector<std::string>> steps;  // ids the provider sends per step
    std::vector<std::vector<std::string>> want;
  };
  const std::vector<Case> cases = {
      {"within one reply", "[]", {{"a", "b", "a"}}, {{"a", "b", "a_2"}}},
      {"across steps", "[]", {{"a"}, {"a", "a"}}, {{"a"}, {"a_2", "a_3"}}},
      {"an id of an earlier turn",
       R"([{"role":"assistant","id":"m1","content":[{"type":"toolCall","id":"x","name":"quiz","arguments":{}}]}])",
       {{"x"}},
       {{"x_2"}}},
      {"the _2 form is taken too",
       R"([{"role":"assistant","id":"m1","content":[{"type":"toolCall","id":"x","name":"quiz","arguments":{}}]},
           {"role":"toolResult","id":"r1","toolCallId":"x_2","toolName":"quiz","content":[],"isError":false}])",
       {{"x"}},
       {{"x_3"}}},
  };
  for (const auto& c : cases) {
    Fixture f;
    // One wrapper serves all steps of a case, so what it saw in step one counts in step two: a,
    // then a and a, come out as a, then a_2 and a_3.
    auto wrapped = UniquifyEngine::wrap(f.inner, session(c.transcript), f.rt.executor());
    for (std::size_t s = 0; s < c.steps.size(); ++s) {
      f.inner->enqueue({{engine::event::Done{reply_with_calls(c.steps[s])}}});
      auto events = run_step(f.rt, *wrapped);
      ASSERT_FALSE(events.empty()) << c.name;
      const auto* done = std::get_if<engine::event::Done>(&events.back());
      ASSERT_NE(done, nullptr) << c.name;
      EXPECT_EQ(call_ids(done->message), c.want[s]) << c.name << " step " << s;
    }
  }
}

TEST(UniquifyEngine, PassesEveryOtherEventAndFieldThroughUnchanged) {
  Fixture f;
  auto wrapped = UniquifyEngine::wrap(f.inner, session("[]"), f.rt.executor());
  EXPECT_EQ(wrapped->identity(), f.inner->identity());
  EXPECT_EQ(wrapped->capabilities(), f.inner->capabilities());
  EXPECT_EQ(wrapped->pricing(), f.inner->pricing());

  auto partial = reply_with_calls({"a", "a"});
  // The helper sets ToolUse. Clearing it here checks that the wrapper leaves an absent stop reason
  // absent.
  partial.stop_reason.reset();
  const std::vector<EngineEvent> script = {
      engine::event::TextDelta{"he"},
      engine::event::ThinkingDelta{"hm"},
      engine::event::ContextWindow{4096},
      engine::event::TextDelta{"llo"},
      engine::event::Failed{partial, "overloaded", engine::FailureKind::ServerError},
  };
  f.inner->enqueue({script});
  auto events = run_step(f.rt, *wrapped);

  auto want = script;
  // The run yields a Started event first, which the script does not list.
  want.insert(want.begin(), engine::event::Started{});
  // The one difference expected in the scripted events: ids are renamed in the partial message of
  // a failed reply as well.
  std::get<engine::event::Failed>(want.back()).partial = reply_with_calls({"a", "a_2"});
  std::get<engine::event::Failed>(want.back()).partial.stop_reason.reset();
  EXPECT_EQ(events, want);
}

}  // namespace
}  // namespace veltrani::api
