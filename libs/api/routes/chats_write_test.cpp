// POST /api/chats, DELETE /api/chats/{id}, PUT /api/chats/{id} and
// PUT /api/chats/{id}/settings over HTTP.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "agents/extraction/chat_runs.h"
#include "api/catalog.h"
#include "api/state.h"
#include "api/testing/chat_fixture.h"
#include "api/testing/chats_fixture.h"
#include "engine/event.h"
#include "fakes/scripted_engine.h"

namespace veltrani::api {
namespace {

using namespace std::chrono_literals;
using testing::ChatsFixture;
using testing::ScriptedProvider;

// Reads the session back from its JSON file under chats, so assertions check what was persisted
// rather than what a reply claims.
store::SessionRecord stored(const std::filesystem::path& data, std::string_view id) {
  auto text = testing::read_file(data / "chats" / (std::string(id) + ".json"));
  return store::SessionRecord::from_json(core::parse_json(text).value()).value();
}

// `more` is spliced in as raw JSON members without a trailing comma; the comma is added only when
// it is non-empty. For example `"attachmentsBytes":12` lands as
// `"attachmentsBytes":12,"messages":[]`. The fixed updatedAt lets the rename and settings tests
// notice a changed timestamp.
std::string session(std::string_view id, std::string_view more = "") {
  return R"({"id":")" + std::string(id) + R"(","title":"T","updatedAt":"2024-01-01T00:00:00.000Z",)" +
         std::string(more) + (more.empty() ? "" : ",") + R"("messages":[]})";
}

// --- create ----------------------------------------------------------------

class ChatsCreate : public ChatsFixture {};

// The strong slot's model and level are expected in each new session's stored settings, and they
// follow the slot as it stands at the request: once the settings are replaced while the server
// runs, the next session gets none.
TEST_F(ChatsCreate, TitlesKindsAndTheStrongSlotsModel) {
  settings(R"({"models":{"strong":{"model":{"provider":"anthropic-api","id":"claude-haiku-4-5"},"thinkingLevel":"high"}}})");
  start();
  // An empty `kind` means that nothing is stored for it. The cases show that an unusable title or
  // kind is not an error: a title of the wrong type becomes "untitled", and the kinds "teach" and
  // 1 are dropped, all with status 200.
  struct Case {
    const char* body;
    std::string title;
    std::optional<std::string> kind;
  };
  // Sixty characters without a space. The title sent later adds a space and 18 b's, which makes 60
  // + 1 + 18 = 79, and then " ccc". Since only the a's survive, the cut falls back to the last
  // word that fits entirely instead of splitting the b's.
  const std::string long_title(60, 'a');
  const std::vector<Case> cases = {
      {"{}", "untitled", std::nullopt},
      {R"({"title":"  \n  "})", "untitled", std::nullopt},
      {R"({"title":"Cell\n\n  biology\tbasics","kind":"practice"})", "Cell biology basics", "practice"},
      {R"({"title":5,"kind":"teach"})", "untitled", std::nullopt},
      {R"({"kind":1})", "untitled", std::nullopt},
  };
  for (const auto& c : cases) {
    auto reply = send("POST", "/api/chats", c.body);
    ASSERT_EQ(reply.status, 200) << c.body << reply.body;
    auto answer = json(reply);
    const std::string id = answer["id"];
    EXPECT_TRUE(id.starts_with("chat_")) << id;
    // Comparing the whole compact text also pins that the reply carries just these two fields, in
    // this order.
    EXPECT_EQ(compact(answer), R"({"id":")" + id + R"(","title":")" + c.title + R"("})");
    auto record = stored(data.path(), id);
    EXPECT_EQ(record.title, c.title);
    EXPECT_EQ(record.kind, c.kind) << c.body;
    EXPECT_TRUE(record.messages.empty());
    EXPECT_EQ(record.created_at, record.updated_at);
    EXPECT_EQ(compact(store::settings_value(record.settings)),
              R"({"model":{"provider":"anthropic-api","id":"claude-haiku-4-5"},"thinkingLevel":"high"})");
  }
  // One event for each create and nothing else; a doubled or missing notification changes the
  // length of the list.
  EXPECT_EQ(events->take(rt), std::vector<std::string>(cases.size(), "chats-changed"));

  // A long title keeps whole words; without a strong slot the session has
  // no model settings.
  settings(R"({"models":{}})");
  // The store must hold exactly the 60 a's, with no trailing space and no part of the next word.
  auto id = json(send("POST", "/api/chats", R"({"title":")" + long_title + " bbbbbbbbbbbbbbbbbb ccc" + R"("})"))["id"];
  auto record = stored(data.path(), id.get<std::string>());
  EXPECT_EQ(record.title, long_title);
  EXPECT_FALSE(record.settings);

  // A body that is not valid JSON is refused, unlike the well-formed bodies above whose odd values
  // fall back to defaults.
  EXPECT_EQ(send("POST", "/api/chats", "{").status, 400);
}

// Two limits are covered: how many picks are looked at, and which chains of the map come along.
// Both results end up in a single marker message that opens the new session.
TEST_F(ChatsCreate, APracticeSessionFromTheMapGetsItsPicksAndTheirEntailments) {
  // Only c1 qualifies. c2 has the premise p99, which is not among the picks, and c3 has the
  // relation "supports" instead of "entails". One failing premise is enough to drop a chain.
  testing::write_file(data.path() / "graph" / "chains.jsonl",
                      R"({"id":"c1","premises":["p1","p2"],"conclusion":"p3","relation":"entails"})" "\n"
                      R"({"id":"c2","premises":["p1","p99"],"conclusion":"p3","relation":"entails"})" "\n"
                      R"({"id":"c3","premises":["p2"],"conclusion":"p3","relation":"supports"})" "\n");
  start();
  // The opening bracket is removed again by `substr(1)` when the body is built, so that the two
  // unusable entries can stand in front of p1 in the same array.
  std::string picks = "[";
  for (int i = 1; i <= 70; ++i) {
    picks += (i > 1 ? "," : "") + std::string(R"({"id":"p)") + std::to_string(i) + R"(","name":"N)" +
             std::to_string(i) + R"(","statement":"S"})";
  }
  picks += R"(,{"id":"late","name":"L","statement":"S"}])";
  // Skipped: no statement, a blank id; both still count among the 64 looked at.
  const std::string body = R"({"kind":"practice","graphContext":{"propositions":[{"id":"x","name":"X"},)"
                           R"({"id":"  ","name":"B","statement":"S"},)" +
                           picks.substr(1) + "}}";
  auto id = json(send("POST", "/api/chats", body))["id"].get<std::string>();
  auto record = stored(data.path(), id);
  ASSERT_EQ(record.messages.size(), 1u);
  const auto* marker = record.messages[0].marker();
  ASSERT_NE(marker, nullptr);
  EXPECT_EQ(marker->custom_type, "graph-context");
  EXPECT_TRUE(marker->id.starts_with("msg_"));
  const auto& details = *marker->details;
  // The first 64 entries are x, the blank id and p1 to p62. Two of them are skipped, which leaves
  // 64 - 2 = 62, the last being p62. p63 to p70 and "late" lie beyond the limit and do not fill
  // the skipped places.
  EXPECT_EQ(details["propositions"].size(), 62u);
  EXPECT_EQ(details["propositions"].back()["id"], "p62");
  // The marker's chains refer to propositions by name, not by id: p1, p2 and p3 appear as N1, N2
  // and N3.
  EXPECT_EQ(compact(details["chains"]), R"([{"premises":["N1","N2"],"conclusion":"N3"}])");

