/*
 * Exercises whole chat runs against scripted engines and a real pipeline fixture, then checks
 * three places: the returned stats, the announced events and the session file. The fixture sets a
 * budget of 500 tokens, so message sizes in bytes decide how many batches a run gets. Engine turns
 * are queued before a run in the order the batches will use them. The remaining tests cover the
 * transcript text and the usage append on their own.
 */
#include "agents/extraction/chat_runs.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "agents/extraction/testing/test_support.h"
#include "core/timefmt.h"
#include "store/session/message.h"
#include "store/session/record.h"

namespace veltrani::agents::extraction {
namespace {

using core::Json;
using testing::reply;
using testing::submit;

// Its single proposition cites m1, the id save_session gives the first message.
const Json kOne = Json{{"propositions", Json::array({Json{{"id", "p1"}, {"name", "Osmosis"}, {"statement", "Water moves."}, {"messageId", "m1"}}})},
                       {"chains", Json::array()}};
const Json kNothing = Json{{"propositions", Json::array()}, {"chains", Json::array()}};
const Json kNoLinks = Json{{"links", Json::array()}};

// An assistant message whose prose is `bytes` letters: bytes / 4 tokens.
store::StoredMessage prose(std::string id, std::size_t bytes) {
  Json m{{"role", "assistant"},
         {"id", std::move(id)},
         {"content", Json::array({Json{{"type", "text"}, {"text", std::string(bytes, 'a')}}})}};
  return store::StoredMessage::from_json(std::move(m));
}

// A turn whose only event is a server error; the text is what should surface in the recorded
// failure.
fakes::ScriptedTurn engine_failure(std::string text) {
  return fakes::ScriptedTurn{{engine::event::Failed{{}, std::move(text), engine::FailureKind::ServerError}}};
}

// Waits for the run's end, then reads how many run usages the file holds
// at that moment.
rt::Task<void> watch_finish(rt::BroadcastReceiver<PipelineEvent> rx, std::shared_ptr<store::ChatStore> chats,
                            std::shared_ptr<std::promise<std::pair<std::string, std::size_t>>> seen) {
  for (;;) {
    auto event = co_await rx.recv();
    // If the channel ends without a RunFinished, the loop leaves and the promise is still set, so
    // the waiting test gets an empty outcome instead of hanging.
    if (!event) break;
    const auto* finished = std::get_if<RunFinished>(&*event);
    if (!finished) continue;
    // Read straight after the event with no waiting or retry, otherwise a usage saved too late
    // would go unnoticed.
    auto loaded = chats->load(finished->source);
    std::size_t usages = loaded && loaded->loaded() ? loaded->loaded()->extractions.size() : 0;
    seen->set_value({finished->outcome, usages});
    co_return;
  }
  seen->set_value({"", 0});
}

// Shared setup for runs on a session called chat_1, whose prose is built from byte counts.
class ChatRunTest : public testing::PipelineFixture {
 protected:
  ChatRunTest() {
    auto s = testing::stage_settings();
    // At 4 bytes to a token, a message of 2000 letters fills one batch exactly.
    s.extraction_chunk_tokens = 500;
    settings->set(s);
  }

  // Saves a new chat_1 record in place of the one before, with messages m1, m2 and so on. It
  // returns void because ASSERT_TRUE can only be used in such functions.
  void save_session(std::vector<std::size_t> unit_bytes, std::optional<std::string> kind = std::nullopt) {
    auto record = store::SessionRecord::create("chat_1", "Cells", core::timefmt::now_iso());
    record.kind = std::move(kind);
    for (std::size_t i = 0; i < unit_bytes.size(); ++i) record.messages.push_back(prose("m" + std::to_string(i + 1), unit_bytes[i]));
    ASSERT_TRUE(chats->save(record));
  }

  // Returns a copy of the saved record. EXPECT is used since ASSERT cannot appear in a function
  // that returns a value.
  store::SessionRecord stored() {
    auto loaded = chats->load("chat_1");
    EXPECT_TRUE(loaded && loaded->loaded());
    return *loaded->loaded();
  }

