#include "platform/rt/runtime.h"

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/rt/blocking.h"
#include "platform/rt/cancellation.h"
#include "platform/rt/channel.h"
#include "platform/rt/sleep.h"

namespace veltrani::rt {
namespace {

using namespace std::chrono_literals;

TEST(Runtime, BlockOnReturnsResultsAndRethrows) {
  Runtime rt{2, 1};
  EXPECT_EQ(rt.block_on([]() -> Task<std::string> { co_return "ok"; }()), "ok");
  EXPECT_THROW(rt.block_on([]() -> Task<void> {
                 co_await sleep_for(1ms);
                 throw std::logic_error("bad");
               }()),
               std::logic_error);
}

TEST(Runtime, BlockOnFromItsOwnTaskRefusesInsteadOfDeadlocking) {
  Runtime rt{1, 1};
  auto refused = rt.block_on([](const Runtime& rt) -> Task<bool> {
    try {
      rt.block_on([]() -> Task<void> { co_return; }());
    } catch (const std::logic_error&) {
      co_return true;
    }
    co_return false;
  }(rt));
  EXPECT_TRUE(refused);
}

TEST(Runtime, EscapedExceptionGoesToTheHookAndTheRuntimeGoesOn) {
  Runtime rt{2, 1};
  std::promise<std::string> reported;
  set_spawn_failure_hook([&](std::string_view what) { reported.set_value(std::string(what)); });
  rt.spawn([]() -> Task<void> {
    co_await sleep_for(1ms);
    throw std::runtime_error("task exploded");
  }());
  EXPECT_EQ(reported.get_future().get(), "task exploded");
  set_spawn_failure_hook(nullptr);
  EXPECT_EQ(rt.block_on([]() -> Task<int> { co_return 1; }()), 1);
}

// With a single worker, a blocking job that waits for a task can only end
// if it runs elsewhere; the caller then resumes on its own worker.
TEST(SpawnBlocking, RunsOffTheWorkersAndResumesOnThem) {
  Runtime rt{1, 1};
  auto result = rt.block_on([]() -> Task<std::pair<bool, bool>> {
    auto worker = std::this_thread::get_id();
    std::promise<void> ready;
    auto job = spawn_blocking([&ready] {
      return ready.get_future().wait_for(5s) == std::future_status::ready;
    });
    spawn(co_await boost::asio::this_coro::executor, [](std::promise<void>& r) -> Task<void> {
      r.set_value();
      co_return;
    }(ready));
    bool ran_elsewhere = co_await std::move(job);
    co_return std::pair{ran_elsewhere, std::this_thread::get_id() == worker};
  }());
  EXPECT_TRUE(result.first) << "the blocking job must not occupy the only worker";
  EXPECT_TRUE(result.second);
}

TEST(SpawnBlocking, JobExceptionReachesTheAwaiter) {
  Runtime rt{1, 1};
  auto caught = rt.block_on([]() -> Task<std::string> {
    try {
      auto job = []() -> int { throw std::runtime_error("disk on fire"); };
      co_await spawn_blocking(std::move(job));
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "";
  }());
  EXPECT_EQ(caught, "disk on fire");
}

TEST(Runtime, ShutdownDropsSleepingTasksAndIsIdempotent) {
  Runtime rt{2, 1};
  std::atomic<bool> woke{false};
  rt.spawn([](std::atomic<bool>& woke) -> Task<void> {
    co_await sleep_for(1h);
    woke = true;
  }(woke));
  rt.shutdown();
  rt.shutdown();
  EXPECT_FALSE(woke);
}

// A task parked where nothing will wake it (here a channel whose handle it
// holds itself, and a token nobody cancels) owns the thing it waits on; it
// must still be destroyed with the runtime, not kept alive by its own wait.
TEST(Runtime, GoingDestroysTasksParkedForGood) {
  auto on_channel = std::make_shared<int>(0);
  auto on_token = std::make_shared<int>(0);
  const std::weak_ptr<int> channel_frame = on_channel, token_frame = on_token;
  {
    Runtime rt{1, 1};
    rt.spawn([](std::shared_ptr<int>) -> Task<void> {
      UnboundedChannel<int> own;
      (void)co_await own.recv();
    }(std::move(on_channel)));
    rt.spawn([](std::shared_ptr<int>) -> Task<void> {
      CancellationToken never;
      co_await never.cancelled();
    }(std::move(on_token)));
    // One thread: both are parked once a later task has run.
    rt.block_on([]() -> Task<void> { co_return; }());
    ASSERT_FALSE(channel_frame.expired());
    ASSERT_FALSE(token_frame.expired());
  }
  EXPECT_TRUE(channel_frame.expired());
  EXPECT_TRUE(token_frame.expired());
}

}  // namespace
}  // namespace veltrani::rt