  // Nothing qualifies: no marker at all.
  id = json(send("POST", "/api/chats", R"({"graphContext":{"propositions":[{"id":"x"}]}})"))["id"].get<std::string>();
  EXPECT_TRUE(stored(data.path(), id).messages.empty());
}

// --- delete ----------------------------------------------------------------

class ChatsDelete : public ChatsFixture {
 protected:
  // Each proposition traces back to one session: n1 to chat_x, n2 to chat_y. Coverage has two rows
  // for chat_x and one for chat_y. The counts expected by the tests, 2 rows and 1 node for chat_x,
  // follow from these lines, so change them together. Only chat_x gets a session file here.
  void map_with_two_sessions() {
    const auto graph = data.path() / "graph";
    testing::write_file(graph / "nodes.jsonl",
                        R"({"id":"n1","name":"A","statement":"a","provenance":[{"chatId":"chat_x","messageId":"m"}]})" "\n"
                        R"({"id":"n2","name":"B","statement":"b","provenance":[{"chatId":"chat_y","messageId":"m"}]})" "\n");
    testing::write_file(graph / "coverage.jsonl",
                        R"({"chatId":"chat_x","fp":"f1","tokens":1,"foldedAt":"t"})" "\n"
                        R"({"chatId":"chat_x","fp":"f2","tokens":1,"foldedAt":"t"})" "\n"
                        R"({"chatId":"chat_y","fp":"f3","tokens":1,"foldedAt":"t"})" "\n");
    put_session("chat_x", session("chat_x", R"("attachmentsBytes":12)"));
  }
};