  // The first event after everything sent so far, marked by a sentinel.
  std::optional<PipelineEvent> next_event(rt::BroadcastReceiver<PipelineEvent>& rx) {
    // Guarantees there is something to receive, so block_on returns even when the run sent
    // nothing.
    pipeline->emit(GraphChanged{987654});
    auto e = runtime.block_on(rx.recv());
    if (!e) return std::nullopt;
    if (const auto* g = std::get_if<GraphChanged>(&*e); g && g->revision == 987654) return std::nullopt;
    return *e;
  }
};

// Two messages of 500 tokens make two batches. The first passes both stages; the second fails in
// the extractor, which is why only one auditor turn is queued.
TEST_F(ChatRunTest, SecondOfTwoBatchesFailing) {
  save_session({2000, 2000});
  extractor->enqueue(submit(kOne));
  auditor->enqueue(submit(kNoLinks));
  extractor->enqueue(engine_failure("overloaded"));
  auto seen = std::make_shared<std::promise<std::pair<std::string, std::size_t>>>();
  auto finished = seen->get_future();
  // The subscription is made here, before the run starts, so the end event cannot be missed.
  runtime.spawn(watch_finish(pipeline->subscribe(), chats, seen));

  auto stats = runtime.block_on(run_chat_extraction(pipeline, "chat_1"));
  ASSERT_TRUE(stats) << stats.error().message();
  // One node comes from the proposition in kOne; links stay at 0 because the auditor returned
  // none.
  EXPECT_EQ(*stats, (RunStats{.parts = 2, .parts_ok = 1, .parts_failed = 1, .nodes_appended = 1}));
  // Waits for the watcher, which may still be reading the file when the run returns.
  auto [outcome, usages_at_finish] = finished.get();
  EXPECT_EQ(outcome, "failed");
  EXPECT_EQ(usages_at_finish, 1u) << "the usage is saved before the end is announced";

  auto record = stored();
  ASSERT_EQ(record.extractions.size(), 1u);
  const auto& usage = record.extractions[0];
  ASSERT_TRUE(usage.stats);
  // Compares the exact text, so key names and their order are pinned along with the numbers.
  EXPECT_EQ(core::dump_compact(*usage.stats).value(),
            R"({"nodesAppended":1,"linksAppended":0,"chainsAppended":0,"chainsDropped":0})");
  ASSERT_TRUE(usage.stages && usage.stages->extractor && usage.stages->auditor);
  EXPECT_GE(usage.stages->extractor->steps.size(), 1u);
  // The auditor ran for the first batch only, and both batches write to one trace.
  EXPECT_EQ(usage.stages->auditor->steps.size(), 1u);
  EXPECT_NE(usage.started_at.find('#'), std::string::npos);

  auto failure = pipeline->last_failure("chat_1");
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->message, "1 of 2 extraction part(s) failed: overloaded");
  EXPECT_EQ(failure->code, std::nullopt);
  EXPECT_TRUE(pipeline->statuses().empty());
}

// Each case plans two batches and starts with a failure on record, which shows whether the run
// clears or replaces it.
TEST_F(ChatRunTest, OutcomesOfWholeRuns) {
  struct Case {
    std::string name;
    std::size_t bytes;  // new prose each case: the first case seals its own
    std::vector<fakes::ScriptedTurn> extractor_turns;
    std::string outcome;
    bool has_stats;
    std::optional<std::string> failure_after;
  };
  // No auditor turn is queued: the first case extracts no propositions and the second fails
  // earlier. The 2004 bytes give 501 tokens a message, which still makes two parts, and the
  // message names the first error, not the last.
  const Case cases[] = {
      {"all complete clears the earlier failure", 2000, {submit(kNothing), submit(kNothing)}, "done", true, std::nullopt},
      {"all fail", 2004, {engine_failure("first"), engine_failure("second")}, "failed", false,
       "2 of 2 extraction part(s) failed: first"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    save_session({c.bytes, c.bytes});
    auto record = stored();
    // Empties the usage list so that the count of 1 below belongs to this case alone.
    record.extractions.clear();
    ASSERT_TRUE(chats->save(record));
    pipeline->record_failure("chat_1", "earlier", std::nullopt);
    for (const auto& t : c.extractor_turns) extractor->enqueue(t);
    auto rx = pipeline->subscribe();
    auto stats = runtime.block_on(run_chat_extraction(pipeline, "chat_1"));
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->parts, 2u);
    std::optional<std::string> outcome;
    // Reads until the sentinel, passing over other events and keeping the outcome of the last
    // RunFinished.
    while (auto e = next_event(rx)) {
      if (const auto* f = std::get_if<RunFinished>(&*e)) outcome = f->outcome;
    }
    EXPECT_EQ(outcome, c.outcome);
    auto after = stored();
    ASSERT_EQ(after.extractions.size(), 1u);
    EXPECT_EQ(after.extractions[0].stats.has_value(), c.has_stats);
    auto failure = pipeline->last_failure("chat_1");
    EXPECT_EQ(failure ? std::optional(failure->message) : std::nullopt, c.failure_after);
  }
}

// Cancels a run whose only batch is still waiting for a permit. It must end as aborted, reach no
// engine, and still leave a usage entry.
TEST_F(ChatRunTest, AbortedWhileQueued) {
  save_session({2000});
  pipeline->record_failure("chat_1", "earlier", std::nullopt);
  // Takes every extraction permit and keeps them to the end of the test, so the batch cannot get
  // past the queue.
  std::vector<rt::Semaphore::Permit> held;
  while (auto p = pipeline->extract_permits()->try_acquire()) held.push_back(std::move(*p));
  auto rx = pipeline->subscribe();
  // Needs its own thread because block_on occupies this one. It waits for a status row first,
  // since before registration there is no run to abort.
  std::thread aborter([&] {
    testing::eventually([&] { return !pipeline->statuses().empty(); });
    EXPECT_TRUE(pipeline->abort_source("chat_1"));
  });
  auto stats = runtime.block_on(run_chat_extraction(pipeline, "chat_1"));
  // Joined before the first ASSERT: an early return with a joinable std::thread would end the
  // whole process.
  aborter.join();
  ASSERT_TRUE(stats);
  // The part is planned but counted neither as good nor as failed.
  EXPECT_EQ(*stats, (RunStats{.parts = 1}));
  std::optional<std::string> outcome;
  while (auto e = next_event(rx)) {
    if (const auto* f = std::get_if<RunFinished>(&*e)) outcome = f->outcome;
  }
  EXPECT_EQ(outcome, "aborted");
  EXPECT_TRUE(extractor->requests().empty());
  auto record = stored();
  ASSERT_EQ(record.extractions.size(), 1u);
  // No batch succeeded, so stats are absent, while the extractor stage is listed with no steps.
  EXPECT_FALSE(record.extractions[0].stats);
  ASSERT_TRUE(record.extractions[0].stages && record.extractions[0].stages->extractor);
  EXPECT_TRUE(record.extractions[0].stages->extractor->steps.empty());
  // An abort with no good part does not touch the failure recorded before it.
  EXPECT_EQ(pipeline->last_failure("chat_1")->message, "earlier");
}

// Walks through the early exits in the order the run meets them: refused engines, missing session,
// nothing uncovered, and a registration turned down.
TEST_F(ChatRunTest, RunsThatNeverRegister) {
  // Refused: no model for either stage.
  save_session({2000});
  settings->set(store::ResolvedSettings{});
  auto rx = pipeline->subscribe();
  auto refused = runtime.block_on(run_chat_extraction(pipeline, "chat_1"));
  ASSERT_FALSE(refused);
  ASSERT_TRUE(std::holds_alternative<ExtractError::Refused>(refused.error().kind));
  auto failure = pipeline->last_failure("chat_1");
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->code, "models_not_configured");
  auto e = next_event(rx);
  ASSERT_TRUE(e);
  EXPECT_EQ(std::get<RunFinished>(*e), (RunFinished{"chat_1", "refused"}));

