#include "platform/rt/signals.h"

#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <thread>

#include "platform/rt/runtime.h"

namespace veltrani::rt {
namespace {

using namespace std::chrono_literals;

TEST(Signals, TheFirstSignalEndsTheWait) {
#if defined(__SANITIZE_THREAD__)
  // Asio's signal handler reads the registration without a lock (a handler
  // may take none); ThreadSanitizer cannot see the order that kill() gives.
  GTEST_SKIP() << "not meaningful under ThreadSanitizer";
#endif
  // Until the wait registers, a signal sent here must not end the test.
  std::signal(SIGTERM, SIG_IGN);
  Runtime rt{1, 1};
  std::promise<std::expected<int, std::string>> got;
  rt.spawn([](std::promise<std::expected<int, std::string>>& out) -> Task<void> {
    std::vector<int> signals{SIGTERM, SIGINT};
    out.set_value(co_await wait_for_signal(std::move(signals)));
  }(got));
  auto result = got.get_future();
  // Registration happens when the task runs; send until it is seen.
  while (result.wait_for(20ms) != std::future_status::ready) ::kill(::getpid(), SIGTERM);
  auto value = result.get();
  ASSERT_TRUE(value.has_value()) << value.error();
  EXPECT_EQ(*value, SIGTERM);
}

}  // namespace
}  // namespace veltrani::rt