// An unknown session without a valid mode gets 400 rather than 404, which shows the order of the
// checks. The mode is matched case-sensitively, and giving it twice makes the query itself
// malformed, answered in plain text instead of JSON.
TEST_F(ChatsDelete, TheModeIsCheckedFirstThenTheSession) {
  start();
  put_session("chat_x", session("chat_x"));
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  const std::string bad_mode = R"({"error":"mode is required: preserve-graph or delete-nodes","code":"bad_mode"})";
  const std::vector<Case> cases = {
      {"/api/chats/chat_none", 400, bad_mode},
      {"/api/chats/chat_none?mode=keep", 400, bad_mode},
      {"/api/chats/chat_x?mode=Delete-nodes", 400, bad_mode},
      {"/api/chats/chat_x?mode=preserve-graph&mode=delete-nodes", 400, "the query string is malformed"},
      {"/api/chats/chat_none?mode=preserve-graph", 404, R"({"error":"unknown session","code":"not_found"})"},
  };
  for (const auto& c : cases) {
    auto reply = send("DELETE", c.target);
    EXPECT_EQ(reply.status, c.status) << c.target;
    EXPECT_EQ(reply.body, c.body) << c.target;
  }
  // chat_x was the target of two refused requests, so it must still be there.
  EXPECT_TRUE(state().chats->exists("chat_x"));
}

TEST_F(ChatsDelete, RemovesTheSessionItsMapTracesAndItsBookkeeping) {
  map_with_two_sessions();
  start();
  // The notice and the parked dismissal are kept per session outside its file. They are planted
  // here so the checks below can show that the deletion clears them too, and that a later session
  // with the same id would not inherit them.
  state().turns.set_notice("chat_x", "failed");
  state().turns.park_dismissal("chat_x", {ParkedDismissal::Problem{"p1"}});

  // The extra `other=1` shows that unknown query parameters are tolerated, while a repeated `mode`
  // is not.
  auto reply = send("DELETE", "/api/chats/chat_x?mode=delete-nodes&other=1");
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto answer = json(reply);
  // The revision's value is not fixed by the test, so only its type is checked and the value
  // received is spliced into the expected text.
  const auto revision = answer["graphRevision"];
  EXPECT_TRUE(revision.is_number_unsigned());
  EXPECT_EQ(compact(answer),
            R"({"ok":true,"mode":"delete-nodes","stats":{"coverageRows":2,"nodesRemoved":1,"chainsRemoved":0},)"
            R"("jobsRemoved":0,"attachmentsBytes":12,"graphRevision":)" + compact(revision) + "}");
  EXPECT_FALSE(state().chats->exists("chat_x"));
  EXPECT_EQ(state().turns.notice("chat_x"), std::nullopt);
  EXPECT_TRUE(state().turns.take_parked("chat_x").empty());
  EXPECT_FALSE(state().turns.busy("chat_x"));
  // Three rows minus the two of chat_x leave the one of chat_y.
  EXPECT_EQ(state().graph->read_coverage()->records.size(), 1u);
  EXPECT_EQ(events->take(rt), (std::vector<std::string>{"chats-changed"}));

  EXPECT_EQ(send("DELETE", "/api/chats/chat_x?mode=delete-nodes").status, 404);
}

