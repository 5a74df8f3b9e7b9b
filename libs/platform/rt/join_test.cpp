/*
 * Checks that a `JoinHandle` reports the end of its task, whether by return, exception or abort,
 * and not before.
 */
#include "platform/rt/join.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "platform/rt/channel.h"
#include "platform/rt/runtime.h"
#include "platform/rt/sleep.h"

namespace veltrani::rt {
namespace {

using namespace std::chrono_literals;

TEST(JoinHandle, JoinWaitsForTheEndWhetherTheTaskReturnsThrowsOrIsAborted) {
  Runtime rt{2, 1};
  UnboundedChannel<int> never;  // nothing is ever sent: a task parked here runs forever

  std::atomic<bool> returned{false};
  // The flag is a parameter, not a capture: the closure is a temporary gone after this statement,
  // while parameters live on in the coroutine frame.
  auto quick = spawn_joinable(rt.executor(), [](std::atomic<bool>& flag) -> Task<void> {
    co_await sleep_for(20ms);
    flag = true;
  }(returned));
  rt.block_on(quick.join());
  EXPECT_TRUE(returned);
  EXPECT_TRUE(quick.finished());

  // Set before the spawn, as the task may throw on a runtime thread before `join` is even called.
  set_spawn_failure_hook([](std::string_view) {});
  auto thrower = spawn_joinable(rt.executor(), []() -> Task<void> {
    co_await sleep_for(1ms);
    throw std::runtime_error("boom");
  }());
  rt.block_on(thrower.join());
  set_spawn_failure_hook(nullptr);

  auto stuck = spawn_joinable(rt.executor(), [](UnboundedChannel<int> ch) -> Task<void> {
    co_await ch.recv();
  }(never));
  EXPECT_FALSE(rt.block_on(stuck.join_for(50ms)));
  EXPECT_FALSE(stuck.finished());
  stuck.abort();
  EXPECT_TRUE(rt.block_on(stuck.join_for(5s)));

  EXPECT_TRUE(JoinHandle().finished());
  never.close();
}

}  // namespace
}  // namespace veltrani::rt
