/*
 * Drives one engine through four turns in a row: a script that runs to its end, a hanging one that
 * gets cancelled, one closed without a terminal event, and one started with no script left. The
 * order matters, since each turn takes the next queued script.
 */
#include "fakes/scripted_engine.h"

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
  // Started, the two text deltas and the Done that the engine adds make four.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(std::get<event::Done>(events.back()).message.text(), "Hello");

  // Cancelled once the text has streamed, however slowly the engine starts.
  engine::TurnRequest second;
  const auto cancelled = collect_cancelling_at_text(runtime, engine.start_turn(second), second.cancel);
  const auto& failed = std::get<event::Failed>(cancelled.back());
  EXPECT_EQ(failed.kind, engine::FailureKind::Aborted);
  EXPECT_EQ(failed.partial.text(), "partial");

  engine.enqueue({{event::TextDelta{"cut"}}, /*hang=*/false, /*close_without_terminal=*/true});
  const auto broken = collect_events(runtime, engine.start_turn(engine::TurnRequest{}));
  ASSERT_EQ(broken.size(), 2u);
  EXPECT_FALSE(engine::is_terminal(broken.back()));

  const auto third = collect_events(runtime, engine.start_turn(engine::TurnRequest{}));
  EXPECT_EQ(std::get<event::Failed>(third.back()).error, "no scripted turn left");
  // The turn that found no script counts too, because its request is stored before a script is
  // looked for.
  EXPECT_EQ(engine.requests().size(), 4u);
  EXPECT_EQ(engine.requests()[0].messages, first.messages);
}

}  // namespace
}  // namespace veltrani::fakes
