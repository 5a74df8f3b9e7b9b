/*
 * Checks the pipeline's state keeping: claiming, closing and aborting sources, the order and JSON
 * views of the rows, failures, events, start stamps and the admission of both engines. Most tests
 * drive the fixture's pipeline directly with hand-made rows, so no batch is run and each call's
 * effect can be read back at once. Two tests call it from four threads and then check totals that
 * would be off if a claim or a counter step were not atomic. Several expected values are whole
 * JSON texts or exact counter values, so a changed key order or an extra draw from the counter
 * shows up here.
 */
#include "agents/extraction/pipeline.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <set>
#include <thread>

#include "agents/extraction/testing/test_support.h"

namespace veltrani::agents::extraction {
namespace {

using testing::PipelineFixture;

class PipelineStateTest : public PipelineFixture {};

// Follows one source through claim, refused second claim, abort and release.
TEST_F(PipelineStateTest, OneRunPerSourceAndAbortCancelsEveryPartOfIt) {
  rt::CancellationToken run;
  auto first = row("chat_a", 1, 2, run);
  // Both parts are built with the same token, as the rows of one run are.
  auto second = row("chat_a", 2, 2, run);
  EXPECT_TRUE(pipeline->register_run("chat_a", {first, second}));
  EXPECT_FALSE(pipeline->register_run("chat_a", {row("chat_a")})) << "a second run of an in-flight source";
  // Two rows mean that the refused call neither replaced the claim nor added its own row to it.
  EXPECT_EQ(pipeline->statuses().size(), 2u) << "the first run's rows stay untouched";

  EXPECT_FALSE(pipeline->abort_source("chat_unknown"));
  EXPECT_TRUE(pipeline->abort_source("chat_a"));
  EXPECT_TRUE(first->cancel.is_cancelled());
  EXPECT_TRUE(second->cancel.is_cancelled());

  // The abort alone leaves the rows registered; this call is what empties the list and frees the
  // source.
  pipeline->deregister("chat_a", "aborted");
  EXPECT_TRUE(pipeline->statuses().empty());
  EXPECT_FALSE(pipeline->abort_source("chat_a"));
  EXPECT_TRUE(pipeline->register_run("chat_a", {row("chat_a")})) << "free again after deregister";
  // Registering no rows succeeds and leaves an empty entry behind. The next claim has to treat
  // that entry as free.
  EXPECT_TRUE(pipeline->register_run("chat_empty", {}));
  EXPECT_TRUE(pipeline->register_run("chat_empty", {row("chat_empty")})) << "an empty entry does not hold the source";
}

// A deletion closes its session: the run in flight is cancelled, none
// registers until the last close is undone, and other sources go on.
TEST_F(PipelineStateTest, AClosedSourceRegistersNoRunUntilReopened) {
  auto running = row("chat_a");
  ASSERT_TRUE(pipeline->register_run("chat_a", {running}));
  EXPECT_TRUE(pipeline->close_source("chat_a"));
  EXPECT_TRUE(running->cancel.is_cancelled());
  // Releases the run first, so that the refusal below can come from the close alone and not from a
  // run in flight.
  pipeline->deregister("chat_a", "aborted");
  EXPECT_FALSE(pipeline->register_run("chat_a", {row("chat_a")})) << "a run started behind the close";
  EXPECT_TRUE(pipeline->register_run("chat_b", {row("chat_b")}));

  // False speaks of the run, not of the close: the source is now closed twice and needs two
  // reopens, 2 to 1 to 0.
  EXPECT_FALSE(pipeline->close_source("chat_a")) << "no run in flight";
  pipeline->reopen_source("chat_a");
  EXPECT_FALSE(pipeline->register_run("chat_a", {row("chat_a")})) << "still closed by the first close";
  pipeline->reopen_source("chat_a");
  EXPECT_TRUE(pipeline->register_run("chat_a", {row("chat_a")}));
  // Reopening a source that was never closed must do nothing.
  pipeline->reopen_source("chat_unknown");
}

TEST_F(PipelineStateTest, StatusesListEarlierRunsFirstAndEachRunInPartOrder) {
  EXPECT_TRUE(pipeline->statuses().empty());
  // Rows of one run share their stamp; the later run registers first.
  auto early = row("chat_early", 1, 2);
  // Takes over the first row's status and token, so the two rows differ just in the part set
  // below.
  auto early2 = std::make_shared<RunRow>(early->status, early->cancel);
  early2->status.part = 2;
  auto late = row("chat_late", 1, 1);
  // Stamps compare as plain text, so the years 2029 and 2030 decide the order before the suffixes
  // #7 and #0 are reached.
  late->status.started_at = "2030-01-01T00:00:00.000Z#0";
  early->status.started_at = early2->status.started_at = "2029-01-01T00:00:00.000Z#7";
  ASSERT_TRUE(pipeline->register_run("chat_late", {late}));
  ASSERT_TRUE(pipeline->register_run("chat_early", {early, early2}));
  std::vector<std::pair<std::string, std::uint32_t>> order;
  for (const auto& s : pipeline->statuses()) order.emplace_back(s.source, s.part);
  EXPECT_EQ(order, (std::vector<std::pair<std::string, std::uint32_t>>{
                       {"chat_early", 1}, {"chat_early", 2}, {"chat_late", 1}}));
}

// One row has a single part and no usage, the other is part 2 of 3 with usage, which covers both
// forms of the title and of the usage value.
TEST_F(PipelineStateTest, TheTwoViewsOfARow) {
  // The values follow the declaration order of RunStatus: source, title, start stamp, usage, kind,
  // part, total, phase. A field inserted among them shifts the rest. The kind appears in neither
  // view.
  RunStatus one{"chat_a", "Cells", "2026-02-01T10:00:00.000Z#3", nullptr, "chat", 1, 1, RunPhase::Waiting};
  RunStatus part{"src_0123456789abcdef", "notes.md", "2026-02-01T10:00:00.000Z#4", core::Json{{"extractor", 1}},
                 "notes", 2, 3, RunPhase::Merging};
  struct Case {
    const RunStatus* status;
    std::string map;
    std::string activity;
  } cases[] = {
      {&one,
       R"({"id":"chat_a#1","chatId":"chat_a","title":"Cells","phase":"waiting","startedAt":"2026-02-01T10:00:00.000Z#3","usage":null})",
       R"({"id":"chat_a#1","chatId":"chat_a","part":1,"title":"Cells","phase":"waiting","startedAt":"2026-02-01T10:00:00.000Z#3"})"},
      {&part,
       R"({"id":"src_0123456789abcdef#2","chatId":"src_0123456789abcdef","title":"notes.md 2/3","phase":"merging","startedAt":"2026-02-01T10:00:00.000Z#4","usage":{"extractor":1}})",
       R"({"id":"src_0123456789abcdef#2","chatId":"src_0123456789abcdef","part":2,"title":"notes.md 2/3","phase":"merging","startedAt":"2026-02-01T10:00:00.000Z#4"})"},
  };
  for (const auto& c : cases) {
    // Compares the dumped text, so the order of the keys is checked along with their values.
    EXPECT_EQ(core::dump_compact(map_view(*c.status)).value(), c.map);
    EXPECT_EQ(core::dump_compact(activity_view(*c.status)).value(), c.activity);
  }
}

// A suite name of its own lets a gtest filter pick out the threaded tests, for example to repeat
// them.
class PipelineConcurrencyTest : public PipelineFixture {};

TEST_F(PipelineConcurrencyTest, StartStampsAreUniqueWithinOneMillisecond) {
  std::set<std::string> stamps;
  std::vector<std::thread> threads;
  std::mutex mu;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        // Drawn outside the lock, so the four threads really compete for the counter; the mutex
        // guards just the set.
        std::string s = pipeline->next_started_at();
        std::lock_guard lock(mu);
        stamps.insert(std::move(s));
      }
    });
  }
  for (auto& t : threads) t.join();
  // Four threads with 200 stamps each make 800, and a duplicate would leave the set smaller.
  EXPECT_EQ(stamps.size(), 800u);
  const std::string a = pipeline->next_started_at();
  const std::string b = pipeline->next_started_at();
  EXPECT_EQ(a.size(), std::string("2026-01-01T00:00:00.000Z").size() + 4);  // "#800"
  // The threads used up 0 to 799, so the next values are 800 and 801. This holds as long as
  // nothing else draws from this pipeline's counter first.
  EXPECT_EQ(a.substr(a.find('#')), "#800");
  EXPECT_EQ(b.substr(b.find('#')), "#801");
}

