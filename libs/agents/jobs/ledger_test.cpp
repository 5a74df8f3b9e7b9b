// Delivery marks on job records and the recovery sweep over the records a
// crash left behind, on a real job store in a private data folder with the
// pipeline's other hooks faked.
#include "agents/jobs/ledger.h"

#include <gtest/gtest.h>

#include <mutex>

#include "agents/jobs/testing/test_support.h"
#include "logging/log.h"
#include "platform/rt/runtime.h"
#include "store/jobs/testing/test_support.h"

namespace veltrani::agents::jobs {
namespace {

using namespace testing;
using core::Json;
using Ids = std::vector<std::string>;

// Notes the ids it is asked to respawn and starts nothing, so a swept job keeps its record as it
// was.
class RecordingRespawner final : public JobRespawner {
 public:
  void respawn(std::string_view id) override {
    std::lock_guard lock(mu_);
    ids_.emplace_back(id);
  }
  Ids ids() const {
    std::lock_guard lock(mu_);
    return ids_;
  }

 private:
  mutable std::mutex mu_;
  Ids ids_;
};

class LedgerTest : public ::testing::Test {
 protected:
  LedgerTest() {
    // The short grace keeps pump runs brief. With an empty delay list a conflict would wait the
    // fallback of 1 s.
    wake = WakePipeline::create({probe, consent, ledger, executor}, WakeTiming{{}, std::chrono::milliseconds(5)},
                                runtime.executor());
    // The tests count on markers for "c1" staying in the queue after the pump has stopped, where
    // `queued` can read them.
    probe->set_waiting("c1");
  }
  // Pump tasks run on this runtime, so it is stopped before the members they use are destroyed.
  ~LedgerTest() override { runtime.shutdown(); }

  store::JobRecord record(std::string id, std::string chat = "c1") {
    return store::JobRecord::create(std::move(id), "research", std::move(chat), "call_1", "2024-01-01T00:00:00.000Z");
  }
  void save(const store::JobRecord& r) { ASSERT_TRUE(jobs->save(r)); }
  store::JobRecord load(std::string_view id) {
    auto got = jobs->load(id);
    EXPECT_TRUE(got && *got);
    return got && *got ? **got : store::JobRecord{};
  }
  // Enqueuing starts a pump on another thread, so this waits until none runs before it copies the
  // queue. A session without state counts as settled and gives an empty list.
  std::vector<Entry> queued(std::string_view session = "c1") {
    EXPECT_TRUE(eventually([&] {
      auto s = wake->inspect(session);
      return !s || !s->pump_running;
    }));
    auto s = wake->inspect(session);
    return s ? s->queued : std::vector<Entry>{};
  }
  void sweep() { recover(wake, *jobs, aborts, respawner); }

  store::testing::TempDir dir;
  core::DataDir data{dir.path()};
  std::shared_ptr<store::JobStore> jobs = std::make_shared<store::JobStore>(data);
  std::shared_ptr<JobStoreLedger> ledger = std::make_shared<JobStoreLedger>(jobs);
  rt::Runtime runtime{2, 1};
  std::shared_ptr<FakeProbe> probe = std::make_shared<FakeProbe>();
  std::shared_ptr<FakeConsent> consent = std::make_shared<FakeConsent>();
  std::shared_ptr<FakeExecutor> executor = std::make_shared<FakeExecutor>();
  std::shared_ptr<WakePipeline> wake;
  subagents::AbortRegistry aborts;
  RecordingRespawner respawner;
};

TEST_F(LedgerTest, AMarkerNamingNoReadableJobChangesNothing) {
  auto done = record("job_1");
  done.complete_with_result(Json{{"brief", "b"}}, "2024-01-01T00:00:01.000Z");
  save(done);
  const std::string before = store::testing::read_file(jobs->dir() / "job_1.json");
  struct Case {
    const char* name;
    std::optional<Json> details;
  };
  // The first four cases end in job_id_of, before the store is touched. The last two hold a text
  // id and reach the store, which finds no record for one and reports an error for the other.
  const Case cases[] = {
      {"no details", std::nullopt},
      {"details that are not an object", Json("job_1")},
      {"no jobId", Json{{"kind", "research"}}},
      {"a numeric jobId", Json{{"jobId", 1}}},
      {"the id of no record", Json{{"jobId", "job_missing"}}},
      {"an unsafe id", Json{{"jobId", "../job_1"}}},
  };
  logging::ScopedCapture capture;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The marker's own id names job_1 in every case, which shows that the ledger goes by
    // details["jobId"] and not by the marker id.
    store::MarkerMessage m = job_marker("steer-job_1");
    m.details = c.details;
    ledger->mark_delivered("c1", m);
    // Comparing the raw bytes also catches a rewrite that would change nothing but the update
    // time.
    EXPECT_EQ(store::testing::read_file(jobs->dir() / "job_1.json"), before);
  }
  int warnings = 0;
  for (const auto& r : capture.records()) warnings += r.level == logging::Level::Warn ? 1 : 0;
  EXPECT_EQ(warnings, 1) << "only the unsafe id is a store failure worth a warning";
}

TEST_F(LedgerTest, MarkingDeliveredStampsTheRecordWhateverItsDelivery) {
  auto pending = record("job_p");
  pending.complete_with_result(Json{{"brief", "b"}}, "2024-01-01T00:00:01.000Z");
  save(pending);
  // This job is still running and has no delivery, so marking it may change its update time but
  // must not create a delivery or end the job.
  save(record("job_none"));
  for (const char* id : {"job_p", "job_none"}) {
    store::MarkerMessage m = job_marker(std::string("steer-") + id);
    m.details = Json{{"jobId", id}};
    // The session differs from the records' "c1" on purpose: the ledger ignores that argument.
    ledger->mark_delivered("another-session", m);
  }
  auto p = load("job_p");
  ASSERT_TRUE(p.delivery);
  EXPECT_EQ(p.delivery->status, store::DeliveryStatus::Delivered);
  // The old value is the completion time passed in above; the ledger replaces it with the current
  // time.
  EXPECT_NE(p.updated_at, std::optional<std::string>("2024-01-01T00:00:01.000Z"));
  auto n = load("job_none");
  EXPECT_FALSE(n.delivery);
  EXPECT_NE(n.updated_at, std::optional<std::string>("2024-01-01T00:00:00.000Z"));
  EXPECT_EQ(n.status, store::JobStatus::Running);
}

TEST_F(LedgerTest, AnUnreadableRecordIsReportedAndStaysPending) {
  // The file exists but does not parse, which is a load error and so gets logged, unlike a record
  // that is missing.
  store::testing::write_file(jobs->dir() / "job_bad.json", "{not json");
  logging::ScopedCapture capture;
  store::MarkerMessage m = job_marker("steer-job_bad");
  m.details = Json{{"jobId", "job_bad"}};
  ledger->mark_delivered("c1", m);
  auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "delivery ack load failed");
  EXPECT_EQ(records[0].target, "veltrani_agents::jobs");
  EXPECT_EQ(records[0].field("job"), "job_bad");
  EXPECT_FALSE(records[0].field("error").empty());
}

