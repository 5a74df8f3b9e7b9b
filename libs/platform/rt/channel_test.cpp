#include "platform/rt/channel.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/rt/race.h"
#include "platform/rt/runtime.h"
#include "platform/rt/sleep.h"

namespace veltrani::rt {
namespace {

using namespace std::chrono_literals;

// Sends [from, from + n) and reports back.
Task<void> produce(BoundedChannel<int> ch, int from, int n) {
  for (int i = from; i < from + n; ++i) co_await ch.send(i);
}

TEST(BoundedChannel, ManyProducersThroughASmallChannelDeliverEachValueOnce) {
  Runtime rt{4, 1};
  constexpr int kProducers = 4, kEach = 1000;
  BoundedChannel<int> ch(8);
  auto all_sent = std::make_shared<std::atomic<int>>(0);
  for (int p = 0; p < kProducers; ++p) {
    rt.spawn([](BoundedChannel<int> ch, int p, std::shared_ptr<std::atomic<int>> done) -> Task<void> {
      co_await produce(ch, p * kEach, kEach);
      if (++*done == kProducers) ch.close();
    }(ch, p, all_sent));
  }
  auto got = rt.block_on([](BoundedChannel<int> ch) -> Task<std::vector<int>> {
    std::vector<int> got;
    while (auto v = co_await ch.recv()) got.push_back(*v);
    co_return got;
  }(ch));

  ASSERT_EQ(got.size(), static_cast<std::size_t>(kProducers * kEach));
  // Each producer's values arrive in its own order.
  for (int p = 0; p < kProducers; ++p) {
    std::vector<int> mine;
    std::copy_if(got.begin(), got.end(), std::back_inserter(mine),
                 [p](int v) { return v / kEach == p; });
    ASSERT_EQ(mine.size(), static_cast<std::size_t>(kEach));
    EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end()));
  }
}

TEST(BoundedChannel, SenderWaitsForRoom) {
  Runtime rt{2, 1};
  BoundedChannel<std::string> ch(2);
  std::string third = "c";
  EXPECT_EQ(ch.try_send("a"), TrySend::Sent);
  EXPECT_EQ(ch.try_send("b"), TrySend::Sent);
  EXPECT_EQ(ch.try_send(std::move(third)), TrySend::Full);
  EXPECT_EQ(third, "c") << "a refused value stays with the caller";

  auto sent = std::make_shared<std::atomic<bool>>(false);
  rt.spawn([](BoundedChannel<std::string> ch, std::shared_ptr<std::atomic<bool>> sent) -> Task<void> {
    *sent = co_await ch.send("c");
  }(ch, sent));
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(*sent) << "a full channel must hold the sender back";

  EXPECT_EQ(ch.try_recv(), "a");
  while (!*sent) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(ch.try_recv(), "b");
  EXPECT_EQ(ch.try_recv(), "c");
  EXPECT_EQ(ch.try_recv(), std::nullopt);
}

TEST(BoundedChannel, CloseDrainsThenEnds) {
  Runtime rt{2, 1};
  BoundedChannel<int> ch(1);
  ASSERT_EQ(ch.try_send(1), TrySend::Sent);
  // One sender is parked on the full channel when it closes.
  auto parked = rt.block_on([](BoundedChannel<int> ch) -> Task<bool> {
    UnboundedChannel<bool> result;
    spawn(co_await boost::asio::this_coro::executor,
          [](BoundedChannel<int> ch, UnboundedChannel<bool> r) -> Task<void> {
            r.send(co_await ch.send(2));
          }(ch, result));
    co_await sleep_for(10ms);
    ch.close();
    co_return (co_await result.recv()).value();
  }(ch));
  EXPECT_FALSE(parked);
  EXPECT_EQ(ch.try_send(3), TrySend::Closed);
  EXPECT_EQ(rt.block_on(ch.recv()), 1);
  EXPECT_EQ(rt.block_on(ch.recv()), std::nullopt);
}

TEST(BoundedChannel, TokenEndsParkedWaits) {
  Runtime rt{2, 1};
  BoundedChannel<int> ch(1);
  CancellationToken token;
  std::thread canceller([&] {
    std::this_thread::sleep_for(10ms);
    token.cancel();
  });
  EXPECT_EQ(rt.block_on(ch.recv(token)), std::nullopt);
  canceller.join();

  ASSERT_EQ(ch.try_send(1), TrySend::Sent);
  CancellationToken send_token;
  std::thread send_canceller([&] {
    std::this_thread::sleep_for(10ms);
    send_token.cancel();
  });
  EXPECT_FALSE(rt.block_on(ch.send(2, send_token)));
  send_canceller.join();
  EXPECT_EQ(ch.try_recv(), 1);
  EXPECT_EQ(ch.try_recv(), std::nullopt) << "a cancelled send must not deliver";

  // The channel still works for waits without a token.
  ASSERT_EQ(ch.try_send(3), TrySend::Sent);
  EXPECT_EQ(rt.block_on(ch.recv(token)), std::nullopt) << "a cancelled token never receives";
  EXPECT_EQ(rt.block_on(ch.recv()), 3);
}