// Runs registered, listed, moved through their phases, aborted and
// released from several threads at once: each source is claimed by one run
// at a time, and every abort reaches the rows of the run it found.
TEST_F(PipelineConcurrencyTest, RunsComeAndGoFromManyThreads) {
  // Held but never read, so events are sent with a listener that does not keep up; sending must
  // not wait for it.
  auto rx = pipeline->subscribe();
  // Counts the current holders of each of the three sources. It is kept apart from the pipeline,
  // so it can witness two claims overlapping.
  std::array<std::atomic<int>, 3> holders{};
  std::atomic<int> overlapping{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        const std::string source = "chat_" + std::to_string(i % 3);
        // A fresh token for each attempt, since one cancelled in an earlier round would make the
        // abort check below pass for nothing.
        rt::CancellationToken token;
        auto r = row(source, 1, 2, token);
        auto r2 = std::make_shared<RunRow>(r->status, token);
        r2->status.part = 2;
        if (pipeline->register_run(source, {r, r2})) {
          // The increment and the test are one atomic step: a result of 2 means that another
          // thread still held the source.
          if (++holders[i % 3] > 1) ++overlapping;
          pipeline->set_phase(*r, RunPhase::Extracting);
          pipeline->update_row_usage(*r2, StageTrace{});
          (void)pipeline->statuses();
          // This thread still holds the claim, so the abort finds its own run, and the second part
          // must be cancelled too. The odd threads skip this and release their runs without
          // aborting them here.
          if (t % 2 == 0 && pipeline->abort_source(source)) {
            EXPECT_TRUE(r2->cancel.is_cancelled());
          }
          pipeline->record_failure(source, "x", std::nullopt);
          // Must come before deregister. Once the source is free another thread may claim it and
          // count itself at once, and a late decrement would look like an overlap.
          --holders[i % 3];
          pipeline->deregister(source, "done");
        } else {
          (void)pipeline->abort_source(source);
          (void)pipeline->last_failure(source);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(overlapping.load(), 0);
  // Each successful claim was released by its own thread, so nothing may be left after the joins.
  EXPECT_TRUE(pipeline->statuses().empty());
}

TEST_F(PipelineStateTest, FailuresKeepOnlyTheLatestPerSource) {
  EXPECT_FALSE(pipeline->last_failure("chat_a"));
  pipeline->record_failure("chat_a", "first", std::string("models_not_configured"));
  pipeline->record_failure("chat_a", "second", std::nullopt);
  auto failure = pipeline->last_failure("chat_a");
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->message, "second");
  // The first failure had a code; its absence here shows that the record was replaced as a whole,
  // not merged.
  EXPECT_FALSE(failure->code);
  // The time of a failure is a bare timestamp, without the "#n" suffix that start stamps carry.
  EXPECT_EQ(failure->at.size(), std::string("2026-01-01T00:00:00.000Z").size());
  pipeline->clear_failure("chat_a");
  EXPECT_FALSE(pipeline->last_failure("chat_a"));
  // Clearing a source without a failure must do nothing.
  pipeline->clear_failure("chat_never");
}

TEST_F(PipelineStateTest, EventsReachOnlyThoseSubscribedAndALagIsReported) {
  // This event and the next are sent before anyone subscribes. The first receive below would
  // return one of them if they were kept for later subscribers.
  pipeline->emit(GraphChanged{1});
  pipeline->deregister("chat_never", "done");
  auto rx = pipeline->subscribe();
  auto r = row("chat_a", 1, 1);
  // The row was never registered: set_phase works on the row it is given, and deregister announces
  // the end of an unknown source as well.
  pipeline->set_phase(*r, RunPhase::Extracting);
  pipeline->deregister("chat_a", "failed");
  auto first = runtime.block_on(rx.recv());
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, PipelineEvent(PhaseChanged{"chat_a", 1, RunPhase::Extracting}));
  EXPECT_EQ(r->status.phase, RunPhase::Extracting);
  auto second = runtime.block_on(rx.recv());
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, PipelineEvent(RunFinished{"chat_a", "failed"}));

  // The two earlier events have been read, so the receiver starts level. Of these 261 events,
  // numbered 0 to 260, it can keep 256, and the oldest five, 0 to 4, are lost.
  for (std::uint64_t i = 0; i < ExtractionPipeline::kEventCapacity + 5; ++i) pipeline->emit(GraphChanged{i});
  // The loss comes back once, as an error with its count; the next receive goes on with the oldest
  // event kept, number 5.
  auto lagged = runtime.block_on(rx.recv());
  ASSERT_FALSE(lagged);
  EXPECT_EQ(lagged.error().kind, rt::RecvError::Lagged);
  EXPECT_EQ(lagged.error().missed, 5u);
  auto next = runtime.block_on(rx.recv());
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, PipelineEvent(GraphChanged{5}));
}