TEST_F(LedgerTest, TheSweepRequeuesPendingOutcomesAndRestartsOrphans) {
  auto result = record("job_result");
  result.complete_with_result(Json{{"brief", "found"}}, "2024-01-01T00:00:01.000Z");
  save(result);
  // An abort also leaves a pending delivery, but the sweep must rebuild it as an abort marker
  // instead of a result marker.
  auto aborted = record("job_abort");
  aborted.abort_by_learner("2024-01-01T00:00:01.000Z");
  save(aborted);
  auto delivered = record("job_delivered");
  delivered.complete_with_result(Json{{"brief", "old"}}, "2024-01-01T00:00:01.000Z");
  delivered.mark_delivered("2024-01-01T00:00:02.000Z");
  save(delivered);
  // Done with no delivery: nothing to queue, and its status rules out a respawn.
  auto finished_quiet = record("job_quiet");
  finished_quiet.status = store::JobStatus::Done;
  save(finished_quiet);
  save(record("job_orphan"));
  // Still running but already holding a result, so it must not be started again.
  auto with_result = record("job_has_result");
  with_result.result = Json{{"brief", "half"}};
  save(with_result);
  // Both jobs look like orphans, but one session no longer exists and the other has a turn in
  // flight, so neither is respawned.
  save(record("job_gone_chat", "c_gone"));
  save(record("job_busy_chat", "c_busy"));
  auto live_pending = record("job_live");
  live_pending.complete_with_result(Json{{"brief", "b"}}, "2024-01-01T00:00:01.000Z");
  save(live_pending);
  save(record("job_live_running"));
  // Registering makes is_live true for both ids, so the sweep passes over the pending result as
  // well as the running job.
  auto token_a = aborts.register_job("job_live");
  auto token_b = aborts.register_job("job_live_running");
  probe->set_gone("c_gone");
  probe->set_busy("c_busy");

  logging::ScopedCapture capture;
  sweep();

  auto waiting = queued();
  ASSERT_EQ(waiting.size(), 2u);
  // The result was saved first, yet the abort is expected first: the queue follows the order in
  // which the store lists records, not the order of saving.
  EXPECT_EQ(waiting[0].marker.id, "steer-job_abort");
  EXPECT_EQ(waiting[0].marker.custom_type, "subagent-abort");
  EXPECT_EQ(waiting[1].marker.id, "steer-job_result");
  EXPECT_EQ(waiting[1].marker.custom_type, "subagent-steer");
  EXPECT_EQ((*waiting[1].marker.details)["jobId"], "job_result");
  EXPECT_EQ(respawner.ids(), Ids{"job_orphan"});
  int infos = 0;
  for (const auto& r : capture.records()) {
    if (r.message != "crash recovery: re-spawning orphaned job") continue;
    ++infos;
    EXPECT_EQ(r.field("job"), "job_orphan");
    EXPECT_EQ(r.level, logging::Level::Info);
  }
  EXPECT_EQ(infos, 1);

  // Again while those wait: nothing new queued.
  sweep();
  // The rebuilt markers carry the same ids, "steer-" plus the job id, so enqueue drops them as
  // duplicates of the two that wait.
  EXPECT_EQ(queued().size(), 2u);
}

TEST_F(LedgerTest, APendingOutcomeOfADeletedSessionIsAcknowledged) {
  probe->set_gone("c_gone");
  auto result = record("job_result", "c_gone");
  result.complete_with_result(Json{{"brief", "found"}}, "2024-01-01T00:00:01.000Z");
  save(result);
  sweep();
  // enqueue calls the ledger directly for a missing session, so the record is already changed when
  // the sweep returns and no waiting is needed.
  EXPECT_EQ(load("job_result").delivery->status, store::DeliveryStatus::Delivered);
  EXPECT_TRUE(queued("c_gone").empty());
  EXPECT_TRUE(respawner.ids().empty());
}

TEST_F(LedgerTest, AJobsFolderThatIsAFileIsLeftAlone) {
  // With a file in the folder's place the listing fails and `recover` returns at once.
  store::testing::write_file(jobs->dir(), "not a folder");
  sweep();
  EXPECT_TRUE(respawner.ids().empty());
  // Even an enqueue that queues nothing creates state for its session, so having none proves that
  // enqueue was not called for "c1".
  EXPECT_FALSE(wake->inspect("c1"));
}

}  // namespace
}  // namespace veltrani::agents::jobs
