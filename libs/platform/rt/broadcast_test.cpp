/*
 * Exercises the broadcast channel by sending synchronously and driving each receive to completion
 * on a runtime. Where order, lag or leftovers are checked, the sends come first and the reads
 * after, so the expected counts are exact and need no timing. Values and errors are collected in
 * one list, which lets a lag or a closure be compared at its precise position in the stream. The
 * waiting tests use a second thread to send, close or cancel, and the last one runs receivers as
 * concurrent tasks.
 */
#include "platform/rt/broadcast.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/rt/channel.h"
#include "platform/rt/race.h"
#include "platform/rt/runtime.h"

namespace veltrani::rt {
namespace {

using namespace std::chrono_literals;

using Result = std::expected<int, RecvError>;

Result lagged(std::uint64_t missed) { return std::unexpected(RecvError{RecvError::Lagged, missed}); }
const Result kClosed = std::unexpected(RecvError{RecvError::Closed});

// A lag report takes up one of the `n` results. The read position lives in `rx`, so a later call
// continues where this one stopped.
Task<std::vector<Result>> take(BroadcastReceiver<int>& rx, int n) {
  std::vector<Result> out;
  for (int i = 0; i < n; ++i) out.push_back(co_await rx.recv());
  co_return out;
}

TEST(Broadcast, EveryReceiverGetsEveryLaterValueInOrder) {
  Runtime rt{2, 1};
  Broadcast<int> bus(16);
  EXPECT_EQ(bus.send(0), 0u) << "nobody listens yet";
  auto a = bus.subscribe();
  auto b = bus.subscribe();
  EXPECT_EQ(bus.send(1), 2u);
  EXPECT_EQ(bus.send(2), 2u);
  // The 0 was dropped without a sequence number, so 1 and 2 hold numbers 0 and 1; this receiver
  // starts at 2 and sees just the 3.
  auto late = bus.subscribe();
  EXPECT_EQ(bus.send(3), 3u);

  EXPECT_EQ(rt.block_on(take(a, 3)), (std::vector<Result>{1, 2, 3}));
  EXPECT_EQ(rt.block_on(take(b, 3)), (std::vector<Result>{1, 2, 3}));
  EXPECT_EQ(rt.block_on(take(late, 1)), (std::vector<Result>{3}));
}

TEST(Broadcast, LaggingReceiverLearnsHowManyItMissedAndGoesOn) {
  Runtime rt{2, 1};
  Broadcast<int> bus(4);
  auto slow = bus.subscribe();
  auto fast = bus.subscribe();
  for (int i = 0; i < 10; ++i) bus.send(i);
  // Ten sends into four slots keep 6 to 9, so a receiver still at 0 has missed 6 - 0 = 6.
  EXPECT_EQ(rt.block_on(take(slow, 5)), (std::vector<Result>{lagged(6), 6, 7, 8, 9}));

  // Lagging twice counts only what was missed since.
  EXPECT_EQ(rt.block_on(take(fast, 2)), (std::vector<Result>{lagged(6), 6}));
  for (int i = 10; i < 16; ++i) bus.send(i);
  // After reading 6 the receiver stands at 7; the buffer now starts at 12, hence 12 - 7 = 5.
  EXPECT_EQ(rt.block_on(take(fast, 2)), (std::vector<Result>{lagged(5), 12}));
}

TEST(Broadcast, ClosingDeliversWhatIsLeftThenClosed) {
  Runtime rt{2, 1};
  auto bus = std::make_unique<Broadcast<int>>(8);
  auto rx = bus->subscribe();
  bus->send(1);
  bus.reset();  // dropping the sender closes
  // The receiver co-owns the channel state, so it can still read after the sender is gone. Closed
  // does not advance the position and therefore repeats.
  EXPECT_EQ(rt.block_on(take(rx, 3)), (std::vector<Result>{1, kClosed, kClosed}));
}

TEST(Broadcast, ParkedReceiversWakeOnSendAndOnClose) {
  Runtime rt{2, 1};
  Broadcast<std::string> bus(8);
  auto rx = bus.subscribe();
  std::thread sender([&] {
    std::this_thread::sleep_for(10ms);
    bus.send("hello");
    std::this_thread::sleep_for(10ms);
    bus.close();
  });
  EXPECT_EQ(rt.block_on(rx.recv()), "hello");
  EXPECT_EQ(rt.block_on(rx.recv()).error().kind, RecvError::Closed);
  sender.join();
  EXPECT_EQ(bus.send("late"), 0u);
}

TEST(Broadcast, WaitsEndByTokenOrRace) {
  Runtime rt{2, 1};
  Broadcast<int> bus(8);
  auto rx = bus.subscribe();
  CancellationToken token;
  std::thread canceller([&] {
    std::this_thread::sleep_for(10ms);
    token.cancel();
  });
  EXPECT_EQ(rt.block_on(rx.recv(token)).error().kind, RecvError::Cancelled);
  canceller.join();

  EXPECT_EQ(rt.block_on(with_timeout(rx.recv(), 5ms)).error(), WaitError::TimedOut);
  // The abandoned wait left the receiver in place: the next value arrives.
  bus.send(5);
  EXPECT_EQ(rt.block_on(rx.recv()), 5);
  EXPECT_EQ(bus.receiver_count(), 1u);
}

TEST(Broadcast, DroppedReceiversStopCounting) {
  Broadcast<int> bus(8);
  {
    auto a = bus.subscribe();
    // The move empties `a`, so only `b` lowers the count on destruction.
    auto b = std::move(a);
    EXPECT_EQ(bus.receiver_count(), 1u);
  }
  EXPECT_EQ(bus.receiver_count(), 0u);
  EXPECT_EQ(bus.send(1), 0u);
}

// Many receivers on other threads follow a fast sender: each sees an
// increasing run of values, and lags account for exactly the gaps.
TEST(Broadcast, ConcurrentReceiversAccountForEveryValue) {
  Runtime rt{4, 1};
  constexpr int kValues = 5000;
  Broadcast<int> bus(64);
  std::vector<BroadcastReceiver<int>> receivers;
  for (int i = 0; i < 4; ++i) receivers.push_back(bus.subscribe());
  UnboundedChannel<bool> results;
  for (auto& rx : receivers) {
    // The lambda captures nothing: its closure is gone while the coroutine still runs, so
    // everything it needs is passed as a parameter.
    rt.spawn([](BroadcastReceiver<int>& rx, UnboundedChannel<bool> out) -> Task<void> {
      std::uint64_t accounted = 0;
      int expected = 0;
      bool ok = true;
      for (;;) {
        auto r = co_await rx.recv();
        if (!r && r.error().kind == RecvError::Closed) break;
        if (!r) {
          accounted += r.error().missed;
          // Each value equals its sequence number, so a lag of 6 moves the expected value on by 6.
          expected += static_cast<int>(r.error().missed);
          continue;
        }
        ok = ok && *r == expected;
        ++expected;
        ++accounted;
      }
      out.send(ok && accounted == kValues);
    }(rx, results));
  }
  for (int i = 0; i < kValues; ++i) bus.send(i);
  bus.close();
  // Waiting for all four results also keeps the receivers alive until the tasks have finished
  // using them.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(rt.block_on(results.recv()), true);
}

}  // namespace
}  // namespace veltrani::rt
