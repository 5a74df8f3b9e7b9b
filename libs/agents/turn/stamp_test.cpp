/*
 * Checks stamping, minting, appending and steering, partly against the exact saved text. A fixed
 * clock and a counting random source make the minted ids predictable, and compact turns a stored
 * message into one JSON string, so that key order and left-out keys are checked along with the
 * values. The tests that need a turn's deps take them from a TurnHarness, whose drain returns the
 * events sent.
 */
#include "agents/turn/stamp.h"

#include <gtest/gtest.h>

#include <set>

#include "agents/testing/test_turn.h"
#include "agents/turn/steer_queue.h"

namespace veltrani::agents::turn {
namespace {

using namespace testing;

std::string compact(const store::StoredMessage& m) { return core::dump_compact(m.to_json()).value(); }

TEST(Stamp, AReplyKeepsTextThinkingAndCallsInOrder) {
  // 1767225600123 ms is 2026-01-01T00:00:00.123Z and, in base 36, the mjuohs3f of the expected id.
  core::FixedClock clock = core::FixedClock::at_millis(1767225600123);
  CountingRandom random;
  const Sources sources{&clock, &random};
  // Six parts go in and four blocks come out, since the image and the tool result are left out.
  // The 42 isn't one of the four counts usage_step copies, so it has no place in the expected
  // usage.
  engine::message::AssistantMessage reply{
      {std::uint64_t{42}, 100, 20, 5, 1},
      {engine::ThinkingPart{"hm", "sig"}, engine::TextPart{"Look:"}, engine::ImagePart{"image/png", "AA"},
       engine::ToolCall{"c1", "quiz", Json{{"q", 1}}}, engine::ThinkingPart{"", std::nullopt, "opaque"},
       engine::ToolResult{"x", "y", {}, false}},
      engine::StopReason::ToolUse};
  const auto stamped =
      stamp_assistant(reply, {"anthropic-api", "claude-test", "Claude"}, 200000, "toolUse", std::nullopt, sources);
  EXPECT_EQ(compact(stamped),
            R"({"role":"assistant","id":"msg_mjuohs3f_01020304","content":[{"type":"thinking","text":"hm","signature":"sig"},)"
            R"({"type":"text","text":"Look:"},{"type":"toolCall","id":"c1","name":"quiz","arguments":{"q":1}},)"
            R"({"type":"thinking","text":"","redactedData":"opaque"}],"timestamp":"2026-01-01T00:00:00.123Z",)"
            R"("provider":"anthropic-api","model":"claude-test","usage":{"inputTokens":100,"outputTokens":20,)"
            R"("cacheReadTokens":5,"cacheWriteTokens":1},"stopReason":"toolUse","contextWindow":200000})");
  const auto failed = stamp_assistant({}, {"p", "m", "d"}, std::nullopt, "error", "boom", sources);
  EXPECT_EQ(failed.error_message, "boom");
  EXPECT_FALSE(failed.context_window.has_value());
}

TEST(Stamp, AToolResultKeepsTextAndImagesAndLeavesNullDetailsOut) {
  core::FixedClock clock = core::FixedClock::at_millis(0);
  CountingRandom random;
  tools::ExecutedTool executed;
  executed.content = {engine::TextPart{"page 1"}, engine::ImagePart{"image/png", "iVBO"}, engine::TextPart{"page 2"}};
  const auto with = result_message("c1", "read", executed, Json{{"pages", 2}}, false, {&clock, &random});
  EXPECT_EQ(compact(with),
            R"({"role":"toolResult","id":"msg_0_01020304","toolCallId":"c1","toolName":"read","content":[)"
            R"({"type":"text","text":"page 1"},{"type":"image","mediaType":"image/png","dataBase64":"iVBO"},)"
            R"({"type":"text","text":"page 2"}],"details":{"pages":2},"isError":false,"timestamp":"1970-01-01T00:00:00.000Z"})");
  // The same tool output again, now with null details: the field must stay unset, not hold a JSON
  // null.
  const auto without = result_message("c1", "read", executed, nullptr, true, {&clock, &random});
  EXPECT_FALSE(without.details.has_value());
  EXPECT_TRUE(without.is_error);
}

TEST(Mint, FallsBackToTheClockAndACountWhenRandomnessFails) {
  core::FixedClock clock = core::FixedClock::at_millis(1700000000000);
  FailingRandom random;
  std::set<std::string> ids;
  // The clock stands still, so only the count at the end can tell the three ids apart; a set
  // smaller than three would mean a repeat.
  for (int i = 0; i < 3; ++i) {
    const std::string id = mint("msg", {&clock, &random});
    EXPECT_TRUE(id.starts_with("msg_1700000000000_")) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 3u) << "ids minted in one millisecond still differ";
  // With working randomness the short form is used: 1700000000000 in base 36 is loyw3v28.
  CountingRandom counting;
  EXPECT_EQ(mint("turn", {&clock, &counting}), "turn_loyw3v28_01020304");
}

TEST(PushMessage, AnnouncesTheMessageBeforeAppendingIt) {
  TurnHarness h;
  auto rec = store::testing::record("[]");
  std::vector<std::string> ids;
  push_message(rec, h.deps(), ids, store::StoredMessage::raw(Json{{"id", "raw_1"}, {"role", "odd"}}));
  // A raw array has no id, so it adds nothing to ids, yet it is still appended and announced: one
  // id, two messages, two events.
  push_message(rec, h.deps(), ids, store::StoredMessage::raw(Json::array()));
  EXPECT_EQ(ids, std::vector<std::string>{"raw_1"});
  EXPECT_EQ(rec.messages.size(), 2u);
  const auto events = h.drain();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(*std::get<event::MessageAppended>(events[0]).message.id(), "raw_1");
}

TEST(SteerQueue, KeepsTheFirstOfOneIdAndInjectsOnlyWhatTheRecordLacks) {
  TurnHarness h;
  h.steer->hand(marker("a", "subagent-steer", "first"));
  // Dropped, as "a" is already queued; the first content wins, and reclaim returns just "a" and
  // "b".
  h.steer->hand(marker("a", "subagent-steer", "second"));
  h.steer->hand(marker("b", "subagent-abort", "aborted"));
  auto queued = h.steer->reclaim();
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(queued[0].content, "first");
  EXPECT_TRUE(h.steer->reclaim().empty());

  auto rec = store::testing::record(R"([{"role":"custom","id":"b","customType":"subagent-abort"}])");
  std::vector<std::string> ids, taken;
  inject_steers(rec, h.deps(), ids, taken);
  EXPECT_TRUE(ids.empty() && taken.empty()) << "an empty queue injects nothing";
  // reclaim emptied the queue, so the same ids can be handed in again. The record already holds
  // "b": both ids count as taken, only "a" is appended, and the record's one message becomes two.
  for (auto& m : queued) h.steer->hand(std::move(m));
  inject_steers(rec, h.deps(), ids, taken);
  EXPECT_EQ(taken, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ids, std::vector<std::string>{"a"});
  EXPECT_EQ(rec.messages.size(), 2u);
  EXPECT_EQ(rec.messages[1].marker()->content, "first");
}

}  // namespace
}  // namespace veltrani::agents::turn
