// The wake pump's timing and its one-task-per-session rule, through fake
// hooks on a scaled timing. Waits are checked from below only: a sleep
// never ends early, so a shorter wait is a fault and a longer one is load.
#include <gtest/gtest.h>

#include <thread>

#include "agents/jobs/pipeline.h"
#include "agents/jobs/testing/test_support.h"
#include "logging/log.h"
#include "platform/rt/runtime.h"

namespace veltrani::agents::jobs {
namespace {

using namespace testing;
using std::chrono::milliseconds;
using Ids = std::vector<std::string>;

// The pipeline is not built until a test calls make, because each test needs its own timing.
// Unlike the other tests' rig, the session starts out idle, so an enqueue alone can lead to a
// wake.
class PumpTest : public ::testing::Test {
 protected:
  void make(WakeTiming timing) {
    // The hooks are copied from the members at this moment, so a test that wants another fake must
    // replace it before calling make.
    wake = WakePipeline::create({probe, consent, ledger, executor}, std::move(timing), runtime.executor());
  }
  ~PumpTest() override { runtime.shutdown(); }

  bool pumps_done() const {
    auto s = wake->inspect("c1");
    return !s || !s->pump_running;
  }
  // Times between the starts of successive wakes: n calls give n - 1 gaps. A gap also includes the
  // time the test took to answer, which can only lengthen it, so lower bounds hold.
  std::vector<milliseconds> gaps() const {
    auto calls = executor->calls();
    std::vector<milliseconds> out;
    for (std::size_t i = 1; i < calls.size(); ++i) {
      out.push_back(std::chrono::duration_cast<milliseconds>(calls[i].at - calls[i - 1].at));
    }
    return out;
  }
  static std::vector<logging::ScopedCapture::Record> traces(const logging::ScopedCapture& capture,
                                                           std::string_view message) {
    std::vector<logging::ScopedCapture::Record> out;
    for (auto& r : capture.records()) {
      if (r.message == message) out.push_back(std::move(r));
    }
    return out;
  }

  // Declared before the fakes and the pipeline, so it outlives them; the destructor has already
  // shut it down by then.
  rt::Runtime runtime{2, 1};
  std::shared_ptr<FakeProbe> probe = std::make_shared<FakeProbe>();
  std::shared_ptr<FakeConsent> consent = std::make_shared<FakeConsent>();
  std::shared_ptr<FakeLedger> ledger = std::make_shared<FakeLedger>();
  std::shared_ptr<FakeExecutor> executor = std::make_shared<FakeExecutor>();
  std::shared_ptr<WakePipeline> wake;
};

TEST_F(PumpTest, LearnerSteersAloneNeverWakeTheSession) {
  make({{milliseconds(5)}, milliseconds(5)});
  auto run = wake->register_live_run("c1");
  wake->hand_learner_steer("c1", learner_marker("s1"));
  wake->hand_learner_steer("c1", learner_marker("s2"));
  // The turn took neither steer, so both return to the queue of an idle session with consent. What
  // keeps the passes below from waking it is the check for learner entries alone.
  wake->settle("c1", SettleReport{{}, false, run});
  for (int i = 0; i < 3; ++i) {
    wake->schedule_pump("c1");
    // Waiting after each request makes three separate passes; requests made during a running pass
    // would merge into one.
    ASSERT_TRUE(eventually([&] { return pumps_done(); }));
  }
  EXPECT_TRUE(executor->calls().empty());
  EXPECT_EQ(wake->inspect("c1")->queued.size(), 2u);
}

// The grace is long here: a hand-off that waited for it would show.
TEST_F(PumpTest, TheProbeHandOffSkipsTheGraceAndOtherMarkersWaitForIt) {
  make({{milliseconds(5)}, milliseconds(400)});
  // One answer serves both wakes, since ids that are not in a wake's batch are ignored: the first
  // delivers h1 and the second j1.
  executor->answer_always({WakeOutcome::Ran{{"h1", "j1"}}});
  logging::ScopedCapture capture;

  wake->enqueue("c1", handoff_marker("h1"));
  // Waits for the pump to end as well, so that j1 starts a pass of its own and its full grace can
  // be measured.
  ASSERT_TRUE(eventually([&] { return executor->calls().size() == 1 && pumps_done(); }));
  wake->enqueue("c1", job_marker("j1"));
  ASSERT_TRUE(eventually([&] { return executor->calls().size() == 2 && pumps_done(); }));

  auto grace = traces(capture, "wake.grace");
  ASSERT_EQ(grace.size(), 2u);
  EXPECT_EQ(grace[0].target, "veltrani::timing");
  EXPECT_EQ(grace[0].field("handoff"), "true");
  // No wake has stalled, so before_fire gives a zero wait for the hand-off and the sleep is
  // skipped altogether.
  EXPECT_LT(std::stoll(grace[0].field("grace_ms")), 400);
  EXPECT_EQ(grace[1].field("handoff"), "false");
  EXPECT_GE(std::stoll(grace[1].field("grace_ms")), 400);

  auto fire = traces(capture, "wake.fire");
  ASSERT_EQ(fire.size(), 2u);
  EXPECT_EQ(fire[0].field("cargo"), "1");
  auto done = traces(capture, "wake.done");
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0].field("result"), "ran");
  EXPECT_FALSE(done[0].field("wake_turn_ms").empty());
  auto enqueued = traces(capture, "wake.enqueue");
  ASSERT_EQ(enqueued.size(), 2u);
  EXPECT_EQ(enqueued[0].field("marker"), "h1");
  EXPECT_EQ(enqueued[0].field("kind"), "probe-handoff");
}

