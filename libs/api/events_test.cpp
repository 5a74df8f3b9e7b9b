/*
 * Pins down the name and payload of the events, then the delivery rules of the bus: an event sent
 * with no subscriber vanishes, a subscriber that falls behind learns of its loss before it reads
 * on, and the events of one thread stay in order. The bus tests receive with block_on on the
 * test's own thread, so a subscriber lags exactly when the test lets it.
 */
#include "api/events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/rt/runtime.h"

namespace veltrani::api {
namespace {

TEST(AppEvent, WireNamesAndPayloads) {
  struct Case {
    AppEvent event;
    std::string name;
    std::string payload;
  } cases[] = {
      {AppEvent::turn_started("chat_1"), "turn-started", R"({"chatId":"chat_1"})"},
      {AppEvent::turn_settled("chat_1"), "turn-settled", R"({"chatId":"chat_1"})"},
      {AppEvent::jobs_changed("chat_2"), "jobs-changed", R"({"chatId":"chat_2"})"},
      {AppEvent::jobs_changed(std::nullopt), "jobs-changed", "{}"},
      {AppEvent::activity_changed(), "activity-changed", "{}"},
      {AppEvent::chats_changed(), "chats-changed", "{}"},
      {AppEvent::subscriptions_changed(), "subscriptions-changed", "{}"},
      {AppEvent::record_changed("chat_3"), "record-changed", R"({"chatId":"chat_3"})"},
      {AppEvent::compaction_changed("chat_4", true), "compaction-changed", R"({"chatId":"chat_4","running":true})"},
      {AppEvent::compaction_changed("chat_4", false), "compaction-changed", R"({"chatId":"chat_4","running":false})"},
      {AppEvent::settings_changed(), "settings-changed", "{}"},
      {AppEvent::review_changed(), "review-changed", "{}"},
  };
  for (const auto& c : cases) {
    auto wire = c.event.wire();
    EXPECT_EQ(wire.name, c.name);
    EXPECT_EQ(core::dump_compact(wire.payload).value(), c.payload) << c.name;
  }
}

TEST(EventBus, DeliversInOrderAndReportsWhatASlowSubscriberLost) {
  rt::Runtime rt{1, 1};
  EventBus bus;
  bus.emit(AppEvent::chats_changed());  // nobody listens: dropped, no error

  auto slow = bus.subscribe();
  // One event more than the capacity of 512: chat_0 is pushed out, and chat_1 to chat_512 remain.
  for (int i = 0; i < 513; ++i) bus.emit(AppEvent::record_changed("chat_" + std::to_string(i)));

  // The loss comes first, as an error with the count 1, and uses up no kept event, so the loop
  // below starts at chat_1.
  auto lag = rt.block_on(slow.recv());
  ASSERT_FALSE(lag.has_value());
  EXPECT_EQ(lag.error(), (rt::RecvError{rt::RecvError::Lagged, 1}));
  for (int i = 1; i < 513; ++i) {
    auto e = rt.block_on(slow.recv());
    ASSERT_TRUE(e.has_value());
    ASSERT_EQ(e->chat_id, "chat_" + std::to_string(i));
  }

  auto late = bus.subscribe();
  bus.emit(AppEvent::settings_changed());
  auto only = rt.block_on(late.recv());
  ASSERT_TRUE(only.has_value());
  EXPECT_EQ(only->kind, AppEvent::Kind::SettingsChanged) << "a subscriber sees only what came after it";
}

// Emitters on several threads at once; each subscriber sees every event of
// one emitter in that emitter's order.
TEST(EventBusConcurrency, ConcurrentEmittersKeepEachOnesOrder) {
  rt::Runtime rt{2, 1};
  EventBus bus;
  auto sub = bus.subscribe();
  // Together 400 events, fewer than the 512 the bus keeps, so the test can join the threads before
  // its first receive and still lose nothing. Past 512 that receive would report a lag.
  constexpr int kThreads = 4, kEach = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&bus, t] {
      for (int i = 0; i < kEach; ++i) bus.emit(AppEvent::compaction_changed(std::to_string(t), i % 2 == 0));
    });
  }
  for (auto& th : threads) th.join();
  std::vector<int> seen(kThreads, 0);
  for (int n = 0; n < kThreads * kEach; ++n) {
    auto e = rt.block_on(sub.recv());
    ASSERT_TRUE(e.has_value());
    int t = std::stoi(e->chat_id);
    // seen[t] counts the events of thread t so far, which is also the index of the one expected
    // now: after two events it is 2, so running must be true. Two neighbours swapped would break
    // the alternation.
    EXPECT_EQ(e->running, seen[t] % 2 == 0);
    ++seen[t];
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(seen[t], kEach);
}

}  // namespace
}  // namespace veltrani::api