TEST_F(PipelineStateTest, RowUsageIsTheTraceAsReported) {
  auto r = row("chat_a");
  StageTrace trace;
  store::CallUsage step;
  // The one token count set here is the one that appears in the expected step, so counts left
  // unset are omitted from the JSON.
  step.input_tokens = 7;
  trace.extractor.steps.push_back(step);
  trace.extractor.model = "scripted:extract-model";
  pipeline->update_row_usage(*r, trace);
  // The auditor did nothing, yet its stage is present with an empty step list and no model key.
  // Empty extra data leaves no trace in either stage.
  EXPECT_EQ(core::dump_compact(r->status.usage).value(),
            R"({"extractor":{"model":"scripted:extract-model","steps":[{"inputTokens":7}]},"auditor":{"steps":[]}})");
}

// The first three cases end in the pass that collects missing slots; the keyless one gets through
// it and is refused when the engines are admitted.
TEST_F(PipelineStateTest, AdmitStagesNamesTheMissingSlotsOfBothRolesOnce) {
  struct Case {
    std::string name;
    store::ResolvedSettings settings;
    std::string code;
    std::string envelope_part;
  };
  // With the fallback off both roles lack the cheap slot, and the refusal must still name it once.
  store::ResolvedSettings none;
  none.student_fallback = false;
  store::ResolvedSettings fallback_none;  // the fallback leads both roles to the strong slot
  store::ResolvedSettings only_extractor = testing::stage_settings();
  only_extractor.agent_models.erase("auditor");
  only_extractor.student_fallback = false;
  store::ResolvedSettings keyless = testing::stage_settings("keyless");
  const Case cases[] = {
      {"neither role", none, "models_not_configured", R"("missing":["cheap"])"},
      {"neither role, fallback on", fallback_none, "models_not_configured", R"("missing":["strong"])"},
      {"auditor missing", only_extractor, "models_not_configured", R"("missing":["cheap"])"},
      {"no key", keyless, "provider_key_missing", R"("provider":"keyless")"},
  };
  for (const auto& c : cases) {
    // admit_stages reads the settings anew on each call, so the same pipeline can serve all the
    // cases.
    settings->set(c.settings);
    auto admitted = pipeline->admit_stages();
    ASSERT_FALSE(admitted) << c.name;
    EXPECT_EQ(admitted.error().code(), c.code) << c.name;
    // Looks for a fragment of the envelope, so its other fields can change without touching this
    // test. The closing bracket in the fragment rules out a second slot after the first.
    EXPECT_NE(core::dump_compact(admitted.error().envelope()).value().find(c.envelope_part), std::string::npos)
        << c.name << ": " << core::dump_compact(admitted.error().envelope()).value();
  }
  settings->set(testing::stage_settings());
  auto admitted = pipeline->admit_stages();
  ASSERT_TRUE(admitted);
  EXPECT_EQ(admitted->extractor, extractor);
  EXPECT_EQ(admitted->auditor, auditor);
}

TEST(ExtractErrorTest, DisplayTexts) {
  EXPECT_EQ(ExtractError{ExtractError::AlreadyRunning{}}.message(), "this source already has an extraction run in flight");
  EXPECT_EQ(ExtractError{ExtractError::ChatNotFound{}}.message(), "chat not found");
  EXPECT_EQ(ExtractError{ExtractError::Store{"I/O error at x: y"}}.message(), "I/O error at x: y");
  Refusal refusal{Refusal::ModelsNotConfigured{{slots::Slot::Cheap}}};
  // The refusal's own text is passed through unchanged, so the test compares with human() instead
  // of fixing the wording here.
  EXPECT_EQ(ExtractError{ExtractError::Refused{refusal}}.message(), refusal.human());
}

}  // namespace
}  // namespace veltrani::agents::extraction