TEST_F(PumpTest, ConflictsWaitTheGrowingDelays) {
  struct Case {
    const char* name;
    std::vector<rt::Duration> delays;
    int conflicts;
    std::vector<milliseconds> at_least;
  };
  const Case cases[] = {
      {"the delays in order, then the last again", {milliseconds(40), milliseconds(80), milliseconds(160)}, 4,
       {milliseconds(40), milliseconds(80), milliseconds(160), milliseconds(160)}},
      {"an empty list waits a second", {}, 1, {milliseconds(1000)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh executor for each case starts the calls, and so the gaps, from none. It has to be in
    // place before make copies it into the hooks.
    executor = std::make_shared<FakeExecutor>();
    // With no grace, the retry delay is the only wait the pump makes between two wakes.
    make({c.delays, milliseconds(0)});
    wake->enqueue("c1", job_marker("j1"));
    for (int i = 1; i <= c.conflicts; ++i) {
      // The next answer must not be given before its wake has arrived. In the first case four
      // conflicts make five wakes and four gaps, of at least 40, 80, 160 and 160 ms.
      ASSERT_TRUE(eventually([&] { return executor->calls().size() == static_cast<std::size_t>(i); }));
      executor->answer({WakeOutcome::Conflict{}});
    }
    ASSERT_TRUE(eventually([&] { return executor->calls().size() == static_cast<std::size_t>(c.conflicts) + 1; }));
    executor->answer({WakeOutcome::Ran{{"j1"}}});
    ASSERT_TRUE(eventually([&] { return pumps_done(); }));
    auto got = gaps();
    ASSERT_EQ(got.size(), c.at_least.size());
    // Gap 0 lies between the first and second wake, so the attempt it delayed is number i + 2.
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_GE(got[i], c.at_least[i]) << "attempt " << i + 2;
    // The ledger is shared by the cases and keeps their earlier acks, so only the last one is
    // looked at.
    EXPECT_EQ(ledger->acks().back().second, "j1");
  }
}

// A wake turn that keeps taking nothing (as one that fails before its
// first step does) is not fired back to back: each next attempt waits the
// retry delays, and a wake turn that takes its marker ends the waiting.
TEST_F(PumpTest, AWakeTurnThatTookNothingMakesTheNextOneWait) {
  // With no grace, the waits measured below come from the stall count alone.
  make({{milliseconds(60), milliseconds(120), milliseconds(240)}, milliseconds(0)});
  // As the core's wake turn does: its settle schedules another pass.
  executor->on_wake([this](const std::string& session, const std::vector<store::MarkerMessage>&) {
    wake->schedule_pump(session);
  });
  // A hand-off is not a job marker, so an empty Ran puts it back in the queue; a job marker would
  // be held and not fired again. It also shows that skipping the grace does not skip the stall
  // delay.
  wake->enqueue("c1", handoff_marker("h1"));
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(eventually([&] { return executor->calls().size() == static_cast<std::size_t>(i); }));
    // Each empty answer raises the stall count, and the next wake waits the delay at that count
    // less one: 1 gives 60 ms, 2 gives 120 and 3 gives 240.
    executor->answer({WakeOutcome::Ran{}});
  }
  ASSERT_TRUE(eventually([&] { return executor->calls().size() == 4; }));
  executor->answer({WakeOutcome::Ran{{"h1"}}});
  ASSERT_TRUE(eventually([&] { return pumps_done(); }));

  auto got = gaps();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_GE(got[0], milliseconds(60));
  EXPECT_GE(got[1], milliseconds(120));
  EXPECT_GE(got[2], milliseconds(240));
  // The fourth wake took its marker, which sets the count back, so a later wake would wait only
  // the grace again.
  EXPECT_EQ(wake->inspect("c1")->stalls, 0u);
  EXPECT_EQ(ledger->acks(), (std::vector<std::pair<std::string, std::string>>{{"c1", "h1"}}));
}

TEST_F(PumpTest, ARejectedWakeWarnsOfEachMarkerItDrops) {
  make({{milliseconds(5)}, milliseconds(0)});
  logging::ScopedCapture capture;
  // Keeps the session busy until all three markers are queued, so that one wake carries them in
  // this order.
  probe->set_waiting("c1");
  wake->enqueue("c1", other_marker("o1"));
  wake->enqueue("c1", job_marker("j1"));
  wake->enqueue("c1", handoff_marker("h1"));
  probe->set_waiting("c1", false);
  executor->answer_always({WakeOutcome::Rejected{"chat not found"}});
  wake->schedule_pump("c1");
  ASSERT_TRUE(eventually([&] { return executor->calls().size() == 1 && pumps_done(); }));

  auto warnings = traces(capture, "non-job wake cargo rejected; dropped");
  // Warnings follow the order of the batch. j1 gives none because a job marker is held rather than
  // dropped, while the hand-off is dropped like o1.
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].level, logging::Level::Warn);
  EXPECT_EQ(warnings[0].target, "veltrani_agents::jobs");
  EXPECT_EQ(warnings[0].field("chat"), "c1");
  EXPECT_EQ(warnings[0].field("marker"), "o1");
  EXPECT_EQ(warnings[0].field("reason"), "chat not found");
  EXPECT_EQ(warnings[1].field("marker"), "h1");
  EXPECT_EQ(traces(capture, "wake.done")[0].field("result"), "rejected");
  EXPECT_EQ(wake->inspect("c1")->held.size(), 1u);
}

