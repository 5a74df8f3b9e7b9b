/*
 * Checks how jobs are registered, fail, count their usage and end. The first tests need no store:
 * they call the abort registry, `failure_result`, UsageFold and the unavailable verification
 * classes directly. The ClosingTest cases save running records through the fixture's job store,
 * close them with `finish` or `abort_job`, then read back the record and the markers queued in the
 * fixture's sink. The last two provoke a failing save and a race between threads.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <csignal>
#include <limits>
#include <thread>

#include "agents/subagents/abort_registry.h"
#include "agents/subagents/finish.h"
#include "agents/subagents/job_ctx.h"
#include "agents/subagents/testing/test_support.h"
#include "agents/subagents/verify.h"

namespace veltrani::agents::subagents {
namespace {

using core::Json;
using testing::JobsFixture;

// One id has one entry, and the latest registration holds it. `unregister` therefore takes the
// token as well as the id: `first` no longer matches the entry, `second` does.
TEST(AbortRegistryTest, EntriesLiveFromRegisterToTheirOwnUnregister) {
  AbortRegistry registry;
  EXPECT_FALSE(registry.fire("job_1"));
  EXPECT_FALSE(registry.is_live("job_1"));

  auto first = registry.register_job("job_1");
  auto second = registry.register_job("job_1");
  EXPECT_TRUE(registry.fire("job_1"));
  EXPECT_FALSE(first.is_cancelled());
  EXPECT_TRUE(second.is_cancelled());
  EXPECT_TRUE(registry.is_live("job_1"));

  // The task that lost its entry to a later one leaves that entry alone.
  registry.unregister("job_1", first);
  EXPECT_TRUE(registry.is_live("job_1"));
  registry.unregister("job_1", second);
  EXPECT_FALSE(registry.is_live("job_1"));

  auto shared = std::make_shared<AbortRegistry>();
  {
    AbortRegistry::Registration live(shared, "job_2");
    EXPECT_TRUE(shared->is_live("job_2"));
  }
  EXPECT_FALSE(shared->is_live("job_2"));
}

TEST(FailureResultTest, EachKindGetsTheKeysItsReadersExpect) {
  struct Case {
    std::string kind;
    Json input;
    std::string expected;
  };
  // A title that is present but empty is kept, while the number 3 falls back to "demo". The null
  // inputs show that a failure result needs no usable input, and " a.pdf " that the path is passed
  // on untrimmed.
  const std::vector<Case> cases = {
      {"research", Json{{"question", "q"}}, R"({"brief":"Research failed: boom","sources":[]})"},
      {"demo", Json::object(), R"({"title":"demo","html":"","tested":true,"notes":"FAILED: boom"})"},
      {"demo", Json{{"title", ""}}, R"({"title":"","html":"","tested":true,"notes":"FAILED: boom"})"},
      {"demo", Json{{"title", 3}}, R"({"title":"demo","html":"","tested":true,"notes":"FAILED: boom"})"},
      {"visual", nullptr, R"({"svg":"","notes":"FAILED: boom"})"},
      {"pdf", Json{{"path", " a.pdf "}, {"question", 1}},
       R"({"path":" a.pdf ","question":"","brief":"PDF failed: boom","pagesRead":[],"pagesConsulted":[]})"},
      {"quiz", nullptr, R"({"error":"quiz failed: boom"})"},
  };
  for (const auto& c : cases) {
    // Comparing the dumped text pins the order of the keys as well as their values.
    EXPECT_EQ(core::dump_compact(failure_result(c.kind, c.input, "boom")).value(), c.expected) << c.kind;
  }
}

TEST(UsageFoldTest, TotalsSumWhatStepsCarryAndSaturate) {
  UsageFold empty;
  EXPECT_EQ(core::dump_compact(empty.to_value()).value(), R"({"totals":{},"steps":[],"stepCount":0})");

  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  UsageFold fold;
  store::CallUsage first;
  // kMax - 1 plus the second step's 5 would wrap to 3; the total has to stop at kMax.
  first.input_tokens = kMax - 1;
  first.output_tokens = 2;
  // Has no total of its own: the 7 may appear only in its step.
  first.cache_write_1h_tokens = 7;
  store::CallUsage second;
  second.input_tokens = 5;
  second.output_tokens = 3;
  second.reasoning_tokens = 4;
  fold.push("anthropic-api:claude-a", first);
  fold.push("openai-compat:gpt-b", second);
  const Json v = fold.to_value();
  EXPECT_EQ(v["model"], "openai-compat:gpt-b");
  EXPECT_EQ(core::dump_compact(v["totals"]).value(),
            R"({"inputTokens":18446744073709551615,"outputTokens":5,"reasoningTokens":4})");
  EXPECT_EQ(v["steps"][0]["cacheWrite1hTokens"], 7);
  EXPECT_EQ(v["stepCount"], 2);
  EXPECT_EQ(core::dump_compact(v["lastStep"]).value(), R"({"inputTokens":5,"outputTokens":3,"reasoningTokens":4})");
  std::vector<std::string> keys;
  for (const auto& [k, value] : v.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "totals", "steps", "stepCount", "lastStep"}));
}

TEST(VerifyTest, TheUnavailableImplementationsSayWhy) {
  // The runner's calls are tasks and need a runtime to drive them; the SVG renderer answers
  // directly.
  rt::Runtime rt(1, 1);
  UnavailableVerifyRunner runner;
  auto report = rt.block_on(runner.run_demo("<html></html>", std::nullopt));
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().text(),
            "the verification runner is unavailable: no hidden-webview runner is wired into this build (the runner "
            "ships with the desktop shell)");
  auto png = rt.block_on(runner.screenshot_svg("<svg/>"));
  ASSERT_FALSE(png);
  EXPECT_EQ(png.error().kind, VerifyError::Kind::Unavailable);
  EXPECT_EQ((VerifyError{VerifyError::Kind::RunFailed, "timed out"}.text()), "the verification run failed: timed out");

  UnavailableSvgRenderer svg;
  EXPECT_EQ(svg.availability(), "no SVG render path exists in this build (native rasterizer and webview fallback both absent)");
  EXPECT_EQ(svg.render("").error(), *svg.availability());
  // The fourth field, here "42", does not count against a clean report; one entry in the second
  // list does.
  EXPECT_TRUE((VerifyReport{{}, {}, {}, "42"}.clean()));
  EXPECT_FALSE((VerifyReport{{}, {"boom"}, {}, std::nullopt}.clean()));
}

class ClosingTest : public JobsFixture {
 protected:
  // Saves a record that is still Running, with an activity of its own so that a test can see
  // whether closing the job changed it.
  store::JobRecord running(std::string id = "job_1") {
    auto r = store::JobRecord::create(id, "research", "chat_1", "call_1", "T0");
    r.activity = "searching";
    EXPECT_TRUE(jobs->save(r));
    return r;
  }
};

TEST_F(ClosingTest, FinishClosesARunningRecordOnceAndQueuesItsMarker) {
  running();
  finish(*deps(), "job_1", "chat_1", JobOutcome{Json{{"brief", "b"}, {"sources", Json::array()}}, false}, std::nullopt);
  auto r = record("job_1").value();
  EXPECT_EQ(r.status, store::JobStatus::Done);
  EXPECT_EQ(r.activity, "finished");
  const auto queued = sink->queued();
  ASSERT_EQ(queued.size(), 1u);
  const auto& [chat, marker] = queued[0];
  EXPECT_EQ(chat, "chat_1");
  EXPECT_EQ(marker.id, "steer-job_1");
  EXPECT_EQ(marker.custom_type, "subagent-steer");
  EXPECT_EQ(marker.timestamp, r.updated_at);

  // Closed already: nothing changes, nothing more is queued.
  finish(*deps(), "job_1", "chat_1", JobOutcome{Json{{"brief", "later"}}, false}, std::nullopt);
  EXPECT_EQ(record("job_1")->result->at("brief"), "b");
  EXPECT_EQ(sink->queued().size(), 1u);
  finish(*deps(), "job_none", "chat_1", JobOutcome{}, std::nullopt);
  EXPECT_EQ(sink->queued().size(), 1u);
}

TEST_F(ClosingTest, FailuresRecordTheRefusalOrTheGeneralError) {
  running("job_1");
  running("job_2");
  Refusal refusal{Refusal::ModelsNotConfigured{{slots::Slot::Cheap}}};
  finish(*deps(), "job_1", "chat_1", JobOutcome{failure_result("research", nullptr, refusal.human()), true}, refusal);
  // The word "aborted" goes only into the result; without a refusal the record's error is the
  // fixed sentence.
  finish(*deps(), "job_2", "chat_1", JobOutcome{failure_result("research", nullptr, "aborted"), true}, std::nullopt);
  auto refused = record("job_1").value();
  EXPECT_EQ(refused.status, store::JobStatus::Error);
  EXPECT_EQ(refused.error_code, "models_not_configured");
  EXPECT_EQ(refused.error, refusal.human());
  EXPECT_EQ(refused.activity, "failed");
  EXPECT_EQ(refused.result->at("brief"), "Research failed: " + refusal.human());
  auto failed = record("job_2").value();
  EXPECT_EQ(failed.error, "the job failed; its result explains what happened");
  EXPECT_EQ(failed.error_code, "job_failed");
}

TEST_F(ClosingTest, AbortActsOnARunningRecordOnly) {
  running("job_1");
  auto token = aborts->register_job("job_1");
  EXPECT_EQ(abort_job(*deps(), "job_1").value(), AbortOutcome::Aborted);
  EXPECT_TRUE(token.is_cancelled());
  auto r = record("job_1").value();
  EXPECT_EQ(r.error_code, "aborted_by_learner");
  // An abort leaves the last activity in place, where `finish` would have replaced it.
  EXPECT_EQ(r.activity, "searching");
  EXPECT_EQ(r.delivery->kind, store::DeliveryKind::Abort);
  ASSERT_EQ(sink->queued().size(), 1u);
  EXPECT_EQ(sink->queued()[0].second.custom_type, "subagent-abort");
  EXPECT_EQ(sink->queued()[0].second.id, "steer-job_1");

  EXPECT_EQ(abort_job(*deps(), "job_1").value(), AbortOutcome::NotRunning);
  EXPECT_EQ(abort_job(*deps(), "job_none").value(), AbortOutcome::NotFound);
  // An id that is a path is answered like any unknown one.
  EXPECT_EQ(abort_job(*deps(), "../x").value(), AbortOutcome::NotFound);
  // A job of an earlier run, with no live task, is still aborted.
  running("job_2");
  EXPECT_EQ(abort_job(*deps(), "job_2").value(), AbortOutcome::Aborted);
  EXPECT_EQ(sink->queued().size(), 2u);
}

// Root passes every permission check, but not the file-size limit: the
// aborted record cannot be written while the running one still reads.
TEST_F(ClosingTest, AnAbortWhoseSaveFailsFiresNothing) {
  running("job_1");
  auto token = aborts->register_job("job_1");
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  // Exceeding RLIMIT_FSIZE raises SIGXFSZ, which ends the process by default; ignored, it lets the
  // write fail with EFBIG, the error the test needs.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit tiny = before;
  // Less than the record's id, kind and chat id alone, which come to 19 characters, so the whole
  // record cannot fit. The hard limit stays as it was, which lets the test raise the soft one
  // again.
  tiny.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
  auto aborted = abort_job(*deps(), "job_1");
  ::setrlimit(RLIMIT_FSIZE, &before);
  // The limit and the handler belong to the whole process, so both are put back before the checks
  // on the outcome, the first of which can leave the test early.
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(aborted);
  EXPECT_TRUE(aborted.error().is<store::StoreError::Io>()) << aborted.error().message();
  EXPECT_FALSE(token.is_cancelled());
  EXPECT_TRUE(sink->queued().empty());
  EXPECT_EQ(record("job_1")->status, store::JobStatus::Running);
}

// A job's progress writes racing the learner's abort: the abort always
// stands, and the job's late completion never follows it.
TEST_F(ClosingTest, AbortConcurrentWithActivityWritesAlwaysWins) {
  for (int round = 0; round < 5; ++round) {
    const std::string id = "job_" + std::to_string(round);
    running(id);
    // Kept to the end of the round, so that the entry is live when the abort looks for the token.
    auto live = std::make_shared<AbortRegistry::Registration>(aborts, id);
    auto ctx = std::make_shared<JobCtx>(id, "chat_1", deps(), live->token());
    // Counts calls, not saves: after the abort the writer goes on and its writes are dropped.
    std::atomic<int> written{0};
    std::thread writer([&] {
      // The main thread waits for 20, 40, 60, 80 and then 100 of these 200 writes, so the abort is
      // aimed at a different depth each round and the wait always ends.
      for (int i = 0; i < 200; ++i) {
        ctx->write_activity("step " + std::to_string(i));
        ++written;
      }
    });
    while (written < 20 * (round + 1)) std::this_thread::yield();
    EXPECT_EQ(abort_job(*deps(), id).value(), AbortOutcome::Aborted);
    // Joined first, so that no write is still under way when `finish` runs and the record is read.
    writer.join();
    // The job's own end, as run_job would close it without the token check.
    finish(*deps(), id, "chat_1", JobOutcome{Json{{"brief", "done"}}, false}, std::nullopt);
    auto r = record(id).value();
    EXPECT_EQ(r.status, store::JobStatus::Error) << id;
    EXPECT_EQ(r.error_code, "aborted_by_learner") << id;
    EXPECT_TRUE(live->token().is_cancelled());
  }
  // The sink gathers the markers of all five rounds; each comparison adds 0 or 1, and a single
  // result marker would mean that a completion got past an abort.
  std::size_t aborts_queued = 0, results_queued = 0;
  for (const auto& [chat, marker] : sink->queued()) {
    aborts_queued += marker.custom_type == "subagent-abort";
    results_queued += marker.custom_type == "subagent-steer";
  }
  EXPECT_EQ(aborts_queued, 5u);
  EXPECT_EQ(results_queued, 0u);
}

}  // namespace
}  // namespace veltrani::agents::subagents
