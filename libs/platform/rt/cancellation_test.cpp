/*
 * Exercises cancellation tokens: how a cancel travels through copies and children, when callbacks
 * run, and how coroutines wait for one. Most cases work directly on tokens and registrations, with
 * plain threads where a race matters. The last two run token.cancelled() on a Runtime, once to
 * completion and once abandoned by a timeout. Registrations are held in named variables because
 * dropping one unregisters its callback.
 */
#include "platform/rt/cancellation.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/rt/race.h"
#include "platform/rt/runtime.h"

namespace veltrani::rt {
namespace {

using namespace std::chrono_literals;

TEST(CancellationToken, CopiesShareOneFlag) {
  CancellationToken token;
  CancellationToken copy = token;
  EXPECT_FALSE(copy.is_cancelled());
  copy.cancel();
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_EQ(token, copy);
  // Equality means sharing one flag, not having the same value, so a fresh token differs from an
  // existing one.
  EXPECT_FALSE(token == CancellationToken());
}

TEST(CancellationToken, ChildFollowsParentButNotTheReverse) {
  CancellationToken root;
  auto child = root.child();
  auto grandchild = child.child();
  auto sibling = root.child();

  // Cancelling in the middle of the tree reaches down to the grandchild but neither up to the root
  // nor across to the sibling.
  child.cancel();
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_FALSE(root.is_cancelled());
  EXPECT_FALSE(sibling.is_cancelled());

  root.cancel();
  EXPECT_TRUE(sibling.is_cancelled());
  EXPECT_TRUE(root.child().is_cancelled()) << "a child of a cancelled token starts cancelled";
}

TEST(CancellationToken, ChildOutlivesItsDroppedParentHandles) {
  CancellationToken child;
  {
    CancellationToken parent;
    child = parent.child();
  }
  EXPECT_FALSE(child.is_cancelled());
  child.cancel();
  EXPECT_TRUE(child.is_cancelled());
}

TEST(CancellationToken, CallbackRunsOnceAndAtOnceWhenAlreadyCancelled) {
  CancellationToken token;
  int runs = 0;
  auto registration = token.on_cancel([&] { ++runs; });
  token.cancel();
  token.cancel();
  EXPECT_EQ(runs, 1);

  int late = 0;
  // The token has already fired, so the callback has to run inside on_cancel itself; no later
  // cancel would trigger it.
  auto late_registration = token.on_cancel([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(CancellationToken, DroppedRegistrationNeverRuns) {
  CancellationToken token;
  bool ran = false;
  {
    auto registration = token.on_cancel([&] { ran = true; });
  }
  auto reset = token.on_cancel([&] { ran = true; });
  reset.reset();
  token.cancel();
  EXPECT_FALSE(ran);
}

TEST(CancellationToken, CallbackMayDropItsOwnRegistration) {
  CancellationToken token;
  // Declared before the callback so that the lambda can capture it by reference and reset it while
  // cancel() is running that same callback. A reset that waited for the callback here would wait
  // for itself.
  CancelRegistration registration;
  bool ran = false;
  registration = token.on_cancel([&] {
    ran = true;
    registration.reset();
  });
  token.cancel();
  EXPECT_TRUE(ran);
}

// The registration's owner frees what the callback uses right after
// dropping it; dropping must therefore wait for a callback in flight.
TEST(CancellationToken, DroppingARegistrationWaitsForItsRunningCallback) {
  CancellationToken token;
  std::atomic<bool> entered{false};
  auto data = std::make_unique<int>(0);
  auto registration = token.on_cancel([&, raw = data.get()] {
    entered = true;
    // Keeps the write pending while the main thread resets, so a reset that returned early would
    // leave 0 in `data`.
    std::this_thread::sleep_for(50ms);
    *raw = 42;
  });
  std::thread canceller([&] { token.cancel(); });
  while (!entered) std::this_thread::yield();
  registration.reset();
  EXPECT_EQ(*data, 42);
  data.reset();
  canceller.join();
}

TEST(CancellationToken, CancelFromManyThreadsRunsEachCallbackOnce) {
  for (int round = 0; round < 50; ++round) {
    CancellationToken token;
    auto child = token.child();
    std::atomic<int> runs{0};
    std::vector<CancelRegistration> registrations;
    for (int i = 0; i < 8; ++i) {
      registrations.push_back(child.on_cancel([&] { ++runs; }));
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      // Odd `i` cancels the parent and even `i` the child, so two threads on each level race to
      // fire the same eight callbacks. A callback run by two of them would push the count past 8.
      threads.emplace_back([&, i] { i % 2 ? token.cancel() : child.cancel(); });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(runs, 8);
  }
}

TEST(CancellationToken, CancelledWakesAWaiterOnAnotherThread) {
  Runtime rt{2, 1};
  CancellationToken token;
  std::thread canceller([&] {
    std::this_thread::sleep_for(10ms);
    token.cancel();
  });
  rt.block_on(token.cancelled());
  EXPECT_TRUE(token.is_cancelled());
  canceller.join();

  // Already cancelled: no wait at all.
  rt.block_on(token.cancelled());
}

TEST(CancellationToken, AbandonedWaitForCancellationUnregisters) {
  Runtime rt{2, 1};
  CancellationToken token;
  // The timeout drops the wait while the token is still uncancelled.
  auto result = rt.block_on(with_timeout(token.cancelled(), 5ms));
  EXPECT_EQ(result, std::unexpected(WaitError::TimedOut));
  // The abandoned waiter's callback must be gone (ASan would flag a stale one).
  token.cancel();
}

}  // namespace
}  // namespace veltrani::rt