// Receivers whose tokens fire while values arrive: the woken-but-cancelled
// ones must hand their wake-up on, so that no value is stranded while a
// live receiver waits.
TEST(BoundedChannel, CancelledReceiversStrandNoValue) {
  Runtime rt{4, 1};
  constexpr int kValues = 500;
  BoundedChannel<int> ch(4);
  auto received = std::make_shared<std::atomic<int>>(0);
  // A steady receiver and a crowd of short-lived ones.
  std::promise<void> steady_done;
  rt.spawn([](BoundedChannel<int> ch, std::shared_ptr<std::atomic<int>> n,
              std::promise<void>& done) -> Task<void> {
    while (co_await ch.recv()) ++*n;
    done.set_value();
  }(ch, received, steady_done));
  for (int i = 0; i < 50; ++i) {
    rt.spawn([](BoundedChannel<int> ch, std::shared_ptr<std::atomic<int>> n) -> Task<void> {
      for (int round = 0; round < 20; ++round) {
        CancellationToken token;
        auto ex = co_await boost::asio::this_coro::executor;
        spawn(ex, [](CancellationToken t) -> Task<void> {
          co_await sleep_for(50us);
          t.cancel();
        }(token));
        if (co_await ch.recv(token)) ++*n;
      }
    }(ch, received));
  }
  rt.block_on(produce(ch, 0, kValues));
  // Everything must arrive before the close, which would drain stragglers.
  for (int i = 0; i < 5000 && *received < kValues; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(*received, kValues);
  ch.close();
  steady_done.get_future().wait();
  EXPECT_EQ(*received, kValues);
}

// Awaits a wait it was handed, holding no handle of the channel itself.
template <class R>
Task<void> await_into(Task<R> wait, std::shared_ptr<std::promise<R>> out) {
  out->set_value(co_await std::move(wait));
}

// Tasks parked on a channel that nobody can reach any more: dropping the
// last handle closes it, so each wait ends with the closed outcome (and no
// frame is left behind for LeakSanitizer to find).
TEST(Channels, DroppingTheLastHandleEndsEveryPendingWait) {
  Runtime rt{2, 1};
  auto empty_recv = std::make_shared<std::promise<std::optional<int>>>();
  auto full_send = std::make_shared<std::promise<bool>>();
  auto unbounded_recv = std::make_shared<std::promise<std::optional<std::string>>>();
  auto queued_recv = std::make_shared<std::promise<std::optional<std::string>>>();
  std::future<std::optional<std::string>> still_waiting;
  {
    BoundedChannel<int> empty(1);
    BoundedChannel<int> full(1);
    ASSERT_EQ(full.try_send(1), TrySend::Sent);
    UnboundedChannel<std::string> unbounded;
    auto copy = unbounded;  // one more handle: the channel stays open while it lives
    rt.spawn(await_into(empty.recv(), empty_recv));
    rt.spawn(await_into(full.send(2), full_send));
    rt.spawn(await_into(unbounded.recv(), unbounded_recv));
    std::this_thread::sleep_for(20ms);  // let them park
    {
      auto dropped = std::move(unbounded);
    }
    still_waiting = unbounded_recv->get_future();
    EXPECT_EQ(still_waiting.wait_for(20ms), std::future_status::timeout);
    ASSERT_TRUE(copy.send("kept"));
    rt.spawn(await_into(copy.recv(), queued_recv));
    ASSERT_TRUE(copy.send("queued"));
  }
  auto ended = [](auto future) -> decltype(future.get()) {
    if (future.wait_for(5s) == std::future_status::ready) return future.get();
    ADD_FAILURE() << "a wait on the dropped channel never ended";
    return {};
  };
  EXPECT_EQ(ended(empty_recv->get_future()), std::nullopt);
  EXPECT_FALSE(ended(full_send->get_future()));
  // What was sent before the last handle went is still received.
  std::vector<std::optional<std::string>> drained{ended(std::move(still_waiting)), ended(queued_recv->get_future())};
  std::sort(drained.begin(), drained.end());
  EXPECT_EQ(drained, (std::vector<std::optional<std::string>>{"kept", "queued"}));
}

TEST(UnboundedChannel, SendNeverWaitsAndCloseDrains) {
  Runtime rt{2, 1};
  UnboundedChannel<std::unique_ptr<int>> ch;
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(ch.send(std::make_unique<int>(i)));
  ch.close();
  EXPECT_FALSE(ch.send(std::make_unique<int>(-1)));
  auto count = rt.block_on([](UnboundedChannel<std::unique_ptr<int>> ch) -> Task<int> {
    int n = 0;
    while (auto v = co_await ch.recv()) {
      if (**v != n) break;
      ++n;
    }
    co_return n;
  }(ch));
  EXPECT_EQ(count, 10000);
}

TEST(UnboundedChannel, ParkedReceiverWakesOnSendFromAnotherThread) {
  Runtime rt{2, 1};
  UnboundedChannel<int> ch;
  std::thread sender([&] {
    std::this_thread::sleep_for(10ms);
    ch.send(42);
  });
  EXPECT_EQ(rt.block_on(ch.recv()), 42);
  sender.join();
}

}  // namespace
}  // namespace veltrani::rt
