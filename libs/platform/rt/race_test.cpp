#include "platform/rt/race.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <stdexcept>
#include <thread>

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "platform/rt/blocking.h"
#include "platform/rt/channel.h"
#include "platform/rt/runtime.h"
#include "platform/rt/sleep.h"

namespace veltrani::rt {
namespace {

using namespace std::chrono_literals;

Task<int> after(Duration d, int value) {
  co_await sleep_for(d);
  co_return value;
}

TEST(WithTimeout, TaskWinsOrLoses) {
  Runtime rt{2, 1};
  EXPECT_EQ(rt.block_on(with_timeout(after(1ms, 7), 10s)), 7);
  EXPECT_EQ(rt.block_on(with_timeout(after(10s, 7), 5ms)), std::unexpected(WaitError::TimedOut));
  EXPECT_EQ(rt.block_on(with_timeout(sleep_for(10s), 5ms)), std::unexpected(WaitError::TimedOut));
  EXPECT_TRUE(rt.block_on(with_timeout(sleep_for(1ms), 10s)).has_value());
}

TEST(WithTimeout, TokenCancelsTheWait) {
  Runtime rt{2, 1};
  CancellationToken token;
  std::thread canceller([&] {
    std::this_thread::sleep_for(10ms);
    token.cancel();
  });
  EXPECT_EQ(rt.block_on(with_timeout(after(10s, 1), 20s, token)),
            std::unexpected(WaitError::Cancelled));
  canceller.join();
}

TEST(Race, AlreadyCancelledTokenNeverStartsTheTask) {
  Runtime rt{2, 1};
  CancellationToken token;
  token.cancel();
  bool started = false;
  auto task = [&]() -> Task<int> {
    started = true;
    co_return 1;
  };
  EXPECT_EQ(rt.block_on(race(task(), token)), std::unexpected(WaitError::Cancelled));
  EXPECT_EQ(rt.block_on(with_timeout(task(), 10s, token)), std::unexpected(WaitError::Cancelled));
  EXPECT_FALSE(started);
}

TEST(Race, TaskExceptionReachesTheAwaiter) {
  Runtime rt{2, 1};
  auto failing = []() -> Task<int> {
    co_await sleep_for(1ms);
    throw std::runtime_error("boom");
  };
  EXPECT_THROW(rt.block_on(with_timeout(failing(), 10s)), std::runtime_error);
}

// The losing job keeps running on the blocking pool; its result goes nowhere.
TEST(Race, LosingBlockingJobRunsOnAndIsDropped) {
  Runtime rt{2, 1};
  std::promise<void> release;
  auto released = release.get_future().share();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto job = [released, finished] {
    released.wait();
    *finished = true;
    return std::make_unique<int>(5);  // dropped with the abandoned branch: no leak
  };
  auto result = rt.block_on(with_timeout(spawn_blocking(job), 5ms));
  EXPECT_EQ(result.error(), WaitError::TimedOut);
  EXPECT_FALSE(*finished);
  release.set_value();
  while (!*finished) std::this_thread::sleep_for(1ms);
  // The pool is free again for the next job.
  EXPECT_EQ(*rt.block_on(spawn_blocking([] { return std::make_unique<int>(6); })), 6);
}

// A branch that swallows its cancellation and carries on must only touch
// state it shares, never the race or the awaiter that are gone.
TEST(Race, AbandonedBranchThatCarriesOnTouchesNothingFreed) {
  Runtime rt{2, 1};
  auto steps = std::make_shared<std::atomic<int>>(0);
  auto stubborn = [](std::shared_ptr<std::atomic<int>> steps) -> Task<std::string> {
    for (int i = 0; i < 3; ++i) {
      bool abandoned = false;
      try {
        co_await sleep_for(20ms);
      } catch (const boost::system::system_error&) {
        abandoned = true;
      }
      // Without the reset, every later await would throw at once.
      if (abandoned) co_await boost::asio::this_coro::reset_cancellation_state();
      ++*steps;
    }
    co_return std::string(100, 'x');
  };
  {
    auto result = rt.block_on(with_timeout(stubborn(steps), 1ms));
    EXPECT_EQ(result.error(), WaitError::TimedOut);
  }
  while (*steps < 3) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(5ms);
}

// Abandoning the outer wait abandons what it was awaiting: the inner branch
// leaves the channel, and the next value goes to the next receiver.
TEST(Race, AbandonmentReachesNestedWaits) {
  Runtime rt{2, 1};
  BoundedChannel<int> channel(4);
  auto nested = with_timeout(with_timeout(channel.recv(), 10s), 5ms);
  EXPECT_EQ(rt.block_on(std::move(nested)).error(), WaitError::TimedOut);
  ASSERT_EQ(channel.try_send(1), TrySend::Sent);
  EXPECT_EQ(rt.block_on(channel.recv()), 1);
}

// Receivers that time out while values arrive must not swallow any: every
// value sent is received exactly once.
TEST(Race, TimedOutReceiversLoseNoValues) {
  Runtime rt{4, 1};
  constexpr int kValues = 2000;
  BoundedChannel<int> channel(8);
  rt.spawn([](BoundedChannel<int> ch) -> Task<void> {
    for (int i = 0; i < kValues; ++i) {
      co_await ch.send(i);
      if (i % 16 == 0) co_await sleep_for(50us);
    }
    ch.close();
  }(channel));

  auto consumer = [](BoundedChannel<int> ch) -> Task<std::multiset<int>> {
    std::multiset<int> got;
    for (;;) {
      auto r = co_await with_timeout(ch.recv(), 30us);
      if (!r) continue;
      if (!*r) break;
      got.insert(**r);
    }
    co_return got;
  };
  std::promise<std::multiset<int>> other;
  auto other_result = other.get_future();
  rt.spawn([](Task<std::multiset<int>> t, std::promise<std::multiset<int>>& p) -> Task<void> {
    p.set_value(co_await std::move(t));
  }(consumer(channel), other));
  auto got = rt.block_on(consumer(channel));
  got.merge(other_result.get());

  ASSERT_EQ(got.size(), static_cast<std::size_t>(kValues));
  int expected = 0;
  for (int v : got) EXPECT_EQ(v, expected++);
}

TEST(Sleep, TokenEndsTheSleepEarly) {
  Runtime rt{2, 1};
  CancellationToken token;
  EXPECT_TRUE(rt.block_on(sleep_for(1ms, token)));
  std::thread canceller([&] {
    std::this_thread::sleep_for(10ms);
    token.cancel();
  });
  EXPECT_FALSE(rt.block_on(sleep_for(10s, token)));
  canceller.join();
  EXPECT_FALSE(rt.block_on(sleep_for(10s, token)));
}

}  // namespace
}  // namespace veltrani::rt