  // A missing session: nothing recorded or announced.
  settings->set(testing::stage_settings());
  // The stage settings are back, so admission passes and the error comes from loading the session.
  auto missing = runtime.block_on(run_chat_extraction(pipeline, "chat_gone"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "chat not found");
  EXPECT_FALSE(pipeline->last_failure("chat_gone"));
  EXPECT_FALSE(next_event(rx));

  // Nothing uncovered: zero stats, nothing announced.
  ASSERT_TRUE(chats->save(store::SessionRecord::create("chat_2", "Empty", core::timefmt::now_iso())));
  auto empty = runtime.block_on(run_chat_extraction(pipeline, "chat_2"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, RunStats{});
  EXPECT_FALSE(next_event(rx));

  // A run already in flight: zero stats, its rows untouched.
  RunStatus status;
  status.source = "chat_1";
  status.started_at = "x";
  // Registers a row by hand to stand for a running job. The refused run above covered nothing, so
  // chat_1 still has prose and the next call gets as far as register_run.
  ASSERT_TRUE(pipeline->register_run("chat_1", {std::make_shared<RunRow>(status, rt::CancellationToken{})}));
  auto second = runtime.block_on(run_chat_extraction(pipeline, "chat_1"));
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, RunStats{});
  ASSERT_EQ(pipeline->statuses().size(), 1u);
  // The stamp "x" shows that the row is still the one registered by hand.
  EXPECT_EQ(pipeline->statuses()[0].started_at, "x");
  EXPECT_TRUE(extractor->requests().empty());
}

// Checks each condition that keeps the automatic start from running, and the exact token count at
// which it does run.
TEST_F(ChatRunTest, AutomaticStartGates) {
  struct Case {
    std::string name;
    std::vector<std::size_t> units;
    std::optional<std::string> kind;
    bool graph_enabled;
    bool runs;
  };
  // 250 + 249 = 499 tokens stay below the budget of 500, while 250 + 250 reach it. The last two
  // cases have 1000 tokens, so only the switch or the session kind can hold them back.
  const Case cases[] = {
      {"below the budget", {1000, 996}, std::nullopt, true, false},  // 250 + 249 tokens
      {"exactly the budget", {1000, 1000}, std::nullopt, true, true},
      {"map switched off", {4000}, std::nullopt, false, false},
      {"practice session", {4000}, "practice", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    save_session(c.units, c.kind);
    auto s = testing::stage_settings();
    s.extraction_chunk_tokens = 500;
    s.graph_enabled = c.graph_enabled;
    settings->set(s);
    // The fake's request list grows over the cases, so the difference is what counts.
    const std::size_t before = extractor->requests().size();
    if (c.runs) extractor->enqueue(submit(kNothing));
    auto result = runtime.block_on(maybe_run_chat_extraction(pipeline, "chat_1"));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->has_value(), c.runs);
    EXPECT_EQ(extractor->requests().size() - before, c.runs ? 1u : 0u);
  }
  // The last case left the map switched on, so this call gets past that gate and fails on the
  // load.
  auto missing = runtime.block_on(maybe_run_chat_extraction(pipeline, "chat_gone"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "chat not found");
}

// The empty line inside m1 is part of the unit and must survive, next to the blank line that parts
// the units.
TEST(ChatRunView, TeacherHeadersAndOneBlankLineBetweenUnits) {
  store::coverage::Batch batch;
  batch.units.push_back(store::ExtractableUnit{"m1", {"First line.", "", "Second line."}, "", 0});
  batch.units.push_back(store::ExtractableUnit{"m7", {"Only line."}, "", 0});
  EXPECT_EQ(session_view(batch), "TEACHER [m1]\nFirst line.\n\nSecond line.\n\nTEACHER [m7]\nOnly line.");
  EXPECT_EQ(session_view(store::coverage::Batch{}), "");
}

TEST_F(ChatRunTest, UsageAppendKeepsOneEntryPerStartStamp) {
  save_session({10});
  const auto trace = StageTrace::create();
  // The start lies 60 seconds ahead, so the duration has to be clamped to 0.
  pipeline->append_chat_run_usage("chat_1", "2026-01-01T00:00:00.000Z#4", core::timefmt::now_unix_millis() + 60000,
                                  std::nullopt, trace);
  // Same stamp with a start of 0: were it stored, it would add an entry with a huge duration. The
  // single entry with 0 ms below shows that the first one stayed.
  pipeline->append_chat_run_usage("chat_1", "2026-01-01T00:00:00.000Z#4", 0, std::nullopt, trace);
  // An append for an unknown session must not create its file.
  pipeline->append_chat_run_usage("chat_gone", "2026-01-01T00:00:00.000Z#5", 0, std::nullopt, trace);
  auto record = stored();
  ASSERT_EQ(record.extractions.size(), 1u);
  EXPECT_EQ(record.extractions[0].duration_ms, 0u) << "a clock that went back reads 0";
  EXPECT_FALSE(chats->exists("chat_gone"));
}

}  // namespace
}  // namespace veltrani::agents::extraction
