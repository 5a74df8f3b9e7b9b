/*
 * Checks that the mutex and the semaphore admit no more holders than they should, and that waits
 * which time out, are cancelled or decline a wake-up leave the primitive usable for others. The
 * load tests spawn tasks that hold a lock or permit across a sleep and report on a `done` channel;
 * the test reads its counters after one message per task. The last test runs one scenario over
 * semaphore, mutex and both directions of a bounded channel, and depends on the exact order in
 * which waiters queue, the worker blocks, and release and cancellation happen.
 */
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "platform/rt/channel.h"
#include "platform/rt/mutex.h"
#include "platform/rt/race.h"
#include "platform/rt/runtime.h"
#include "platform/rt/semaphore.h"
#include "platform/rt/sleep.h"

namespace veltrani::rt {
namespace {

using namespace std::chrono_literals;

// Counts the holders inside a section and remembers the most seen at once.
struct Occupancy {
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::atomic<int> entries{0};

  void enter() {
    int now = ++inside;
    int seen = most.load();
    // A failed exchange reloads `seen`, so the loop ends when this count is stored or a higher one
    // is already there. With now = 3 and seen = 1, another thread storing 2 makes the exchange
    // fail, and 3 is then tried against 2.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    ++entries;
  }
  void leave() { --inside; }
};

// Holders keep the lock across awaits that hop threads; a plain counter
// updated around those awaits stays exact only under exclusion.
TEST(AsyncMutex, ExcludesAcrossAwaits) {
  Runtime rt{4, 1};
  AsyncMutex mutex;
  Occupancy occupancy;
  int counter = 0;  // guarded by `mutex` only
  UnboundedChannel<bool> done;
  constexpr int kTasks = 16, kRounds = 20;
  for (int t = 0; t < kTasks; ++t) {
    // The lambda captures nothing and takes all it needs as parameters: the closure is a temporary
    // that dies before the coroutine ends, while parameters live in its frame. The references stay
    // valid because the test waits for every task below.
    rt.spawn([](AsyncMutex& m, Occupancy& o, int& counter, UnboundedChannel<bool> done) -> Task<void> {
      for (int r = 0; r < kRounds; ++r) {
        auto guard = co_await m.lock();
        o.enter();
        // Read before the sleep and written after it: two holders at once could both read 5 and
        // both write 6, and the total would fall short of 16 * 20 = 320.
        int seen = counter;
        co_await sleep_for(50us);
        counter = seen + 1;
        o.leave();
      }
      done.send(true);
    }(mutex, occupancy, counter, done));
  }
  for (int t = 0; t < kTasks; ++t) rt.block_on(done.recv());
  EXPECT_EQ(counter, kTasks * kRounds);
  EXPECT_EQ(occupancy.most, 1);
}

TEST(AsyncMutex, GuardReleasesOnceAndMoves) {
  AsyncMutex mutex;
  auto guard = mutex.try_lock();
  ASSERT_TRUE(guard);
  EXPECT_FALSE(mutex.try_lock());
  auto moved = std::move(*guard);
  guard.reset();
  EXPECT_FALSE(mutex.try_lock()) << "the moved-from guard must not unlock";
  moved.unlock();
  moved.unlock();
  // After the double unlock the mutex can be taken once, not twice.
  auto again = mutex.try_lock();
  EXPECT_TRUE(again);
  EXPECT_FALSE(mutex.try_lock()) << "a second unlock must not free someone else's lock";
}

// A waiter that gives up (by token or by losing a race) must not leave the
// mutex blocked for those queued behind it.
TEST(AsyncMutex, AbandonedWaitersLeaveTheLockUsable) {
  Runtime rt{2, 1};
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held);

  CancellationToken token;
  std::thread canceller([&] {
    std::this_thread::sleep_for(10ms);
    token.cancel();
  });
  // `held` keeps the mutex locked, so only the token can end this wait.
  EXPECT_FALSE(rt.block_on(mutex.lock(token)));
  canceller.join();
  EXPECT_EQ(rt.block_on(with_timeout(mutex.lock(), 5ms)).error(), WaitError::TimedOut);

