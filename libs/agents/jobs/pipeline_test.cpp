// The life of a marker in the wake pipeline: one row per move between the
// session's lists, each driven through fake hooks from a fresh pipeline.
#include "agents/jobs/pipeline.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "agents/jobs/testing/test_support.h"
#include "platform/rt/runtime.h"

namespace veltrani::agents::jobs {
namespace {

using namespace testing;
using Ids = std::vector<std::string>;
using std::chrono::milliseconds;

// Keeps the order of the list, so the comparisons below check the order in which markers moved as
// well as which ones did.
Ids ids_of(const std::vector<Entry>& list) {
  Ids out;
  for (const auto& e : list) out.push_back(e.marker.id);
  return out;
}

// The same for the bare markers that a steer queue gives back from reclaim.
Ids ids_of(const std::vector<store::MarkerMessage>& list) {
  Ids out;
  for (const auto& m : list) out.push_back(m.id);
  return out;
}

// What a row expects, by marker id. Left-out fields stay empty and are still compared, so a marker
// turning up in a list the row did not name fails it.
struct Lists {
  Ids queued, parked, held, handed, acks, steered;
};

// One session "c1" that waits for the learner (so no wake fires unless a
// row makes it idle), every hook a fake.
struct Rig {
  // Declared first, so it is destroyed last, after the pipeline and the fakes that its tasks use.
  rt::Runtime runtime{2, 1};
  std::shared_ptr<FakeProbe> probe = std::make_shared<FakeProbe>();
  std::shared_ptr<FakeConsent> consent = std::make_shared<FakeConsent>();
  std::shared_ptr<FakeLedger> ledger = std::make_shared<FakeLedger>();
  std::shared_ptr<FakeExecutor> executor = std::make_shared<FakeExecutor>();
  std::shared_ptr<WakePipeline> wake;
  std::shared_ptr<turn::SteerQueue> run;

  Rig() {
    // The first value is the list of retry delays and the second the grace, both short so that
    // rows which do reach a wake stay quick.
    wake = WakePipeline::create({probe, consent, ledger, executor}, WakeTiming{{milliseconds(5)}, milliseconds(5)},
                                runtime.executor());
    probe->set_waiting("c1");
  }
  // Runs before the members are destroyed, so the runtime is shut down while the pipeline and the
  // fakes still exist.
  ~Rig() { runtime.shutdown(); }

  void register_run() { run = wake->register_live_run("c1"); }
  // The turn is over: what is left in its queue was never taken.
  void settle(Ids consumed, bool failed) {
    // The report carries the run itself, which is how the pipeline tells whose turn ended.
    // Dropping `run` afterwards makes lists() report no steered markers until another run is
    // registered.
    wake->settle("c1", SettleReport{std::move(consumed), failed, run});
    run.reset();
  }
  void idle() { probe->set_waiting("c1", false); }
  bool pumps_done() const {
    // A session that nothing has named yet has no state, and that counts as having no pump.
    auto s = wake->inspect("c1");
    return !s || !s->pump_running;
  }
  void wait_for_wakes(std::size_t n) {
    // The calls add up over the whole row, so waiting for a second wake means asking for 2.
    ASSERT_TRUE(eventually([&] { return executor->calls().size() >= n; }));
  }