// Coverage rows go in both modes; the mode decides only about the propositions. That is why
// preserve-graph still reports coverageRows 2 next to nodesRemoved 0.
TEST_F(ChatsDelete, PreservingTheMapKeepsItsPropositionsAndCountsThatCannotBeReadAreUnknown) {
  map_with_two_sessions();
  start();
  auto answer = json(send("DELETE", "/api/chats/chat_x?mode=preserve-graph"));
  EXPECT_EQ(compact(answer["stats"]), R"({"coverageRows":2,"nodesRemoved":0,"chainsRemoved":0})");

  // A map whose propositions cannot be read: their count is unknown, not
  // "everything removed".
  put_session("chat_y", session("chat_y"));
  // Putting a directory where the file was makes reading it fail, which differs from a missing
  // file. The deletion still goes through and drops chat_y's coverage row; only the node count
  // becomes null.
  std::filesystem::remove(data.path() / "graph" / "nodes.jsonl");
  std::filesystem::create_directories(data.path() / "graph" / "nodes.jsonl");
  answer = json(send("DELETE", "/api/chats/chat_y?mode=preserve-graph"));
  EXPECT_EQ(compact(answer["stats"]), R"({"coverageRows":1,"nodesRemoved":null,"chainsRemoved":0})");
}

TEST_F(ChatsDelete, ARunningTurnRefusesTheDeletion) {
  start();
  put_session("chat_x", session("chat_x"));
  // Registering a turn directly occupies the session's slot without having to run an engine.
  auto turn = state().turns.try_register("chat_x");
  auto reply = send("DELETE", "/api/chats/chat_x?mode=preserve-graph");
  EXPECT_EQ(reply.status, 409);
  EXPECT_EQ(reply.body, R"({"error":"a turn is running","code":"turn_in_flight"})");
  EXPECT_TRUE(state().chats->exists("chat_x"));
  // The same turn must still hold the slot: a refused deletion may neither release nor replace a
  // registration that is not its own.
  EXPECT_EQ(state().turns.get("chat_x"), turn);
}

// While a deletion runs, the session takes no turn and no compaction, and a
// turn that saves after it cannot bring the session back.
TEST_F(ChatsDelete, TheDeletionHoldsTheTurnSlotAndCompactionLockThroughout) {
  start();
  put_session("chat_x", session("chat_x"));
  auto loaded = state().chats->load("chat_x");
  ASSERT_TRUE(loaded && loaded->loaded());
  // This copy is taken before the deletion and plays the part of a turn that loaded the session
  // earlier and saves it too late.
  store::SessionRecord late_copy = *loaded->loaded();

  // Holding the compaction lock stops the deletion at a known point: it has taken the turn slot
  // but cannot go on to remove the session. The checks in between therefore do not depend on
  // timing.
  auto compaction = state().turns.compaction_lock("chat_x")->try_lock();
  ASSERT_TRUE(compaction);
  testing::Reply reply;
  std::thread deleting([&] { reply = send("DELETE", "/api/chats/chat_x?mode=preserve-graph"); });
  // The slot is taken on another thread, so the test polls for it, with a deadline so that a
  // deletion which never takes the slot fails the test instead of hanging it.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!state().turns.busy("chat_x") && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(state().turns.busy("chat_x"));
  EXPECT_FALSE(state().turns.try_register("chat_x")) << "a turn started during the deletion";
  EXPECT_TRUE(state().chats->exists("chat_x")) << "deleted while a compaction held the session";

  // Releasing the lock lets the deletion finish. `reply` is written by the other thread and may be
  // read only after the join.
  compaction.reset();
  deleting.join();
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_FALSE(state().turns.busy("chat_x"));
  // Saving the stale copy must fail because its session is gone; if it wrote the file anyway, the
  // deleted session would reappear.
  EXPECT_FALSE(state().chats->save_carrying(late_copy));
  EXPECT_FALSE(state().chats->exists("chat_x"));
}

// The session's extraction run, registered as a chat run would register it.
rt::CancellationToken extraction_run(AppState& state, const std::string& chat) {
  agents::extraction::RunStatus status;
  status.source = chat;
  status.title = "T";
  status.started_at = state.extraction->next_started_at();
  status.kind = "chat";
  // The row and the caller share one token, so a test can see through its own copy that the
  // deletion cancelled the run.
  rt::CancellationToken token;
  EXPECT_TRUE(state.extraction->register_run(chat, {std::make_shared<agents::extraction::RunRow>(status, token)}));
  return token;
}

// Waits (boundedly) for `token` to be cancelled, then `then` after `delay`,
// as a batch notices the stop and finishes its step.
std::thread on_cancel(rt::CancellationToken token, std::chrono::milliseconds delay, std::function<void()> then) {
  // `then` runs even when the token was not cancelled within the ten seconds, so the thread ends
  // by itself and the caller's join does not hang. The caller has to join it before the objects
  // captured by `then` go away.
  return std::thread([token, delay, then = std::move(then)] {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!token.is_cancelled() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(delay);
    then();
  });
}

