// The turn's shared state under real threads: producers hand steering from
// other threads while the turn runs, and the caller reads events on another
// task as they come (run under ThreadSanitizer by `make tsan`).
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "agents/testing/test_turn.h"
#include "agents/turn/run.h"

namespace veltrani::agents::turn {
namespace {

using namespace testing;

// The channel and promise are taken by value, so the coroutine owns them after the spawning
// expression ends. The loop stops at End or when the channel yields nothing more, and both ways
// fulfil the promise.
rt::Task<void> read_events(rt::UnboundedChannel<TurnEvent> events, std::promise<std::size_t> appended) {
  std::size_t count = 0;
  for (;;) {
    std::optional<TurnEvent> e = co_await events.recv();
    if (!e) break;
    if (std::holds_alternative<event::MessageAppended>(*e)) ++count;
    if (std::holds_alternative<event::End>(*e)) break;
  }
  appended.set_value(count);
}

TEST(TurnLoopConcurrency, SteeringAndEventReadersOnOtherThreads) {
  TurnHarness h;
  auto rec = store::testing::record(R"([{"role":"user","id":"u","content":"go"}])");
  BuiltAgent agent = agent_for(rec, {echo_tool()});
  constexpr int kSteps = 8;
  for (int i = 0; i < kSteps; ++i) {
    // Eight replies each make one call, c0 to c7, and a ninth without a call follows them.
    h.engine->enqueue(reply({text("step " + std::to_string(i)), call("c" + std::to_string(i), "echo")}));
  }
  h.engine->enqueue(reply({text("done")}));

  std::promise<std::size_t> appended;
  std::future<std::size_t> appended_count = appended.get_future();
  // The reader is spawned before the turn starts, so the two can overlap.
  h.runtime.spawn(read_events(h.events, std::move(appended)));
  constexpr int kMarkers = 300;
  std::thread producer([steer = h.steer] {
    for (int i = 0; i < kMarkers; ++i) {
      steer->hand(marker("k" + std::to_string(i), "subagent-steer", "note"));
      // Yielding on every sixteenth marker invites the threads to interleave.
      if (i % 16 == 0) std::this_thread::yield();
    }
  });
  const TurnOutcome out = h.run(agent, rec);
  // Joining first ensures that all 300 markers are handed over before the leftovers are counted.
  producer.join();

  EXPECT_EQ(out.end.kind, TurnEndKind::Completed);
  EXPECT_EQ(appended_count.get(), out.message_ids.size());
  const auto left = h.steer->reclaim();
  // No marker may be lost: if 120 were taken, 180 must be left.
  EXPECT_EQ(out.steers_taken.size() + left.size(), static_cast<std::size_t>(kMarkers));
  std::set<std::string> taken(out.steers_taken.begin(), out.steers_taken.end());
  // A set drops repeats, so equal sizes mean no marker was taken twice.
  EXPECT_EQ(taken.size(), out.steers_taken.size());
  for (const auto& id : out.steers_taken) EXPECT_TRUE(rec.has_message_id(id)) << id;
}

}  // namespace
}  // namespace veltrani::agents::turn