TEST_F(PumpTest, ABusySessionKeepsItsMarkersUntilALaterPassFindsItIdle) {
  make({{milliseconds(5)}, milliseconds(5)});
  probe->set_waiting("c1");
  wake->enqueue("c1", job_marker("j1"));
  // The pass ends at the idle check and does not wait for the session, so the marker stays queued.
  ASSERT_TRUE(eventually([&] { return pumps_done(); }));
  EXPECT_TRUE(executor->calls().empty());
  EXPECT_EQ(wake->inspect("c1")->queued.size(), 1u);

  probe->set_waiting("c1", false);
  executor->answer_always({WakeOutcome::Ran{{"j1"}}});
  // The probe turning idle starts nothing by itself; a new pass has to be asked for.
  wake->schedule_pump("c1");
  ASSERT_TRUE(eventually([&] { return executor->calls().size() == 1 && pumps_done(); }));
  EXPECT_TRUE(wake->inspect("c1")->queued.empty());
}

TEST_F(PumpTest, RequestsDuringAPassMakeOneMorePassAndNeverASecondTask) {
  make({{milliseconds(5)}, milliseconds(0)});
  wake->enqueue("c1", job_marker("j1"));
  // The wake stays unanswered, so the pump task is suspended inside its pass while the threads
  // below make their requests.
  ASSERT_TRUE(eventually([&] { return executor->calls().size() == 1; }));
  const int before = probe->exists_calls();  // enqueue's check and the pass's first cycle

  std::vector<std::thread> threads;
  // The requests only set a flag on the running pump, so a hundred of them amount to one.
  for (int i = 0; i < 100; ++i) threads.emplace_back([this] { wake->schedule_pump("c1"); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(probe->exists_calls(), before);  // no second task started a pass meanwhile
  executor->answer({WakeOutcome::Ran{{"j1"}}});
  ASSERT_TRUE(eventually([&] { return pumps_done(); }));
  // Gives a surplus pass time to show itself; the counts below could otherwise be read too early.
  std::this_thread::sleep_for(milliseconds(50));

  // The extra pass checks that the session exists once, finds the queue empty and ends, which is
  // why the executor still has a single call.
  EXPECT_EQ(probe->exists_calls(), before + 1);  // exactly one more pass
  EXPECT_EQ(executor->calls().size(), 1u);
}

}  // namespace
}  // namespace veltrani::agents::jobs