TEST_F(ChatsDelete, TheSessionsExtractionRunIsStoppedAndItsEndAwaited) {
  // The run ends 50 ms after it is cancelled. A deletion that cancelled it but did not wait would
  // answer with `ended` still false.
  start(nullptr, [](ServerConfig& c) { c.wind_down_step = 5ms; });
  put_session("chat_x", session("chat_x"));
  auto own = extraction_run(state(), "chat_x");
  auto other = extraction_run(state(), "chat_y");
  std::atomic<bool> ended{false};
  auto run = on_cancel(own, 50ms, [&] {
    // The flag is set before the run is deregistered, because the deletion may continue as soon as
    // the run is gone. In the opposite order it could answer before the flag is set, and the check
    // would fail by chance.
    ended = true;
    state().extraction->deregister("chat_x", "aborted");
  });
  auto reply = send("DELETE", "/api/chats/chat_x?mode=preserve-graph");
  run.join();
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_TRUE(ended) << "answered before the run ended";
  EXPECT_FALSE(state().chats->exists("chat_x"));
  EXPECT_FALSE(other.is_cancelled()) << "another session's run was stopped";
  state().extraction->deregister("chat_y", "done");
}

// Nothing deregisters this run, so the deletion cancels it, gives up waiting and answers 503 with
// the session intact. The cancellation stays in force, and once the run has ended the same request
// succeeds.
TEST_F(ChatsDelete, ARunThatKeepsRunningRefusesTheDeletionAfterItsLooks) {
  start(nullptr, [](ServerConfig& c) { c.wind_down_step = 1ms; });
  put_session("chat_x", session("chat_x"));
  auto token = extraction_run(state(), "chat_x");
  auto reply = send("DELETE", "/api/chats/chat_x?mode=delete-nodes");
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.body,
            R"({"error":"the session's extraction run is still winding down; retry shortly","code":"extraction_winding_down"})");
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_TRUE(state().chats->exists("chat_x"));
  EXPECT_FALSE(state().turns.busy("chat_x")) << "the refused deletion kept the turn slot";

  state().extraction->deregister("chat_x", "aborted");
  EXPECT_EQ(send("DELETE", "/api/chats/chat_x?mode=delete-nodes").status, 200);
}

// A job may start while the deletion waits for the run: the busy check
// comes again after the wait.
TEST_F(ChatsDelete, AJobStartedWhileTheRunWoundDownRefusesTheDeletion) {
  start(nullptr, [](ServerConfig& c) { c.wind_down_step = 5ms; });
  put_session("chat_x", session("chat_x"));
  auto token = extraction_run(state(), "chat_x");
  rt::CancellationToken job_token;
  auto run = on_cancel(token, 20ms, [&] {
    // The job must be on disk and registered before the run is deregistered, since that is what
    // lets the waiting deletion go on to its second busy check. Deregistering first would let the
    // deletion slip past the job.
    testing::write_file(data.path() / "jobs" / "job_late.json",
                        R"({"id":"job_late","kind":"research","chatId":"chat_x","toolCallId":"call_1",)"
                        R"("status":"running","activity":"queued"})");
    job_token = state().aborts->register_job("job_late");
    state().extraction->deregister("chat_x", "aborted");
  });
  auto reply = send("DELETE", "/api/chats/chat_x?mode=preserve-graph");
  run.join();
  EXPECT_EQ(reply.status, 409);
  EXPECT_EQ(reply.body, R"({"error":"background jobs are running","code":"jobs_running","jobIds":["job_late"]})");
  EXPECT_TRUE(state().chats->exists("chat_x"));
  // `job_token` was assigned on the other thread and is read only after the join above.
  state().aborts->unregister("job_late", job_token);
}

class ChatsDeleteConcurrency : public ChatsFixture {
 protected:
  ChatsDeleteConcurrency() : ChatsFixture(4) {}
};

