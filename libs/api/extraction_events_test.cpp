/*
 * Runs the forwarder against a real pipeline and compares what comes out with the expected
 * application events. Two tests use a pipeline without collaborators and a recorder as the sink;
 * the third builds the whole application state and listens on its bus. The forwarder runs on the
 * runtime's threads, so the tests poll for results, and each ends by closing the channel or
 * cancelling and then joining the tasks.
 */
#include "api/extraction_events.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "api/state.h"
#include "api/testing/test_support.h"
#include "platform/rt/join.h"
#include "platform/rt/race.h"
#include "platform/rt/runtime.h"

namespace veltrani::api {
namespace {

using agents::extraction::ExtractionPipeline;
using agents::extraction::GraphChanged;
using agents::extraction::PhaseChanged;
using agents::extraction::RunFinished;
using agents::extraction::RunPhase;

// The sink is called from the forwarder's thread while the test reads, hence the mutex and the
// copy returned by events(). The sink holds a plain pointer to the recorder, which must therefore
// outlive the task.
class Recorder {
 public:
  std::function<void(AppEvent)> sink() {
    return [this](AppEvent e) {
      std::lock_guard lock(mu_);
      events_.push_back(std::move(e));
    };
  }
  std::vector<AppEvent> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<AppEvent> events_;
};

// Polls every 2 ms for up to 20 seconds. The last call after the deadline catches a condition that
// came true during the final sleep.
bool eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

// Null collaborators are enough here, because these tests only subscribe and emit and start no
// run.
std::shared_ptr<ExtractionPipeline> bare_pipeline() {
  return ExtractionPipeline::create(nullptr, nullptr, nullptr, nullptr, nullptr);
}

TEST(ExtractionEventsTest, EveryEventIsActivityAndAFinishedRunAlsoItsRecord) {
  rt::Runtime rt{1, 1};
  auto pipeline = bare_pipeline();
  Recorder recorder;
  // subscribe() is evaluated before the task is spawned, so the events emitted below reach the
  // receiver even if the forwarder has not started yet.
  auto task = rt::spawn_joinable(rt.executor(),
                                 forward_extraction_events(pipeline->subscribe(), recorder.sink(), rt::CancellationToken()));
  pipeline->emit(PhaseChanged{"chat_a", 1, RunPhase::Extracting});
  pipeline->emit(GraphChanged{42});
  pipeline->emit(RunFinished{"chat_a", "done"});
  const std::vector<AppEvent> expected = {AppEvent::activity_changed(), AppEvent::activity_changed(),
                                          AppEvent::activity_changed(), AppEvent::record_changed("chat_a")};
  ASSERT_TRUE(eventually([&] { return recorder.events().size() >= expected.size(); }));
  EXPECT_EQ(recorder.events(), expected);
  EXPECT_EQ(recorder.events().back().wire().payload, (core::Json{{"chatId", "chat_a"}}));
  // All events are forwarded, yet the task must still be waiting, as its channel is open.
  EXPECT_FALSE(task.finished());
  pipeline.reset();  // the channel closes with the pipeline
  EXPECT_TRUE(rt.block_on(task.join_for(std::chrono::seconds(5))));
}

TEST(ExtractionEventsTest, ALagBecomesOneActivityChange) {
  rt::Runtime rt{1, 1};
  auto pipeline = bare_pipeline();
  auto receiver = pipeline->subscribe();
  // Nothing reads the receiver until the forwarder is spawned further down, so the loss is exact:
  // with the RunFinished, kEventCapacity + 4 events are sent and the oldest 4 drop out.
  for (std::uint64_t i = 0; i < ExtractionPipeline::kEventCapacity + 3; ++i) pipeline->emit(GraphChanged{i});
  pipeline->emit(RunFinished{"chat_b", "failed"});
  Recorder recorder;
  auto task = rt::spawn_joinable(rt.executor(),
                                 forward_extraction_events(std::move(receiver), recorder.sink(), rt::CancellationToken()));
  // 4 lost (one notice), then the 255 kept GraphChanged and the RunFinished.
  const std::size_t total = 1 + 255 + 1 + 1;
  ASSERT_TRUE(eventually([&] { return recorder.events().size() >= total; }));
  auto events = recorder.events();
  ASSERT_EQ(events.size(), total);
  for (std::size_t i = 0; i + 1 < total; ++i) EXPECT_EQ(events[i], AppEvent::activity_changed()) << i;
  EXPECT_EQ(events.back(), AppEvent::record_changed("chat_b"));
  pipeline.reset();
  EXPECT_TRUE(rt.block_on(task.join_for(std::chrono::seconds(5))));
}

TEST(ExtractionEventsTest, TheCoreForwardsItsPipelinesEvents) {
  rt::Runtime rt{1, 1};
  rt::CancellationToken cancel;
  testing::TempDir data;
  auto state = AppState::build(ServerConfig::create(data.path()), core::Secret::from_text(std::string(64, 'a')),
                               rt.executor(), cancel);
  ASSERT_TRUE(state->extraction);
  EXPECT_EQ(state->extraction->extract_permits()->available(), 3u);
  EXPECT_EQ(state->extraction->audit_permits()->available(), 1u);
  auto bus = state->events.subscribe();
  // The forwarder subscribes as it starts; events before that are lost.
  ASSERT_TRUE(eventually([&] {
    state->extraction->emit(GraphChanged{1});
    // The timeout returns control so that the next try can emit again. Without it, an event sent
    // before the forwarder had subscribed would leave this receive waiting for good.
    auto seen = rt.block_on(rt::with_timeout(bus.recv(), std::chrono::milliseconds(20)));
    return seen.has_value();
  }));
  state->extraction->emit(RunFinished{"chat_c", "done"});
  std::vector<AppEvent> seen;
  // Activity changes from several tries above may still be queued, so the loop reads past them to
  // the record change.
  while (seen.empty() || seen.back().kind != AppEvent::Kind::RecordChanged) {
    auto e = rt.block_on(bus.recv());
    ASSERT_TRUE(e);
    seen.push_back(*e);
  }
  EXPECT_EQ(seen.back(), AppEvent::record_changed("chat_c"));
  // A finished run gives its activity change just before its record change, so at least two events
  // have been seen here.
  EXPECT_EQ(seen[seen.size() - 2], AppEvent::activity_changed());
  // The state still holds the pipeline and so keeps its channel open; the token is what ends the
  // forwarder.
  cancel.cancel();
  for (const auto& task : state->boot_tasks) EXPECT_TRUE(rt.block_on(task.join_for(std::chrono::seconds(5))));
}

}  // namespace
}  // namespace veltrani::api
