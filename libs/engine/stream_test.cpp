/*
 * Checks the bounded event channel from both ends: a full channel holds the sender back, order is
 * kept, and dropping the stream fails a waiting send. In each test a spawned coroutine owns the
 * sender, while the test thread holds the stream and follows progress through an atomic.
 */
#include "engine/stream.h"

#include <atomic>
#include <chrono>

#include <gtest/gtest.h>

#include "platform/rt/runtime.h"
#include "platform/rt/sleep.h"

namespace veltrani::engine {
namespace {

using namespace std::chrono_literals;

TEST(EventChannel, SenderWaitsWhileTheOneSlotIsFull) {
  rt::Runtime runtime{2, 1};
  auto [sender, stream] = event::event_channel(1);
  std::atomic<int> sent{0};
  // The sender is a parameter, not a capture, so the coroutine owns it and closes the channel when
  // it ends.
  runtime.spawn([](EventSender tx, std::atomic<int>& sent) -> rt::Task<void> {
    for (int i = 0; i < 3; ++i) {
      EngineEvent e = event::TextDelta{std::to_string(i)};
      if (!co_await tx.send(std::move(e))) co_return;
      ++sent;
    }
  }(std::move(sender), sent));
  runtime.block_on(rt::sleep_for(50ms));
  // Event "0" took the only slot and nothing has been received yet, so the send of "1" is still
  // waiting.
  EXPECT_EQ(sent.load(), 1) << "the second send must wait for room";

  std::vector<std::string> got;
  runtime.block_on([](const EngineEventStream& rx, std::vector<std::string>& got) -> rt::Task<void> {
    // g++ 12 mis-destroys a value declared by `while (auto e = co_await ...)`.
    for (;;) {
      auto e = co_await rx.next();
      if (!e) break;
      got.push_back(std::get<event::TextDelta>(*e).text);
    }
  }(stream, got));
  EXPECT_EQ(got, (std::vector<std::string>{"0", "1", "2"})) << "order kept, stream ends when the sender goes";
}

TEST(EventChannel, DroppedStreamFailsTheWaitingSend) {
  rt::Runtime runtime{2, 1};
  auto [sender, stream] = event::event_channel(1);
  auto rx = std::make_unique<EngineEventStream>(std::move(stream));
  std::atomic<int> result{-1};
  runtime.spawn([](EventSender tx, std::atomic<int>& result) -> rt::Task<void> {
    EngineEvent started = event::Started{};
    // Fills the slot, so that the next send has to wait.
    co_await tx.send(std::move(started));
    EngineEvent blocked = event::TextDelta{"blocked"};
    result = co_await tx.send(std::move(blocked)) ? 1 : 0;
  }(std::move(sender), result));
  runtime.block_on(rt::sleep_for(30ms));
  EXPECT_EQ(result.load(), -1);
  // Destroying the stream closes the channel, which wakes the waiting send with false.
  rx.reset();
  // Polls for about half a second at most (100 times 5 ms), so a send that never wakes fails the
  // test instead of hanging it.
  for (int i = 0; i < 100 && result.load() == -1; ++i) runtime.block_on(rt::sleep_for(5ms));
  EXPECT_EQ(result.load(), 0);
}

}  // namespace
}  // namespace veltrani::engine