// A rename loads, changes and saves the session; a deletion that lands
// between its load and its save must not be undone by the save. The
// deletion starts a little later each round to cross that window.
TEST_F(ChatsDeleteConcurrency, ARenameRacingADeletionNeverBringsTheSessionBack) {
  start();
  std::string messages;
  // A thousand messages of 300 characters give about 300,000 characters of text, which makes
  // loading and saving slow enough for the deletion to land in between.
  for (int i = 0; i < 1000; ++i) {
    messages += (i ? "," : "") + std::string(R"({"role":"user","id":"u)") + std::to_string(i) +
                R"(","content":")" + std::string(300, 'x') + R"("})";
  }
  const std::string large = R"({"id":"chat_x","title":"T","updatedAt":"2024-01-01T00:00:00.000Z","messages":[)" +
                            messages + "]}";
  for (int round = 0; round < 16; ++round) {
    put_session("chat_x", large);
    testing::Reply renamed;
    std::thread renaming([&] { renamed = send("PUT", "/api/chats/chat_x", R"({"title":"Renamed"})"); });
    // The delay grows from 0 to 15 ms over the 16 rounds.
    std::this_thread::sleep_for(std::chrono::milliseconds(round));
    auto deleted = send("DELETE", "/api/chats/chat_x?mode=preserve-graph");
    renaming.join();
    ASSERT_EQ(deleted.status, 200) << "round " << round << ": " << deleted.body;
    // Both outcomes are legitimate: 200 when the rename saved before the session was removed, 404
    // when it came too late. What must hold in either case is that the session is gone afterwards.
    EXPECT_TRUE(renamed.status == 200 || renamed.status == 404) << "round " << round << ": " << renamed.body;
    EXPECT_EQ(send("GET", "/api/chats/chat_x").status, 404) << "round " << round << ", rename " << renamed.status;
    ASSERT_FALSE(state().chats->exists("chat_x")) << "round " << round << ", rename " << renamed.status;
  }
}

// The extractor's answer that finds nothing: its merge still writes the
// batch's coverage rows.
fakes::ScriptedTurn nothing_found() {
  // The answer is a call to the submit tool with both lists empty, so it is a valid result that
  // yields no propositions or chains.
  engine::message::AssistantMessage m;
  m.usage = engine::Usage{std::nullopt, 10, 5, 0, 0};
  m.content.emplace_back(engine::ToolCall{"call_submit", "submit",
                                          core::Json{{"propositions", core::Json::array()}, {"chains", core::Json::array()}}});
  m.stop_reason = engine::StopReason::ToolUse;
  return fakes::ScriptedTurn{{engine::event::Done{std::move(m)}}};
}

// A follow-up extraction of the session's last turn may start at any point
// of its deletion; whichever goes first, the deleted session keeps no row
// in the map. The extraction starts a little later each round to cross
// the deletion's steps.
TEST_F(ChatsDeleteConcurrency, AnExtractionRacingADeletionLeavesNoRowsOfTheSession) {
  constexpr int kRounds = 200;
  auto engine = std::make_shared<fakes::ScriptedEngine>(rt.executor());
  // One scripted answer for the run done alone plus one for each round, 201 in all. A run that is
  // stopped early may leave its answer unused.
  for (int i = 0; i <= kRounds; ++i) engine->enqueue(nothing_found());
  settings(R"({"models":{"cheap":{"model":{"provider":"scripted","id":"scripted-model"}}}})");
  start(std::make_shared<ScriptedProvider>(engine), [](ServerConfig& c) { c.wind_down_step = 1ms; });
  const std::string taught =
      R"({"id":"chat_x","title":"T","updatedAt":"2024-01-01T00:00:00.000Z","messages":[)"
      R"({"role":"assistant","id":"m1","content":[{"type":"text","text":"Osmosis moves water across a membrane."}]}]})";
  // A failed read is recorded as a test failure, so the 0 it returns cannot pass for "no rows".
  auto rows_of_session = [&] {
    std::size_t n = 0;
    auto rows = state().graph->read_coverage();
    EXPECT_TRUE(rows);
    if (rows) n = std::count_if(rows->records.begin(), rows->records.end(), [](const auto& r) { return r.chat_id == "chat_x"; });
    return n;
  };
  // Alone, a run writes the session's rows and the deletion removes them.
  put_session("chat_x", taught);
  // This is the control for the rounds below: it proves that a run really writes rows for this
  // session and that a deletion removes them. Without it, zero rows after a race could simply mean
  // that the extraction did nothing.
  auto alone = rt.block_on(agents::extraction::run_chat_extraction(state().extraction, "chat_x"));
  ASSERT_TRUE(alone && alone->parts_ok == 1) << (alone ? "" : alone.error().message());
  ASSERT_GT(rows_of_session(), 0u);
  ASSERT_EQ(send("DELETE", "/api/chats/chat_x?mode=preserve-graph").status, 200);
  ASSERT_EQ(rows_of_session(), 0u);

  for (int round = 0; round < kRounds; ++round) {
    put_session("chat_x", taught);
    testing::Reply deleted;
    std::thread deleting([&] {
      deleted = send("DELETE", "/api/chats/chat_x?mode=preserve-graph");
      // Its run was still winding down: the learner tries again.
      while (deleted.status == 503) deleted = send("DELETE", "/api/chats/chat_x?mode=preserve-graph");
    });
    // The delay cycles through 0 to 1900 microseconds in steps of 100, so each offset is tried ten
    // times in 200 rounds; round 27, for example, waits 700 microseconds.
    std::this_thread::sleep_for(std::chrono::microseconds(100 * (round % 20)));
    // The result is not asserted, because the run may merge, be cancelled or find no session,
    // depending on who goes first. It only enriches the failure message.
    auto ran = rt.block_on(agents::extraction::run_chat_extraction(state().extraction, "chat_x"));
    deleting.join();
    ASSERT_EQ(deleted.status, 200) << "round " << round << ": " << deleted.body;
    ASSERT_EQ(rows_of_session(), 0u) << "round " << round << " (run " << (ran ? ran->parts_ok : 0)
                                     << " part merged): the deleted session gained map rows";
  }
}

