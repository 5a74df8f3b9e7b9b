#include "logging/span.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "logging/line.h"
#include "platform/rt/blocking.h"
#include "platform/rt/race.h"
#include "platform/rt/runtime.h"
#include "platform/rt/sleep.h"
#include "platform/rt/task_local.h"

namespace veltrani::logging {
namespace {

using namespace std::chrono_literals;

// 2024-05-01T09:30:00.123456Z
const TimePoint kAt = TimePoint(std::chrono::microseconds(1714555800123456));

// The line as it would be written now, from the caller's task or thread.
std::string line_now() {
  const std::vector<Field> fields{{"n", 1}};
  return format_line(kAt, Event{Level::Info, "tools::fs", "m", fields}).text;
}

TEST(SpanTest, EnclosingSpansComeBetweenLevelAndTarget) {
  EXPECT_EQ(line_now(), "2024-05-01T09:30:00.123456Z  INFO tools::fs: m n=1\n");
  {
    Span turn("turn", {{"chat", "c1"}, {"model", "a:b"}});
    EXPECT_EQ(line_now(), "2024-05-01T09:30:00.123456Z  INFO turn{chat=c1 model=a:b}: tools::fs: m n=1\n");
    {
      Span save("save");
      Span tool("tool", {{"name", "read"}, {"path", "my notes.txt"}});
      EXPECT_EQ(line_now(),
                "2024-05-01T09:30:00.123456Z  INFO turn{chat=c1 model=a:b}:save:tool{name=read path=\"my notes.txt\"}: "
                "tools::fs: m n=1\n");
    }
    EXPECT_EQ(line_now(), "2024-05-01T09:30:00.123456Z  INFO turn{chat=c1 model=a:b}: tools::fs: m n=1\n");
  }
  EXPECT_EQ(line_now(), "2024-05-01T09:30:00.123456Z  INFO tools::fs: m n=1\n");

  // Another thread has spans of its own.
  Span here("here");
  std::string there;
  std::thread([&] { there = line_now(); }).join();
  EXPECT_EQ(there, "2024-05-01T09:30:00.123456Z  INFO tools::fs: m n=1\n");
}

// A span opened in a scoped task stays with that task across its awaits,
// wherever it resumes, reaches its race branches and blocking jobs, and is
// never seen by the tasks that run on the same threads meanwhile.
TEST(SpanTest, SpansFollowTheirTask) {
  rt::Runtime runtime{4, 2};
  constexpr int kTasks = 8;
  auto one_task = [](int i, std::promise<std::string>& child) -> rt::Task<std::vector<std::string>> {
    std::vector<std::string> seen;
    Span turn("turn", {{"i", i}});
    // A task it starts has spans of its own.
    rt::spawn(co_await boost::asio::this_coro::executor, [](std::promise<std::string>& out) -> rt::Task<void> {
      co_await rt::sleep_for(1ms);
      out.set_value(line_now());
    }(child));
    for (int step = 0; step < 5; ++step) {
      co_await rt::sleep_for(1ms);
      seen.push_back(line_now());
    }
    auto job = [] { return line_now(); };
    seen.push_back(co_await rt::spawn_blocking(std::move(job)));
    auto branch = [](int i) -> rt::Task<std::string> {
      Span inner("branch");
      co_await rt::sleep_for(1ms);
      co_return line_now() + std::to_string(i);
    };
    auto raced = co_await rt::with_timeout(branch(i), 10s);
    seen.push_back(raced.value_or("timed out"));
    seen.push_back(line_now());  // the branch's own span closed with it
    co_return seen;
  };
  std::vector<std::promise<std::vector<std::string>>> results(kTasks);
  std::vector<std::promise<std::string>> children(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    rt::spawn_scoped(runtime.executor(),
                     [](auto body, int i, std::promise<std::string>& child,
                        std::promise<std::vector<std::string>>& out) -> rt::Task<void> {
                       out.set_value(co_await body(i, child));
                     }(one_task, i, children[i], results[i]));
  }
  for (int i = 0; i < kTasks; ++i) {
    const std::string mine = "2024-05-01T09:30:00.123456Z  INFO turn{i=" + std::to_string(i) + "}: tools::fs: m n=1\n";
    auto seen = results[i].get_future().get();
    ASSERT_EQ(seen.size(), 8u);
    for (int step = 0; step < 6; ++step) EXPECT_EQ(seen[step], mine) << i << " step " << step;
    EXPECT_EQ(seen[6], "2024-05-01T09:30:00.123456Z  INFO turn{i=" + std::to_string(i) + "}:branch: tools::fs: m n=1\n" +
                           std::to_string(i));
    EXPECT_EQ(seen[7], mine);
    EXPECT_EQ(children[i].get_future().get(), "2024-05-01T09:30:00.123456Z  INFO tools::fs: m n=1\n");
  }
  // Nothing stayed behind on the threads that ran them.
  EXPECT_EQ(runtime.block_on([]() -> rt::Task<std::string> { co_return line_now(); }()),
            "2024-05-01T09:30:00.123456Z  INFO tools::fs: m n=1\n");
}

}  // namespace
}  // namespace veltrani::logging
