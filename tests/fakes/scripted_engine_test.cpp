#include "fakes/scripted_engine.h"

#include <thread>

#include <gtest/gtest.h>

#include "fakes/engine_events.h"
#include "platform/rt/runtime.h"

namespace veltrani::fakes {
namespace {

namespace event = engine::event;

TEST(ScriptedEngineTest, PlaysTurnsInOrderAndHonoursCancellation) {
  rt::Runtime runtime{2, 1};
  ScriptedEngine engine(runtime.executor());
  engine.enqueue({{event::TextDelta{"Hel"}, event::TextDelta{"lo"}}});
  engine.enqueue({{event::TextDelta{"partial"}}, /*hang=*/true});

  engine::TurnRequest first;
  first.messages = {engine::Message::user_text("hi")};
  const auto events = collect_events(runtime, engine.start_turn(first));
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(std::get<event::Done>(events.back()).message.text(), "Hello");

  engine::TurnRequest second;
  auto stream = engine.start_turn(second);
  std::thread canceller([token = second.cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    token.cancel();
  });
  const auto cancelled = collect_events(runtime, std::move(stream));
  canceller.join();
  const auto& failed = std::get<event::Failed>(cancelled.back());
  EXPECT_EQ(failed.kind, engine::FailureKind::Aborted);
  EXPECT_EQ(failed.partial.text(), "partial");

  const auto third = collect_events(runtime, engine.start_turn(engine::TurnRequest{}));
  EXPECT_EQ(std::get<event::Failed>(third.back()).error, "no scripted turn left");
  EXPECT_EQ(engine.requests().size(), 3u);
  EXPECT_EQ(engine.requests()[0].messages, first.messages);
}

}  // namespace
}  // namespace veltrani::fakes