  // Waits until no pump runs, because enqueue schedules one and the lists may still be moving when
  // it returns. Reading `steered` empties the run's steer queue, so a second call in the same turn
  // would no longer see those markers; `handed` is the pipeline's own list and is not changed by
  // that.
  Lists lists() {
    EXPECT_TRUE(eventually([&] { return pumps_done(); }));
    Lists l;
    if (auto s = wake->inspect("c1")) {
      l.queued = ids_of(s->queued);
      l.parked = ids_of(s->parked);
      l.held = ids_of(s->held);
      l.handed = ids_of(s->handed);
    }
    for (const auto& [session, id] : ledger->acks()) l.acks.push_back(id);
    if (run) l.steered = ids_of(run->reclaim());
    return l;
  }
};

struct Row {
  const char* name;
  std::function<void(Rig&)> act;
  Lists want;
};

const Row kRows[] = {
    {"enqueue for a deleted session is acknowledged",
     [](Rig& r) {
       r.probe->set_gone("c1");
       r.wake->enqueue("c1", job_marker("j1"));
     },
     {.acks = {"j1"}}},
    {"enqueue of a marker already in the transcript is acknowledged",
     [](Rig& r) {
       r.probe->set_delivered("c1", "j1");
       r.wake->enqueue("c1", job_marker("j1"));
     },
     {.acks = {"j1"}}},
    {"a second marker of the same id is dropped",
     [](Rig& r) {
       // The two markers come from different helpers but share an id. The id alone decides, so the
       // first stays and the second is dropped.
       r.wake->enqueue("c1", job_marker("j1"));
       r.wake->enqueue("c1", abort_marker("j1"));
     },
     {.queued = {"j1"}}},
    {"enqueue while a turn runs hands the marker to it",
     [](Rig& r) {
       r.register_run();
       r.wake->enqueue("c1", job_marker("j1"));
     },
     {.handed = {"j1"}, .steered = {"j1"}}},
    {"a probe hand-off is never handed to a turn already running",
     [](Rig& r) {
       // The pump that enqueue schedules also sees the live run with consent given, yet
       // hand_queued_to_live puts the hand-off back in the queue, so h1 is still there when the
       // pass ends.
       r.register_run();
       r.wake->enqueue("c1", handoff_marker("h1"));
     },
     {.queued = {"h1"}}},
    {"without consent a marker for a running turn waits",
     [](Rig& r) {
       // With a live run and no consent the pass ends before it reaches park_queued, so j1 stays
       // in `queued`. Without a run the same marker would be parked.
       r.consent->set_allowed("c1", false);
       r.register_run();
       r.wake->enqueue("c1", job_marker("j1"));
     },
     {.queued = {"j1"}}},
    {"enqueue with no turn queues",
     [](Rig& r) { r.wake->enqueue("c1", job_marker("j1")); },
     {.queued = {"j1"}}},
    {"a learner steer reaches the running turn",
     [](Rig& r) {
       r.register_run();
       EXPECT_TRUE(r.wake->hand_learner_steer("c1", learner_marker("s1")));
     },
     {.handed = {"s1"}, .steered = {"s1"}}},
    {"a learner steer with no turn is dropped",
     [](Rig& r) { EXPECT_FALSE(r.wake->hand_learner_steer("c1", learner_marker("s1"))); },
     {}},
    {"a duplicate learner steer is dropped yet answers true",
     [](Rig& r) {
       r.register_run();
       // The first call puts s1 in `handed`, where the second finds it. The answer tells whether a
       // turn runs, not whether this copy was kept.
       EXPECT_TRUE(r.wake->hand_learner_steer("c1", learner_marker("s1")));
       EXPECT_TRUE(r.wake->hand_learner_steer("c1", learner_marker("s1")));
     },
     {.handed = {"s1"}, .steered = {"s1"}}},
    {"held markers go to the next turn",
     [](Rig& r) {
       r.register_run();
       r.wake->enqueue("c1", job_marker("j1"));
       // A failed turn that took nothing leaves j1 in `held`. The pump does not look there: its
       // pass finds `queued` empty and ends.
       r.settle({}, true);
       ASSERT_EQ(r.lists().held, Ids{"j1"});
       // Registering moves held markers back into the queue before filling the new run, so j1
       // reaches this turn without a new enqueue.
       r.register_run();
     },
     {.handed = {"j1"}, .steered = {"j1"}}},
    {"a new turn takes the hand-off and learner steers, and background markers only with consent",
     [](Rig& r) {
       // A learner steer is refused while no turn runs, so s1 gets into the queue by way of a turn
       // that ends without taking it.
       r.register_run();
       r.wake->hand_learner_steer("c1", learner_marker("s1"));
       r.settle({}, false);
       r.wake->enqueue("c1", job_marker("j1"));
       r.wake->enqueue("c1", handoff_marker("h1"));
       ASSERT_EQ(r.lists().queued, (Ids{"s1", "j1", "h1"}));
       // Consent changes in the fake only, without on_consent_changed, so j1 is still queued
       // rather than parked when the next run registers and asks for consent itself.
       r.consent->set_allowed("c1", false);
       r.register_run();
     },
     {.queued = {"j1"}, .handed = {"s1", "h1"}, .steered = {"s1", "h1"}}},
    {"settle delivers what the turn took",
     [](Rig& r) {
       r.register_run();
       r.wake->enqueue("c1", job_marker("j1"));
       r.settle({"j1"}, false);
     },
     {.acks = {"j1"}}},
    {"settle sends an untaken learner steer back to the queue",
     [](Rig& r) {
       r.register_run();
       r.wake->hand_learner_steer("c1", learner_marker("s1"));
       // Held is for job markers, so s1 goes back to the queue even though the turn failed. It is
       // the only entry there, and a queue of learner steers alone ends the pass.
       r.settle({}, true);
     },
     {.queued = {"s1"}}},
    {"a failed turn holds the job markers it did not take, and queues the others",
     [](Rig& r) {
       // Both j1 and a1 count as job markers and are held in the order they were handed over; o1
       // does not and waits in the queue for a turn or a wake.
       r.register_run();
       r.wake->enqueue("c1", job_marker("j1"));
       r.wake->enqueue("c1", other_marker("o1"));
       r.wake->enqueue("c1", abort_marker("a1"));
       r.settle({}, true);
     },
     {.queued = {"o1"}, .held = {"j1", "a1"}}},
    {"a turn that succeeded queues the job markers it did not take",
     [](Rig& r) {
       r.register_run();
       r.wake->enqueue("c1", job_marker("j1"));
       // The failed flag is what decides: with true j1 would be held until the next turn, with
       // false it is queued and a later pump may wake the session for it.
       r.settle({}, false);
     },
     {.queued = {"j1"}}},
    {"consent given releases the parked markers",
     [](Rig& r) {
       r.consent->set_allowed("c1", false);
       r.wake->enqueue("c1", job_marker("j1"));
       // Waits for the pump to park j1, so that the release below has something to work on.
       ASSERT_EQ(r.lists().parked, Ids{"j1"});
       // A pump pass asks the consent hook and not the argument of on_consent_changed, so the fake
       // must change first or a pass could park j1 again.
       r.consent->set_allowed("c1", true);
       r.wake->on_consent_changed("c1", true);
     },
     {.queued = {"j1"}}},
    {"consent withdrawn during a turn parks what it has not taken and hands learner steers again",
     [](Rig& r) {
       r.register_run();
       r.wake->enqueue("c1", job_marker("j1"));
       // Emptying the queue by hand stands for the turn reading it. j1 stays in `handed` because
       // no settle has reported on it, and the withdrawal below can take back only what is still
       // in the steer queue, j2 and s1.
       r.run->reclaim();  // the turn took j1
       r.wake->enqueue("c1", job_marker("j2"));
       r.wake->hand_learner_steer("c1", learner_marker("s1"));
       r.consent->set_allowed("c1", false);
       r.wake->on_consent_changed("c1", false);
     },
     {.parked = {"j2"}, .handed = {"j1", "s1"}, .steered = {"s1"}}},
    {"consent withdrawn parks queued background markers and keeps learner steers",
     [](Rig& r) {
       r.register_run();
       r.wake->hand_learner_steer("c1", learner_marker("s1"));
       r.settle({}, false);
       r.wake->enqueue("c1", job_marker("j1"));
       // The pump from the enqueue above may still be running and see the refusal first. It then
       // parks j1 itself, and the result is the same.
       r.consent->set_allowed("c1", false);
       r.wake->on_consent_changed("c1", false);
     },
     {.queued = {"s1"}, .parked = {"j1"}}},
    {"a pump hands queued markers to the running turn, but never the hand-off",
     [](Rig& r) {
       // With consent refused, enqueue cannot hand j1 over at once, which leaves a queued marker
       // beside a live run for the pump to find.
       r.consent->set_allowed("c1", false);
       r.register_run();
       r.wake->enqueue("c1", job_marker("j1"));
       r.wake->enqueue("c1", handoff_marker("h1"));
       // Reads the steer queue too, but nothing has been handed over yet, so no marker is lost to
       // the check.
       ASSERT_EQ(r.lists().queued, (Ids{"j1", "h1"}));
       r.consent->set_allowed("c1", true);
       r.wake->schedule_pump("c1");
     },
     {.queued = {"h1"}, .handed = {"j1"}, .steered = {"j1"}}},
    {"a pump parks background markers when consent is refused",
     [](Rig& r) {
       r.register_run();
       r.wake->hand_learner_steer("c1", learner_marker("s1"));
       r.settle({}, false);
       r.consent->set_allowed("c1", false);
       // The fake already refuses and on_consent_changed is not called, so it is the scheduled
       // pass that does the parking, through park_queued, which leaves learner steers in the
       // queue.
       r.wake->enqueue("c1", job_marker("j1"));
     },
     {.queued = {"s1"}, .parked = {"j1"}}},
    {"a pump drops what waits for a deleted session",
     [](Rig& r) {
       // Fills two lists first: j1 is held after the failed turn, and j2 and j3 are parked once
       // consent is refused. The pump must clear both.
       r.register_run();
       r.wake->enqueue("c1", job_marker("j1"));
       r.settle({}, true);
       r.wake->enqueue("c1", job_marker("j2"));
       r.consent->set_allowed("c1", false);
       r.wake->enqueue("c1", job_marker("j3"));
       ASSERT_EQ(r.lists().parked, (Ids{"j2", "j3"}));
       // Entries dropped for a deleted session are not acknowledged by the pump, so the row
       // expects no acks either. Only enqueue acknowledges a marker for a session that is gone.
       r.probe->set_gone("c1");
       r.wake->schedule_pump("c1");
     },
     {}},
    {"a wake turn carries the batch and delivers what it took",
     [](Rig& r) {
       r.wake->enqueue("c1", job_marker("j1"));
       r.wake->enqueue("c1", other_marker("o1"));
       // Both markers are queued before the session turns idle, so whichever pass fires first
       // carries the two together.
       r.idle();
       r.wake->schedule_pump("c1");
       r.wait_for_wakes(1);
       EXPECT_EQ(r.executor->calls()[0].ids, (Ids{"j1", "o1"}));
       auto in_flight = r.wake->inspect("c1");
       // take_batch moved the entries out of the lists, so until the answer comes the pump task
       // alone holds them.
       EXPECT_TRUE(in_flight->queued.empty() && in_flight->held.empty());
       r.executor->answer({WakeOutcome::Ran{{"j1", "o1"}}});
     },
     {.acks = {"j1", "o1"}}},
    {"a wake refused for consent parks its batch",
     [](Rig& r) {
       r.wake->enqueue("c1", job_marker("j1"));
       r.idle();
       r.wake->schedule_pump("c1");
       r.wait_for_wakes(1);
       // The fake hook still allows background use. The executor's answer decides on its own that
       // the batch is parked.
       r.executor->answer({WakeOutcome::ConsentRefused{}});
     },
     {.parked = {"j1"}}},
    {"a rejected wake holds job markers and drops the others with their queued copies",
     [](Rig& r) {
       r.wake->enqueue("c1", job_marker("j1"));
       r.wake->enqueue("c1", other_marker("o1"));
       r.wake->enqueue("c1", abort_marker("a1"));
       r.idle();
       r.wake->schedule_pump("c1");
       r.wait_for_wakes(1);
       // The enqueue below asks for one more pass; a waiting session keeps that pass from starting
       // another wake.
       r.probe->set_waiting("c1");
       // The first o1 is out with the batch, so this copy is no duplicate and is queued. The
       // rejection must remove it as well, or the refused marker would come back with the next
       // wake.
       r.wake->enqueue("c1", other_marker("o1"));  // in no list while in flight
       r.executor->answer({WakeOutcome::Rejected{"chat not found"}});
     },
     {.held = {"j1", "a1"}}},
    {"a wake turn that took nothing holds job markers and queues the others",
     [](Rig& r) {
       r.wake->enqueue("c1", job_marker("j1"));
       r.wake->enqueue("c1", other_marker("o1"));
       r.idle();
       r.wake->schedule_pump("c1");
       r.wait_for_wakes(1);
       // o1 returns to the queue, and if another pass was already asked for it would carry o1 off
       // in a second wake. Making the session wait keeps it there to be seen.
       r.probe->set_waiting("c1");
       r.executor->answer({WakeOutcome::Ran{}});
     },
     {.queued = {"o1"}, .held = {"j1"}}},
    {"a conflict puts the batch back and the pass tries again",
     [](Rig& r) {
       r.wake->enqueue("c1", job_marker("j1"));
       r.idle();
       r.wake->schedule_pump("c1");
       r.wait_for_wakes(1);
       // The session stays idle, so the same pass sleeps the retry delay and starts a new cycle by
       // itself. The second call carrying j1 shows that the batch went back into the queue in
       // between.
       r.executor->answer({WakeOutcome::Conflict{}});
       r.wait_for_wakes(2);
       EXPECT_EQ(r.executor->calls()[1].ids, Ids{"j1"});
       r.executor->answer({WakeOutcome::Ran{{"j1"}}});
     },
     {.acks = {"j1"}}},
};

TEST(WakePipelineTransitions, EachMoveOfAMarker) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    // A fresh pipeline and fresh fakes for each row. An ASSERT that fails inside a row ends only
    // that row's function, and the comparisons below still run.
    Rig rig;
    row.act(rig);
    Lists got = rig.lists();
    EXPECT_EQ(got.queued, row.want.queued);
    EXPECT_EQ(got.parked, row.want.parked);
    EXPECT_EQ(got.held, row.want.held);
    EXPECT_EQ(got.handed, row.want.handed);
    EXPECT_EQ(got.acks, row.want.acks);
    EXPECT_EQ(got.steered, row.want.steered);
  }
}