  std::thread releaser([&] {
    std::this_thread::sleep_for(10ms);
    held.reset();
  });
  // Two waiters have given up by now. If one of them swallowed the wake-up from the release, this
  // lock would run into its time-out.
  auto guard = rt.block_on(with_timeout(mutex.lock(), 10s));
  EXPECT_TRUE(guard.has_value());
  releaser.join();
}

TEST(Semaphore, NeverMoreHoldersThanPermits) {
  Runtime rt{4, 1};
  Semaphore semaphore(3);
  Occupancy occupancy;
  UnboundedChannel<bool> done;
  constexpr int kTasks = 12;
  for (int t = 0; t < kTasks; ++t) {
    rt.spawn([](Semaphore& s, Occupancy& o, UnboundedChannel<bool> done) -> Task<void> {
      for (int r = 0; r < 10; ++r) {
        auto permit = co_await s.acquire();
        o.enter();
        co_await sleep_for(100us);
        o.leave();
      }
      done.send(true);
    }(semaphore, occupancy, done));
  }
  for (int t = 0; t < kTasks; ++t) rt.block_on(done.recv());
  // An upper bound, not equality: scheduling need not ever bring three holders together.
  EXPECT_LE(occupancy.most, 3);
  EXPECT_EQ(occupancy.entries, kTasks * 10);
  // Each permit goes back at the end of its round, before the task reports, so all three are free
  // here.
  EXPECT_EQ(semaphore.available(), 3u);
}

TEST(Semaphore, CancelledAcquireTakesNoPermit) {
  Runtime rt{2, 1};
  Semaphore semaphore(1);
  auto held = semaphore.try_acquire();
  ASSERT_TRUE(held);
  EXPECT_FALSE(semaphore.try_acquire());

  CancellationToken token;
  std::thread canceller([&] {
    std::this_thread::sleep_for(10ms);
    token.cancel();
  });
  EXPECT_FALSE(rt.block_on(semaphore.acquire(token)));
  canceller.join();
  // This acquire is abandoned by the time-out instead of the token; the count of 1 after the reset
  // shows that neither attempt kept a permit.
  EXPECT_EQ(rt.block_on(with_timeout(semaphore.acquire(), 5ms)).error(), WaitError::TimedOut);

  held.reset();
  EXPECT_EQ(semaphore.available(), 1u);
  auto permit = rt.block_on(semaphore.acquire());
  EXPECT_EQ(semaphore.available(), 0u);
}

}  // namespace
}  // namespace veltrani::rt

namespace veltrani::rt {
namespace {

// A waiter woken at the moment its token fires declines the wake-up; the
// waiter queued behind it must get it instead. The single worker is held
// busy so that the wake-up and the cancellation both land before the first
// waiter runs again.
struct DeclinedWakeUpCase {
  const char* name;
  // Makes the resource unavailable; returns what to call to free it.
  std::function<std::function<void()>()> occupy;
  std::function<Task<bool>(CancellationToken)> wait;
};

TEST(DeclinedWakeUp, PassesToTheNextWaiter) {
  auto semaphore = std::make_shared<Semaphore>(1);
  auto mutex = std::make_shared<AsyncMutex>();
  // The lambdas below copy these channels, and the copies must refer to one queue for a release to
  // reach the waiters.
  BoundedChannel<int> empty(1), full(1);
  const DeclinedWakeUpCase cases[] = {
      {"semaphore",
       [=] {
         // std::function needs a copyable callable; sharing the holder lets each copy of the
         // release function free the same permit.
         auto held = std::make_shared<std::optional<Semaphore::Permit>>(semaphore->try_acquire());
         return [held] { held->reset(); };
       },
       [=](CancellationToken t) -> Task<bool> { co_return (co_await semaphore->acquire(t)).has_value(); }},
      {"mutex",
       [=] {
         auto held = std::make_shared<std::optional<AsyncMutex::Guard>>(mutex->try_lock());
         return [held] { held->reset(); };
       },
       [=](CancellationToken t) -> Task<bool> { co_return (co_await mutex->lock(t)).has_value(); }},
      {"channel receive",
       [=] { return [=] { (void)empty.try_send(1); }; },
       [=](CancellationToken t) -> Task<bool> { co_return (co_await empty.recv(t)).has_value(); }},
      {"channel send",
       [=] {
         (void)full.try_send(0);
         // Takes out the 0 and so frees the single place that both senders wait for.
         return [=] { (void)full.try_recv(); };
       },
       [=](CancellationToken t) -> Task<bool> { co_return co_await full.send(1, t); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runtime rt{1, 1};
    auto release = c.occupy();
    CancellationToken first_token, second_token;
    UnboundedChannel<bool> first, second;
    auto report = [](Task<bool> wait, UnboundedChannel<bool> out) -> Task<void> {
      out.send(co_await std::move(wait));
    };
    rt.spawn(report(c.wait(first_token), first));
    // Gives the first waiter time to queue before the second is spawned; the roles below depend on
    // that order.
    std::this_thread::sleep_for(10ms);
    rt.spawn(report(c.wait(second_token), second));
    std::this_thread::sleep_for(10ms);

    std::promise<void> unblock;
    auto unblocked = unblock.get_future().share();
    rt.spawn([](std::shared_future<void> f) -> Task<void> {
      // Blocks the worker thread itself instead of suspending, so resumptions posted meanwhile
      // have to wait.
      f.wait();
      co_return;
    }(unblocked));
    std::this_thread::sleep_for(10ms);
    // The release must precede the cancel. It ends the first wait as Notified, and park() then
    // finds the token cancelled and passes the wake-up on. In the reverse order the first waiter
    // would already have ended, and the release would go straight to the second without testing
    // the hand-over.
    release();
    first_token.cancel();
    unblock.set_value();

    EXPECT_EQ(rt.block_on(first.recv()), false);
    auto second_result = rt.block_on(with_timeout(second.recv(), 2s));
    ASSERT_TRUE(second_result.has_value()) << "the wake-up was lost with the first waiter";
    // The outer layer tells a time-out from a message, the inner one a message from a closed
    // channel.
    EXPECT_EQ(*second_result, std::optional<bool>(true));
  }
}

}  // namespace
}  // namespace veltrani::rt