// --- rename ----------------------------------------------------------------

class ChatsRename : public ChatsFixture {};

// Trimming covers the no-break space as well as ASCII blanks. A rename marks the title as the
// user's and announces the change, but leaves updated_at alone.
TEST_F(ChatsRename, StoresTheTrimmedTitleAsTheLearners) {
  start();
  put_session("chat_x", session("chat_x"));
  auto reply = send("PUT", "/api/chats/chat_x", R"({"title":"\u00a0 Enzymes \n"})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, R"({"title":"Enzymes"})");
  auto record = stored(data.path(), "chat_x");
  EXPECT_EQ(record.title, "Enzymes");
  EXPECT_EQ(record.title_source, store::TitleSource::User);
  EXPECT_EQ(record.updated_at, "2024-01-01T00:00:00.000Z");
  EXPECT_EQ(events->take(rt), (std::vector<std::string>{"chats-changed"}));

  struct Case {
    std::string target, body;
    int status;
  };
  const std::string blank = R"({"error":"title must be non-empty after trim"})";
  // The title is checked before the session: chat_none with a blank title gets 400, and only a
  // usable title leads to 404. A missing title, a wrong type and a body that is no object all
  // share the blank-title answer.
  for (const auto& c : std::vector<Case>{{"/api/chats/chat_none", R"({"title":"  "})", 400},
                                         {"/api/chats/chat_x", R"({"title":5})", 400},
                                         {"/api/chats/chat_x", R"({})", 400},
                                         {"/api/chats/chat_x", R"([])", 400},
                                         {"/api/chats/chat_none", R"({"title":"x"})", 404}}) {
    auto refused = send("PUT", c.target, c.body);
    EXPECT_EQ(refused.status, c.status) << c.body;
    EXPECT_EQ(refused.body, c.status == 400 ? blank : R"({"error":"unknown session","code":"not_found"})") << c.body;
  }
  EXPECT_EQ(stored(data.path(), "chat_x").title, "Enzymes");
  // The successful rename's event was already taken above, so anything left here would come from a
  // refused request.
  EXPECT_TRUE(events->take(rt).empty());
}

// --- settings --------------------------------------------------------------

class ChatsSettings : public ChatsFixture {};

// The cases run in order against the same session file, and each accepted body replaces the
// settings as a whole: the seeded "extra" and the sent "other" are both gone from the answers.
// "local" is not marked as reasoning, so "high" becomes "off", while "deep" keeps "xhigh". The
// model is checked before the level, and null or wrongly typed values count as absent where no
// error is expected.
TEST_F(ChatsSettings, TheModelMustBeInTheLiveCatalogAndTheLevelFitsIt) {
  settings(R"({"customProvider":{"baseUrl":"http://127.0.0.1:9","models":["local",{"id":"deep","reasoning":true}]}})");
  start();
  put_session("chat_x", session("chat_x", R"("settings":{"thinkingLevel":"low","extra":1})"));
  struct Case {
    std::string body;
    int status;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {R"({"model":{"provider":"openai-compat","id":"local"},"thinkingLevel":"high"})", 200,
       R"({"settings":{"model":{"provider":"openai-compat","id":"local"},"thinkingLevel":"off"}})"},
      {R"({"model":{"provider":"openai-compat","id":"deep"},"thinkingLevel":"xhigh","other":1})", 200,
       R"({"settings":{"model":{"provider":"openai-compat","id":"deep"},"thinkingLevel":"xhigh"}})"},
      {R"({"model":{"provider":"anthropic-api","id":"claude-x"},"thinkingLevel":"High"})", 400,
       R"({"error":"unknown model anthropic-api:claude-x; supported: openai-compat:local, openai-compat:deep"})"},
      {R"({"model":"local"})", 400,
       R"({"error":"unknown model :; supported: openai-compat:local, openai-compat:deep"})"},
      {R"({"thinkingLevel":"High"})", 400,
       R"({"error":"unknown thinking level \"High\"; supported: off, minimal, low, medium, high, xhigh, max"})"},
      {R"([])", 400, R"({"error":"the body must be the complete settings object"})"},
      {R"({"model":null,"thinkingLevel":5})", 200, R"({"settings":null})"},
  };
  for (const auto& c : cases) {
    // The raw file text is compared later, so a refused request may not even rewrite the file with
    // equivalent content.
    auto before = testing::read_file(data.path() / "chats" / "chat_x.json");
    auto reply = send("PUT", "/api/chats/chat_x/settings", c.body);
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_EQ(reply.body, c.answer) << c.body;
    if (c.status != 200) {
      EXPECT_EQ(testing::read_file(data.path() / "chats" / "chat_x.json"), before) << c.body;
    } else {
      EXPECT_EQ(compact(json(reply)["settings"]), compact(store::settings_value(stored(data.path(), "chat_x").settings)));
    }
  }
  EXPECT_EQ(stored(data.path(), "chat_x").updated_at, "2024-01-01T00:00:00.000Z");
  // The same body gets 400 for chat_x, so here the session is looked up before the body's shape is
  // checked, the reverse of the rename.
  EXPECT_EQ(send("PUT", "/api/chats/chat_none/settings", "[]").status, 404);
  EXPECT_TRUE(events->take(rt).empty());
}

TEST_F(ChatsSettings, ALevelAloneFitsTheModelTheSessionWouldUseNow) {
  // Two catalog rows are altered: one allows only off, low and high, the other lists no levels at
  // all. The session has no model of its own, so the strong slot decides which row applies.
  auto capped = catalog::anthropic_catalog()[0];
  capped.thinking_levels = {engine::ThinkingLevel::Off, engine::ThinkingLevel::Low, engine::ThinkingLevel::High};
  auto bare = catalog::anthropic_catalog()[1];
  bare.thinking_levels.clear();
  start(std::make_shared<testing::CatalogProvider>(std::vector{capped, bare}));
  put_session("chat_x", session("chat_x"));
  auto put_level = [&](std::string_view level) {
    return send("PUT", "/api/chats/chat_x/settings", R"({"thinkingLevel":")" + std::string(level) + R"("})").body;
  };

  // No model anywhere: the level is kept as given.
  EXPECT_EQ(put_level("max"), R"({"settings":{"thinkingLevel":"max"}})");
  settings(R"({"models":{"strong":{"model":{"provider":"anthropic-api","id":"claude-opus-4-1"}}}})");
  // A level the row lacks drops to the nearest lower one it has: "max" becomes "high", and
  // "minimal" becomes "off" rather than rising to "low".
  EXPECT_EQ(put_level("max"), R"({"settings":{"thinkingLevel":"high"}})");
  EXPECT_EQ(put_level("minimal"), R"({"settings":{"thinkingLevel":"off"}})");
  // A row that lists no levels leaves the level alone.
  settings(R"({"models":{"strong":{"model":{"provider":"anthropic-api","id":"claude-sonnet-4-5"}}}})");
  // "medium" is also missing from the capped row, so getting it back unchanged shows that the new
  // slot's row was used.
  EXPECT_EQ(put_level("medium"), R"({"settings":{"thinkingLevel":"medium"}})");
}

}  // namespace
}  // namespace veltrani::api