// A settle arriving after the session's next turn registered ends only its
// own run: the newer run stays live and keeps what it was handed.
TEST(WakePipeline, ALateSettleEndsOnlyItsOwnRun) {
  Rig rig;
  rig.register_run();
  auto old_run = rig.run;
  rig.wake->enqueue("c1", job_marker("j1"));
  rig.wake->enqueue("c1", job_marker("j2"));
  // Registered on the pipeline directly, so `rig.run` still names the old run. j1 and j2 stay in
  // `handed` as entries of that run, while j3 goes to the new one.
  auto new_run = rig.wake->register_live_run("c1");
  rig.wake->enqueue("c1", job_marker("j3"));
  rig.wake->settle("c1", SettleReport{{"j1"}, false, old_run});
  // Fixes the order checked below: j2 has reached the new run before s1 is handed in.
  ASSERT_TRUE(eventually([&] { return rig.pumps_done(); }));
  // True only while a run is live, so the old run's settle did not end the new one.
  EXPECT_TRUE(rig.wake->hand_learner_steer("c1", learner_marker("s1")));

  // lists() empties the queue of `rig.run`, so it must point to the run whose steers are being
  // checked.
  rig.run = new_run;
  Lists got = rig.lists();
  EXPECT_EQ(got.acks, Ids{"j1"});
  // j2, which the old run did not take, went to the new one.
  EXPECT_EQ(got.handed, (Ids{"j3", "j2", "s1"}));
  EXPECT_EQ(got.steered, (Ids{"j3", "j2", "s1"}));
}

