/*
 * Runs whole batches through run_batch with scripted engines and a real graph store, then checks
 * what the stages were shown, what the map holds, which events went out and whether the permits
 * came back. The fixture supplies the engines, the store and the pipeline; a test queues replies,
 * runs the batch to its end and inspects the recorded requests. Replies are used in the order
 * queued, so a script has to match the turns the batch takes. The last tests add concurrent
 * batches and an HTTP engine against a local fake server.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "agents/extraction/auditor.h"
#include "agents/extraction/extractor.h"
#include "agents/extraction/pipeline.h"
#include "agents/extraction/testing/test_support.h"
#include "core/timefmt.h"
#include "fakes/provider_streams.h"
#include "fakes/scripted_server.h"
#include "providers/openai/openai.h"
#include "store/session/record.h"

namespace veltrani::agents::extraction {
namespace {

using core::Json;
using testing::call;
using testing::last_texts;
using testing::reply;
using testing::submit;

Json parse(std::string_view text) {
  auto j = core::parse_json(text);
  EXPECT_TRUE(j) << text;
  return j ? *j : Json();
}

// The smallest valid submit: both fields are required, even when empty.
const Json kNothing = Json{{"propositions", Json::array()}, {"chains", Json::array()}};

store::CoverageRow coverage_row(std::string chat, char digit, std::uint64_t tokens) {
  return store::CoverageRow{std::move(chat), std::string(64, digit), tokens, "2026-01-01T00:00:00.000Z"};
}

std::vector<std::string> tool_names(const engine::TurnRequest& request) {
  std::vector<std::string> out;
  for (const auto& t : request.tools) out.push_back(t.name);
  return out;
}

// Reads the opening message, where the digest and batch text or the auditor's view stand. A part
// that is not text makes std::get throw, which fails the test.
std::string first_text(const engine::TurnRequest& request) {
  const auto& part = request.messages.front().content.front();
  return std::get<engine::TextPart>(part).text;
}

class BatchTest : public testing::PipelineFixture {
 protected:
  // Runs one batch for chat_1 and blocks until it ends. The row and the batch get the same token.
  // `last_row` keeps the row for checks after the run, and `trace` belongs to the fixture, so a
  // second run in one test adds to it.
  std::expected<BatchCounts, std::string> run(std::string text, PassageIds passages = std::nullopt,
                                              std::vector<store::CoverageRow> coverage = {},
                                              std::function<bool()> present = nullptr,
                                              rt::CancellationToken cancel = {},
                                              std::optional<std::string> subject = std::nullopt) {
    auto r = row("chat_1", 1, 1, cancel);
    last_row = r;
    return runtime.block_on(ExtractionPipeline::run_batch(pipeline, std::move(text), std::move(coverage), r, extractor,
                                                          auditor, "chat_1", std::move(present), &trace, cancel,
                                                          std::move(passages), std::move(subject)));
  }

  // Every event sent so far, once the batch is over.
  std::vector<PipelineEvent> drain(rt::BroadcastReceiver<PipelineEvent>& rx) {
    std::vector<PipelineEvent> out;
    for (;;) {
      auto e = runtime.block_on(rx.recv());
      if (!e) break;
      out.push_back(*e);
      if (std::holds_alternative<GraphChanged>(*e) || std::holds_alternative<RunFinished>(*e)) break;
    }
    return out;
  }

  StageTrace trace;
  std::shared_ptr<RunRow> last_row;
};

// One proposition is linked and the other created, and the chains follow: p1 becomes prop_old, p2
// becomes a new node, and prop_prev, an id known from the digest, stays as it is. The chain from
// p1 to p2 is stored as prop_old to the new node, and the one from prop_prev to p1 as prop_prev to
// prop_old, which gives 1 created, 1 linked and 2 chains.
TEST_F(BatchTest, TextBecomesNodesChainsAndCoverage) {
  // The two nodes are born in different chats. The digest for chat_1 shows only prop_prev, while
  // the auditor's count is 2 and its search reaches prop_old.
  ASSERT_TRUE(graph->append_node_lines(std::vector<store::NodeLine>{
      testing::node_line("prop_old", "Osmosis", "Water crosses a membrane toward solute.", "chat_0", "biology"),
      testing::node_line("prop_prev", "Membranes", "Cell membranes are semi-permeable.", "chat_1", "biology")}));
  // Subscribed before the run, since the Queued event is sent early in it.
  auto rx = pipeline->subscribe();

  extractor->enqueue(submit(parse(R"({
    "propositions": [
      {"id": "p1", "name": "Osmosis", "statement": "Water moves across membranes toward higher solute.", "messageId": "m1"},
      {"id": "p2", "name": "Tonicity", "statement": "Tonicity decides the direction of water flow.", "messageId": "m2",
       "aliases": ["tonic pressure"]}],
    "chains": [
      {"premises": ["p1"], "conclusion": "p2", "relation": "supports", "topic": "water movement"},
      {"premises": ["prop_prev"], "conclusion": "p1"}]})")));
  // Two lookups in one reply cost one turn; their results come back in one message, in call order.
  auditor->enqueue(reply("", {call("a1", "list_sessions", Json::object()),
                              call("a2", "find", Json{{"pattern", "osmo"}})}));
  auditor->enqueue(submit(Json{{"links", Json::array({Json{{"id", "p1"}, {"linkTo", "prop_old"}}})}}));

  const PassageIds passages = std::set<std::string>{"m1", "m2"};
  auto counts = run("TEACHER [m1]\nWater moves.\n\nTEACHER [m2]\nTonicity.", passages,
                    {coverage_row("chat_1", 'a', 120)}, nullptr, {}, std::string("biology"));
  ASSERT_TRUE(counts) << counts.error();
  EXPECT_EQ(*counts, (BatchCounts{.nodes_created = 1, .nodes_linked = 1, .chains_added = 2, .chains_dropped = 0}));

  // What each stage was shown.
  auto ext = extractor->requests();
  ASSERT_EQ(ext.size(), 1u);
  EXPECT_EQ(ext[0].system, extractor::extractor_prompt(passages));
  EXPECT_EQ(ext[0].model, "extract-model");
  EXPECT_EQ(tool_names(ext[0]), std::vector<std::string>{"submit"});
  EXPECT_EQ(first_text(ext[0]),
            "The graph so far for this source (build on it; reference these ids verbatim; do not restate them):\n"
            "\nprop_prev \u2014 Membranes: Cell membranes are semi-permeable."
            "\n\nTEACHER [m1]\nWater moves.\n\nTEACHER [m2]\nTonicity.");
  auto aud = auditor->requests();
  ASSERT_EQ(aud.size(), 2u);
  EXPECT_EQ(aud[0].system, std::string(auditor::audit_prompt()));
  EXPECT_EQ(tool_names(aud[0]), (std::vector<std::string>{"find", "list_sessions", "list_propositions", "submit"}));
  EXPECT_EQ(first_text(aud[0]),
            "The graph currently holds 2 nodes.\n\nSubmitted propositions (subject: Biology):\n"
            "\np1 \u2014 Osmosis: Water moves across membranes toward higher solute."
            "\np2 \u2014 Tonicity: Tonicity decides the direction of water flow. (aliases: tonic pressure)");
  EXPECT_EQ(last_texts(aud[1]),
            (std::vector<std::string>{
                "chat_0 \u2014 chat, 1 proposition (id: chat_0)\nchat_1 \u2014 chat, 1 proposition (id: chat_1)",
                "prop_old \u2014 Osmosis: Water crosses a membrane toward solute. [born in chat_0] [subject: Biology]"}));

  // What the map holds now.
  auto nodes = graph->read_nodes_merged();
  ASSERT_TRUE(nodes);
  ASSERT_EQ(nodes->size(), 3u);
  EXPECT_EQ((*nodes)[0].id, "prop_old");
  // A link adds a provenance point to the existing node instead of creating another.
  EXPECT_EQ((*nodes)[0].provenance.back(), (store::ProvenancePoint{"chat_1", "m1"}));
  EXPECT_EQ((*nodes)[2].name, "Tonicity");
  EXPECT_EQ((*nodes)[2].birth_chat, "chat_1");
  EXPECT_EQ((*nodes)[2].discipline, "biology");
  auto chains = graph->read_chains_merged();
  ASSERT_TRUE(chains);
  ASSERT_EQ(chains->size(), 2u);
  EXPECT_EQ((*chains)[0].premises, std::vector<std::string>{"prop_old"});
  EXPECT_EQ((*chains)[0].conclusion, (*nodes)[2].id);
  EXPECT_EQ((*chains)[0].relation, store::Relation::Supports);
  EXPECT_EQ((*chains)[0].topic, "Water movement");
  EXPECT_EQ((*chains)[1].premises, std::vector<std::string>{"prop_prev"});
  EXPECT_EQ((*chains)[1].conclusion, "prop_old");
  auto coverage = graph->read_coverage();
  ASSERT_TRUE(coverage);
  ASSERT_EQ(coverage->records.size(), 1u);
  EXPECT_EQ(coverage->records[0].fp, std::string(64, 'a'));

  // Its usage and its announcements.
  EXPECT_EQ(trace.extractor.model, "scripted:extract-model");
  EXPECT_EQ(trace.extractor.steps.size(), 1u);
  EXPECT_EQ(trace.auditor.model, "scripted:audit-model");
  EXPECT_EQ(trace.auditor.steps.size(), 2u);
  // The row was refreshed from the trace after each stage, so both agree at the end. run_batch
  // sets no phase after the merge, so the row still says Merging.
  EXPECT_EQ(last_row->status.usage, store::to_json(trace.to_stages()));
  EXPECT_EQ(last_row->status.phase, RunPhase::Merging);
  auto events = drain(rx);
  std::vector<PipelineEvent> expected;
  for (auto phase : {RunPhase::Queued, RunPhase::Extracting, RunPhase::Waiting, RunPhase::Auditing, RunPhase::Merging}) {
    expected.push_back(PhaseChanged{"chat_1", 1, phase});
  }
  expected.push_back(GraphChanged{graph->revision()});
  EXPECT_EQ(events, expected);
  EXPECT_EQ(pipeline->extract_permits()->available(), 3u);
  EXPECT_EQ(pipeline->audit_permits()->available(), 1u);
}

// An empty submit is a valid result: the coverage rows are stored and the change is announced
// although no node was added.
TEST_F(BatchTest, NoPropositionsSkipsTheAuditorAndStillSealsCoverage) {
  auto rx = pipeline->subscribe();
  extractor->enqueue(submit(kNothing));
  auto counts = run("FILE notes.md (part 1/1)\n\nnothing here", std::nullopt,
                    {coverage_row("chat_1", 'b', 50), coverage_row("chat_1", 'c', 60)});
  ASSERT_TRUE(counts) << counts.error();
  EXPECT_EQ(*counts, BatchCounts{});
  EXPECT_TRUE(auditor->requests().empty());
  EXPECT_FALSE(trace.auditor.model);
  EXPECT_EQ(first_text(extractor->requests()[0]), "FILE notes.md (part 1/1)\n\nnothing here") << "no digest";
  auto coverage = graph->read_coverage();
  ASSERT_TRUE(coverage);
  EXPECT_EQ(coverage->records.size(), 2u);
  auto events = drain(rx);
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const PipelineEvent& e) { return std::holds_alternative<GraphChanged>(e); }),
            1);
}

// Each row scripts the extractor's turns. `steps` counts the usage records, which need not equal
// the turns: the failed call is recorded from its partial message and gives 1, while the stream
// that breaks off gives 0. Where `nodes` is 0 the auditor is skipped or never reached.
TEST_F(BatchTest, ExtractorConversation) {
  const Json one = parse(R"({"propositions":[{"id":"p1","name":"A","statement":"a"}],"chains":[]})");
  const std::string nudge = "Deliver your findings as ONE `submit` call \u2014 prose is not a deliverable here.";
  // A valid submit inside a reply that stopped for length. The loop runs calls only after a
  // tool-use stop, so this one is answered with the nudge.
  engine::message::AssistantMessage unstopped;
  unstopped.content.emplace_back(call("c0", "submit", kNothing));
  unstopped.stop_reason = engine::StopReason::Length;
  engine::message::AssistantMessage partial;
  partial.usage.input_tokens = 3;
  struct Case {
    std::string name;
    std::vector<fakes::ScriptedTurn> turns;
    std::string failure;                // empty: the batch merges
    std::vector<std::string> second;    // the texts of the second request's last message
    std::size_t nodes = 0;
    std::size_t steps = 0;
  };
  fakes::ScriptedTurn closed;
  closed.close_without_terminal = true;
  // Four prose replies use up the budget of 4. In the two-submit case both calls are handled
  // before the loop ends, so the empty second replaces the first and no node is created. Arguments
  // sent as one JSON string pass in the first turn, because they are repaired before validation.
  const Case cases[] = {
      {"prose four times", {reply("Osmosis is..."), reply("Still prose"), reply("More"), reply("Last")},
       "the extractor never produced a valid submit within its turn budget", {nudge}, 0, 4},
      {"a call without the tool-use stop gets no result",
       {fakes::ScriptedTurn{{engine::event::Done{unstopped}}}, submit(kNothing)}, "", {nudge}, 0, 2},
      {"an unknown tool", {reply("", {call("c1", "search", Json::object())}), submit(one)}, "",
       {"error: Unknown tool: search; only `submit` exists here."}, 1, 2},
      {"an invalid submit, then a valid one", {submit(Json{{"propositions", Json::array()}}), submit(kNothing)}, "",
       {"error: Invalid tool input for tool submit: the `chains` field is required (empty array when none)"}, 0, 2},
      {"the arguments as one JSON string", {submit(Json(core::dump_compact(one).value()))}, "", {}, 1, 1},
      {"two valid submits keep the second", {reply("", {call("c1", "submit", one), call("c2", "submit", kNothing)})},
       "", {}, 0, 1},
      {"an engine failure", {fakes::ScriptedTurn{{engine::event::Failed{partial, "overloaded", engine::FailureKind::ServerError}}}},
       "overloaded", {}, 0, 1},
      {"a stream without an end", {closed}, "the engine stream ended abruptly", {}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A store, engines and a pipeline per case keep nodes, requests and permits of one row out of
    // the next. The directory is declared first and so is removed last, after the store that uses
    // it.
    testing::TempDir scratch;
    core::DataDir scratch_data(scratch.path());
    auto fresh_graph = std::make_shared<store::GraphStore>(scratch_data);
    auto ext = std::make_shared<fakes::ScriptedEngine>(runtime.executor(),
                                                       engine::EngineIdentity{"scripted", "extract-model", "E"});
    auto aud = std::make_shared<fakes::ScriptedEngine>(runtime.executor(),
                                                       engine::EngineIdentity{"scripted", "audit-model", "A"});
    for (const auto& t : c.turns) ext->enqueue(t);
    // Queued for every row, but used only by those whose extractor delivers a proposition.
    aud->enqueue(submit(Json{{"links", Json::array()}}));
    auto p = ExtractionPipeline::create(fresh_graph, chats, provider, settings,
                                        StoreMapSource::create(fresh_graph, std::make_shared<testing::NoTitles>()));
    StageTrace t;
    auto r = row("chat_1");
    auto result = runtime.block_on(ExtractionPipeline::run_batch(p, "text", {}, r, ext, aud, "chat_1", nullptr, &t, {},
                                                                 std::nullopt, std::nullopt));
    if (c.failure.empty()) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(result->nodes_created, c.nodes);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.failure);
      EXPECT_EQ(r->status.phase, RunPhase::Extracting) << "a failed batch keeps its phase";
      EXPECT_TRUE(aud->requests().empty());
    }
    auto requests = ext->requests();
    // The `error: ` prefix in the expected texts is not part of what the handler writes; it shows
    // that is_error was set on the result.
    if (!c.second.empty()) {
      ASSERT_GE(requests.size(), 2u);
      EXPECT_EQ(last_texts(requests[1]), c.second);
    }
    EXPECT_EQ(t.extractor.steps.size(), c.steps);
    EXPECT_EQ(p->extract_permits()->available(), 3u);
    EXPECT_EQ(p->audit_permits()->available(), 1u);
  }
}

// Prose earns the nudge, the second reply mixes a lookup, an unknown tool and a submit for an id
// that was not submitted, and the third reply is accepted. Its `links` is the string "[]", which
// is turned into an empty array before parsing, so p1 is created.
TEST_F(BatchTest, AuditorConversation) {
  const Json one = parse(R"({"propositions":[{"id":"p1","name":"A","statement":"a"}],"chains":[]})");
  const std::string nudge =
      "Deliver your verdicts as ONE `submit` call (links required, empty when everything creates).";
  extractor->enqueue(submit(one));
  auditor->enqueue(reply("I think p1 is new."));
  auditor->enqueue(reply("", {call("a1", "list_propositions", Json{{"session", "chat_9"}}),
                              call("a2", "nope", Json::object()),
                              call("a3", "submit", Json{{"links", Json::array({Json{{"id", "p9"}, {"linkTo", "x"}}})}})}));
  auditor->enqueue(submit(Json{{"links", "[]"}}));
  auto counts = run("text");
  ASSERT_TRUE(counts) << counts.error();
  EXPECT_EQ(counts->nodes_created, 1u);
  auto requests = auditor->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(last_texts(requests[1]), std::vector<std::string>{nudge});
  // The unknown session is a plain hint, so it lacks the prefix that the two error results carry.
  EXPECT_EQ(last_texts(requests[2]),
            (std::vector<std::string>{"No session `chat_9` \u2014 call list_sessions for the current ids.",
                                      "error: Unknown tool: nope. It is not in this turn's registry.",
                                      "error: Invalid tool input for tool submit: link 1: `p9` is not one of the "
                                      "submitted proposition ids"}));

  // Sixteen turns without a verdict fail the batch.
  for (int i = 0; i < 16; ++i) auditor->enqueue(reply("thinking"));
  extractor->enqueue(submit(one));
  auto failed = run("text");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "the auditor never produced a valid submit within its turn budget");
  // The engine's request list goes on from the first run, hence the 3 in the sum.
  EXPECT_EQ(auditor->requests().size(), 3u + 16u);
  EXPECT_EQ(last_row->status.phase, RunPhase::Auditing);
}

// Taking every permit of one pool beforehand makes the batch stop at the wait under test: at
// Queued before any model call, at Waiting after the extractor's single call. The permits go back
// to the pool when the vector dies at the end of each round.
TEST_F(BatchTest, CancelledWhileQueuedOrWaitingMakesNoModelCall) {
  for (RunPhase held : {RunPhase::Queued, RunPhase::Waiting}) {
    SCOPED_TRACE(std::string(phase_text(held)));
    std::vector<rt::Semaphore::Permit> permits;
    auto& pool = held == RunPhase::Queued ? pipeline->extract_permits() : pipeline->audit_permits();
    while (auto p = pool->try_acquire()) permits.push_back(std::move(*p));
    const std::size_t extractor_calls = extractor->requests().size();
    if (held == RunPhase::Waiting) extractor->enqueue(submit(parse(R"({"propositions":[{"id":"p1","name":"A","statement":"a"}],"chains":[]})")));
    rt::CancellationToken cancel;
    auto r = row("chat_1", 1, 1, cancel);
    StageTrace t;
    auto task = ExtractionPipeline::run_batch(pipeline, "text", {}, r, extractor, auditor, "chat_1", nullptr, &t,
                                              cancel, std::nullopt, std::nullopt);
    // Cancels from a second thread, as block_on occupies this one. The phase is set just before
    // the wait begins, so the token may fire before or during the wait; either way the batch must
    // return `aborted`. The row's mutex guards the status, which the batch writes meanwhile.
    std::thread canceller([&] {
      testing::eventually([&] {
        std::lock_guard lock(r->mutex);
        return r->status.phase == held;
      });
      cancel.cancel();
    });
    auto result = runtime.block_on(std::move(task));
    // Joined before the first ASSERT: a fatal assertion returns from the test, and destroying a
    // joinable thread ends the process.
    canceller.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "aborted");
    EXPECT_EQ(extractor->requests().size(), extractor_calls + (held == RunPhase::Waiting ? 1 : 0));
    EXPECT_TRUE(auditor->requests().empty());
    auto nodes = graph->read_nodes_merged();
    ASSERT_TRUE(nodes);
    EXPECT_TRUE(nodes->empty());
  }
}

// The chat exists when the batch starts and is removed as the auditor's turn begins, so only a
// presence test made after that can notice it. The coverage row must be refused along with the
// node, or the store would keep a record for a chat that is gone.
TEST_F(BatchTest, ASessionDeletedDuringTheAuditMergesNothing) {
  ASSERT_TRUE(chats->save(store::SessionRecord::create("chat_1", "Cells", core::timefmt::now_iso())));
  auto rx = pipeline->subscribe();
  extractor->enqueue(submit(parse(R"({"propositions":[{"id":"p1","name":"A","statement":"a"}],"chains":[]})")));
  auditor->on_turn_start([this](std::size_t) { ASSERT_TRUE(chats->remove("chat_1")); });
  auditor->enqueue(submit(Json{{"links", Json::array()}}));
  auto result = run("text", std::nullopt, {coverage_row("chat_1", 'd', 10)}, [this] { return chats->exists("chat_1"); });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "the chat vanished mid-run; nothing merged");
  auto nodes = graph->read_nodes_merged();
  ASSERT_TRUE(nodes);
  EXPECT_TRUE(nodes->empty());
  auto coverage = graph->read_coverage();
  ASSERT_TRUE(coverage);
  EXPECT_TRUE(coverage->records.empty());
  // A refused merge sends no GraphChanged, so drain needs the run's end as the event to stop at.
  pipeline->deregister("chat_1", "failed");
  auto events = drain(rx);
  EXPECT_TRUE(std::none_of(events.begin(), events.end(),
                           [](const PipelineEvent& e) { return std::holds_alternative<GraphChanged>(e); }));
  EXPECT_EQ(pipeline->audit_permits()->available(), 1u);
}

class ExtractionConcurrencyTest : public BatchTest {};

// Five batches of five runs at once, on more worker threads than there are
// extraction permits: at most three extractor turns run together, and one
// batch at a time is between its auditor turn and its merge. (The listed
// rows are copied one by one, so a listing is no snapshot to count from.)
TEST_F(ExtractionConcurrencyTest, StageLimitsHoldAcrossRuns) {
  constexpr int kBatches = 5;
  const Json one = parse(R"({"propositions":[{"id":"p1","name":"A","statement":"a"}],"chains":[]})");
  // Keeps the highest count seen. A failed exchange reloads `seen`, so the loop ends once the
  // stored maximum is at least `now`: with now = 3 against a stored 2 it writes 3, and if another
  // thread has written 3 first it stops.
  auto track = [](std::atomic<int>& active, std::atomic<int>& most, int delta) {
    int now = active += delta;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
  };
  std::atomic<int> extracting{0};
  std::atomic<int> max_extracting{0};
  std::atomic<int> in_audit{0};
  std::atomic<int> max_audit{0};
  // The hook runs inside the batch's model call, so while its permit is held.
  extractor->on_turn_start([&](std::size_t) {
    track(extracting, max_extracting, 1);
    // Holds the turn open so that other batches can enter theirs meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    track(extracting, max_extracting, -1);
  });
  auditor->on_turn_start([&](std::size_t) {
    track(in_audit, max_audit, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  for (int i = 0; i < kBatches; ++i) {
    extractor->enqueue(submit(one));
    auditor->enqueue(submit(Json{{"links", Json::array()}}));
  }
  // Sized once before the batches start, because each of them keeps a pointer to its element.
  std::vector<StageTrace> traces(kBatches);
  std::vector<std::future<std::expected<BatchCounts, std::string>>> results;
  for (int i = 0; i < kBatches; ++i) {
    const std::string source = "chat_" + std::to_string(i);
    auto r = row(source);
    ASSERT_TRUE(pipeline->register_run(source, {r}));
    std::function<bool()> present = [&] {
      track(in_audit, max_audit, -1);
      return true;
    };
    auto p = std::make_shared<std::promise<std::expected<BatchCounts, std::string>>>();
    results.push_back(p->get_future());
    // The lambda captures nothing and gets its data as parameters: they are stored in the
    // coroutine frame, whereas captures would die with the lambda object at the end of this
    // statement.
    runtime.spawn([](std::shared_ptr<ExtractionPipeline> pipe, std::shared_ptr<RunRow> row, std::string source,
                     std::function<bool()> present, StageTrace* trace, slots::EngineHandle ext,
                     slots::EngineHandle aud,
                     std::shared_ptr<std::promise<std::expected<BatchCounts, std::string>>> out) -> rt::Task<void> {
      std::vector<store::CoverageRow> no_rows;
      auto result = co_await ExtractionPipeline::run_batch(pipe, "text", std::move(no_rows), row, ext, aud, source,
                                                           present, trace,
                                                           row->cancel, std::nullopt, std::nullopt);
      // The run is deregistered before the future becomes ready, and `result` is read here before
      // the next line moves it.
      pipe->deregister(source, result ? "done" : "failed");
      out->set_value(std::move(result));
    }(pipeline, r, source, present, &traces[i], extractor, auditor, p));
  }
  for (auto& f : results) {
    auto result = f.get();
    EXPECT_TRUE(result) << result.error();
  }
  // The upper bound alone would also hold if the batches ran one after another, so the next check
  // asks for at least 2 at once.
  EXPECT_LE(max_extracting.load(), static_cast<int>(ExtractionPipeline::kExtractPermits));
  EXPECT_GE(max_extracting.load(), 2) << "the batches did extract side by side";
  EXPECT_EQ(max_audit.load(), 1);
  auto nodes = graph->read_nodes_merged();
  ASSERT_TRUE(nodes);
  // The batches submit the same name and statement, yet each creates a node: identity is the
  // auditor's decision, and its links are empty here.
  EXPECT_EQ(nodes->size(), static_cast<std::size_t>(kBatches));
}

// One batch over the real chat-completions engine against the loopback
// fake: the model sends submit's arguments as one JSON string.
TEST_F(BatchTest, OverTheChatCompletionsWire) {
  fakes::ScriptedServer server;
  // Encoded twice: the inner dump gives the object's text, and the outer one makes that text a
  // JSON string with its quotes escaped, so {"a":1} becomes "{\"a\":1}".
  const std::string args = core::dump_compact(Json(core::dump_compact(parse(
      R"({"propositions":[{"id":"p1","name":"Osmosis","statement":"Water crosses membranes."}],"chains":[]})")).value())).value();
  server.enqueue(fakes::sse_reply(fakes::ChatCompletionsStream().tool_call(0, "call_1", "submit", args).finish("tool_calls")));
  // One engine serves both stages, so the server's first reply goes to the extractor and this one
  // to the auditor. The 30 given here comes back as the input tokens of the auditor's step.
  server.enqueue(fakes::sse_reply(
      fakes::ChatCompletionsStream().tool_call(0, "call_2", "submit", R"({"links":[]})").finish("tool_calls", 30, 4)));
  providers::OpenAiCompatConfig config{server.base_url(), std::nullopt};
  auto engine = providers::OpenAiCompatEngine::create(std::move(config), providers::ModelCard("local-model", "Local"),
                                                      runtime.executor());
  ASSERT_TRUE(engine);
  auto counts = runtime.block_on(ExtractionPipeline::run_batch(pipeline, "FILE notes.md (part 1/1)\n\nOsmosis.", {},
                                                               row("src_0011223344556677"), *engine, *engine,
                                                               "src_0011223344556677", nullptr, &trace, {},
                                                               std::nullopt, std::nullopt));
  ASSERT_TRUE(counts) << counts.error();
  EXPECT_EQ(counts->nodes_created, 1u);
  auto nodes = graph->read_nodes_merged();
  ASSERT_TRUE(nodes);
  ASSERT_EQ(nodes->size(), 1u);
  EXPECT_EQ((*nodes)[0].statement, "Water crosses membranes.");
  EXPECT_EQ((*nodes)[0].birth_chat, "src_0011223344556677");
  const std::string label = (*engine)->identity().provider + ":local-model";
  EXPECT_EQ(trace.extractor.model, label);
  EXPECT_EQ(trace.auditor.model, label);
  ASSERT_EQ(trace.auditor.steps.size(), 1u);
  EXPECT_EQ(trace.auditor.steps[0].input_tokens, 30u);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].body.find("\"submit\""), std::string::npos);
  // list_propositions is offered only in the audit, so finding it shows that the second request
  // came from that stage.
  EXPECT_NE(requests[1].body.find("\"list_propositions\""), std::string::npos);
}

}  // namespace
}  // namespace veltrani::agents::extraction
