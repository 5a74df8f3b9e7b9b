/*
 * Runs one builder through interleaved blocks, a reused index and deltas that belong to no open
 * block, then checks the finished message. The steps share that builder, so each expectation
 * depends on the calls before it.
 */
#include "providers/anthropic/builder.h"

#include <gtest/gtest.h>

namespace veltrani::providers::anthropic {
namespace {

using wire::BlockDelta;
using wire::BlockKind;
using wire::BlockStart;
using wire::DeltaKind;

TEST(MessageBuilderTest, BlocksAreTrackedByIndex) {
  MessageBuilder b;
  EXPECT_FALSE(b.block_delta(BlockDelta{4, DeltaKind::Text, "lost"})) << "never started: dropped, nothing sent";

  b.block_start(BlockStart{0, BlockKind::Text, "", "", ""});
  b.block_start(BlockStart{1, BlockKind::ToolUse, "t1", "read", ""});
  EXPECT_EQ(b.block_delta(BlockDelta{0, DeltaKind::Text, "A"}), engine::EngineEvent(engine::event::TextDelta{"A"}));
  // The two fragments, {"path" and :"a"}, are not valid JSON on their own; they parse only once
  // joined when block 1 stops.
  EXPECT_FALSE(b.block_delta(BlockDelta{1, DeltaKind::InputJson, R"({"path")"}));
  EXPECT_FALSE(b.block_delta(BlockDelta{0, DeltaKind::Thinking, "wrong kind"})) << "kind mismatch ignored";
  EXPECT_FALSE(b.block_delta(BlockDelta{1, DeltaKind::InputJson, R"(:"a"})"}));
  // A second start under index 0 replaces the open block; the first part stays.
  b.block_start(BlockStart{0, BlockKind::Text, "", "", ""});
  // Lands in the second text part, because index 0 now points there; "A" stays as it was.
  EXPECT_TRUE(b.block_delta(BlockDelta{0, DeltaKind::Text, "B"}));
  ASSERT_TRUE(b.block_stop(1));
  ASSERT_TRUE(b.block_stop(0));
  EXPECT_TRUE(b.block_stop(9)) << "closing an unknown block changes nothing";
  EXPECT_FALSE(b.block_delta(BlockDelta{0, DeltaKind::Text, "late"})) << "closed blocks take no more text";

  // Comes after block 1 has stopped, so one tool call is counted and finish() accepts the tool_use
  // reason.
  b.apply_delta(wire::MessageDelta{"tool_use", {}});
  b.apply_delta(wire::MessageDelta{std::nullopt, {}});  // keeps the stop reason
  EXPECT_EQ(b.finish(), engine::StopReason::ToolUse);
  const auto m = b.message(ModelCard("m", "M"), engine::StopReason::ToolUse);
  // The call started before "B" did but comes last, as it is added only when its block stops.
  const std::vector<engine::ContentPart> expected = {
      engine::TextPart{"A"}, engine::TextPart{"B"},
      engine::ToolCall{"t1", "read", engine::Json::parse(R"({"path":"a"})")}};
  EXPECT_EQ(m.content, expected) << "text parts where their blocks started, tool calls where theirs stopped";
  EXPECT_FALSE(m.usage.cost_micros) << "no prices, no cost";
}

}  // namespace
}  // namespace veltrani::providers::anthropic