// The turn that carried a queued marker may save and settle after the
// marker was checked at its queueing (a sweep re-queued it meanwhile): the
// pump acknowledges what the session already holds and wakes it only for
// the rest.
TEST(WakePipeline, MarkersAlreadyInTheSessionAreAcknowledgedNotCarried) {
  struct Case {
    const char* name;
    Ids queued;
    Ids delivered_meanwhile;
    std::optional<Ids> cargo;  // the one wake's, none for no wake
    Ids acks;
  };
  const Case cases[] = {
      {"all delivered: no wake", {"j1"}, {"j1"}, std::nullopt, {"j1"}},
      {"some delivered: the others travel", {"j1", "j2"}, {"j1"}, Ids{"j2"}, {"j1", "j2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    // The wake reports that it took what it is expected to carry. With no wake expected the list
    // is empty, and the answer should go unused.
    rig.executor->answer_always({WakeOutcome::Ran{c.cargo.value_or(Ids{})}});
    for (const auto& id : c.queued) rig.wake->enqueue("c1", job_marker(id));
    // Shows that the markers passed the check made at their queueing. Marking them delivered
    // before this point would have them acknowledged by enqueue and leave the pump nothing to sort
    // out.
    ASSERT_EQ(rig.lists().queued, c.queued);
    for (const auto& id : c.delivered_meanwhile) rig.probe->set_delivered("c1", id);
    rig.idle();
    rig.wake->schedule_pump("c1");
    Lists got = rig.lists();
    const auto calls = rig.executor->calls();
    if (c.cargo) {
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].ids, *c.cargo);
    } else {
      EXPECT_TRUE(calls.empty()) << "a wake turn with nothing new";
    }
    // The order shows both paths in the second case: j1 is acknowledged before the wake fires, j2
    // after the wake reports it taken.
    EXPECT_EQ(got.acks, c.acks);
    EXPECT_TRUE(got.queued.empty() && got.held.empty() && got.parked.empty());
  }
}

}  // namespace
}  // namespace veltrani::agents::jobs
