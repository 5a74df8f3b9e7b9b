// GET /api/chats and GET /api/chats/{id} over HTTP.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "api/catalog.h"
#include "api/testing/chats_fixture.h"
#include "logging/log.h"
#include "store/graph/coverage.h"

namespace veltrani::api {
namespace {

using testing::ChatsFixture;

// Builds the text of a session file. `more` is pasted in as raw members without a trailing comma,
// and nothing is escaped: session("chat_b") gives {"id":"chat_b","title":"T
// chat_b","messages":[]}.
std::string session(std::string_view id, std::string_view more = "", std::string_view messages = "[]") {
  std::string text = R"({"id":")" + std::string(id) + R"(","title":"T )" + std::string(id) + R"(",)";
  if (!more.empty()) text += std::string(more) + ",";
  return text + R"("messages":)" + std::string(messages) + "}";
}

// A quiz call with no tool result after it, which leaves the question waiting for the learner.
constexpr std::string_view kOpenQuestion =
    R"([{"role":"assistant","id":"a1","content":[{"type":"toolCall","id":"q1","name":"quiz","arguments":{}}]}])";
// Here the tool result is present and the problem still counts as open in a practice session,
// unlike the quiz above, which waits because it has no result.
constexpr std::string_view kOpenProblem =
    R"([{"role":"assistant","id":"a1","content":[{"type":"toolCall","id":"p1","name":"problem","arguments":{}}]},
        {"role":"toolResult","id":"r1","toolCallId":"p1","toolName":"problem","content":[],"isError":false}])";

class ChatsList : public ChatsFixture {};

TEST_F(ChatsList, NewestFirstUndatedLastTiesByIdAndUnreadableFilesLeftOut) {
  start();
  // With no sessions the list is an empty array, not null or a missing key.
  EXPECT_EQ(send("GET", "/api/chats").body, R"({"chats":[]})");

  // chat_a and chat_d share one time to test the tie, chat_c is newer, and chat_b has no time at
  // all.
  put_session("chat_a", session("chat_a", R"("updatedAt":"2024-02-01T00:00:00.000Z")"));
  put_session("chat_b", session("chat_b"));
  put_session("chat_c", session("chat_c", R"("updatedAt":"2024-03-01T00:00:00.000Z")"));
  put_session("chat_d", session("chat_d", R"("updatedAt":"2024-02-01T00:00:00.000Z")"));
  // Cut off in the middle of the object, so the load itself fails and a warning is expected.
  put_session("chat_e", "{\"id\": \"chat_e\", ");
  // Well-formed JSON, but with a version that yields no record. It has to vanish from the list
  // without a warning.
  put_session("chat_f", session("chat_f", R"("version":2)"));
  logging::ScopedCapture log;

  auto reply = send("GET", "/api/chats");
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("content-type"), "application/json");
  std::vector<std::string> ids;
  const auto listed = json(reply);
  for (const auto& row : listed["chats"]) ids.push_back(row["id"]);
  // March comes first, then the February pair in the order of their ids, then the undated chat_b.
  // chat_e and chat_f are missing.
  EXPECT_EQ(ids, (std::vector<std::string>{"chat_c", "chat_a", "chat_d", "chat_b"}));

  int dropped = 0;
  for (const auto& r : log.records()) {
    if (r.message == "session row dropped from list") {
      ++dropped;
      EXPECT_EQ(r.field("chat"), "chat_e");
      EXPECT_NE(r.field("error").find("corrupt store file"), std::string::npos);
    }
  }
  // Exactly one warning: chat_e is logged, and chat_f is left out in silence.
  EXPECT_EQ(dropped, 1);
}

TEST_F(ChatsList, RowsShowKindPhaseWhatWaitsAndTheLiveTurnState) {
  start();
  put_session("chat_p", session("chat_p",
                                R"("createdAt":"2024-01-01T00:00:00.000Z","updatedAt":"2024-01-02T00:00:00.000Z",)"
                                R"("kind":"practice","settings":{"thinkingLevel":"low"},"attachmentsBytes":42)",
                                kOpenProblem));
  // The same messages as chat_p under another kind, so any difference between the two rows'
  // problem flags comes from the kind alone.
  put_session("chat_q", session("chat_q", R"("kind":"lecture")", kOpenProblem));
  put_session("chat_r", session("chat_r", "", kOpenQuestion));
  // Registering a turn is enough to make the session busy; no model has to run. The compacting
  // flag goes to a different session, so a mix-up of the two flags would show.
  auto turn = state().turns.try_register("chat_r");
  state().turns.set_compacting("chat_q", true);

  auto rows = json(send("GET", "/api/chats"))["chats"];
  // chat_p has the only time and comes first; chat_q and chat_r are undated and follow in id
  // order. The indexes below depend on this.
  ASSERT_EQ(rows.size(), 3u);
  // Compared as text, so a changed key order or an extra key fails the test as well as a wrong
  // value.
  EXPECT_EQ(compact(rows[0]),
            R"({"id":"chat_p","title":"T chat_p","createdAt":"2024-01-01T00:00:00.000Z",)"
            R"("updatedAt":"2024-01-02T00:00:00.000Z","kind":"practice","messageCount":2,"phase":"practice",)"
            R"("pendingQuestion":false,"pendingProblem":true,"settings":{"thinkingLevel":"low"},"busy":false,)"
            R"("compacting":false,"attachmentsBytes":42})");
  // Another kind is shown as teaching, and its problems are not pending.
  EXPECT_EQ(compact(rows[1]),
            R"({"id":"chat_q","title":"T chat_q","createdAt":null,"updatedAt":null,"kind":"teach","messageCount":2,)"
            R"("phase":"probe","pendingQuestion":false,"pendingProblem":false,"settings":null,"busy":false,)"
            R"("compacting":true,"attachmentsBytes":0})");
  EXPECT_EQ(rows[2]["pendingQuestion"], true);
  EXPECT_EQ(rows[2]["busy"], true);
}

class ChatsRead : public ChatsFixture {};

TEST_F(ChatsRead, UnknownAndUnsafeIdsAreNotFound) {
  start();
  // One well-formed id without a session, and two with dots, the last of which decodes to "...".
  // All must give the same body, so the answer does not tell a refused id from an absent one.
  for (const char* target : {"/api/chats/chat_none", "/api/chats/a.b", "/api/chats/..%2E"}) {
    auto reply = send("GET", target);
    EXPECT_EQ(reply.status, 404) << target;
    EXPECT_EQ(reply.body, R"({"error":"unknown session","code":"not_found"})") << target;
  }
  // A capture is one path segment: one that decodes to a "/" never reaches
  // the handler.
  auto reply = send("GET", "/api/chats/..%2Fsettings");
  // Refused before routing to the session read, hence a plain text body in place of the JSON
  // error.
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, "Invalid URL");
}

TEST_F(ChatsRead, TheLearnersViewWithTurnStateAndTheKeysAClientAlwaysFinds) {
  start();
  put_session("chat_v", session("chat_v", R"("updatedAt":"2024-01-02T00:00:00.000Z")",
                                R"([{"role":"assistant","id":"a1","content":[{"type":"toolCall","id":"o1",
                                    "name":"open_response","arguments":{"prompt":"Why?","modelAnswer":"secret"}}]}])"));
  auto first = json(send("GET", "/api/chats/chat_v"));
  std::vector<std::string> keys;
  for (const auto& [key, value] : first.items()) keys.push_back(key);
  // The record's own keys come first, then those read_sync adds, in the order it adds them.
  // "turnError" is missing because no notice has been set yet.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "updatedAt", "messages", "pricing",
                                            "turnInFlight", "compacting", "coverage", "subject", "annotations",
                                            "attachments", "attachmentsBytes"}));
  // The model answer is taken out of what the learner receives, while the prompt stays.
  EXPECT_EQ(compact(first["messages"][0]["content"][0]["arguments"]), R"({"prompt":"Why?"})");
  // The file still holds the answer: the view is cut from a copy and the read writes nothing of it
  // back.
  EXPECT_NE(testing::read_file(data.path() / "chats" / "chat_v.json").find("secret"), std::string::npos);
  EXPECT_EQ(compact(first["subject"]), "null");
  EXPECT_EQ(compact(first["annotations"]), "[]");
  EXPECT_EQ(first["attachmentsBytes"], 0);

  state().turns.set_notice("chat_v", "the reply could not be saved");
  auto turn = state().turns.try_register("chat_v");
  // Read twice to show that reading does not use up the notice: the second reply must carry it
  // too.
  for (int read = 0; read < 2; ++read) {
    auto again = json(send("GET", "/api/chats/chat_v"));
    EXPECT_EQ(again["turnError"], "the reply could not be saved");
    EXPECT_EQ(again["turnInFlight"], true);
  }
}

TEST_F(ChatsRead, PricingUsesTheCatalogsPricesPerCall) {
  // The turns below name both anthropic-api and claude-cli models, so the provider under test
  // offers the two catalogs joined.
  auto rows = catalog::anthropic_catalog();
  auto aliases = catalog::claude_cli_catalog();
  rows.insert(rows.end(), aliases.begin(), aliases.end());
  start(std::make_shared<testing::CatalogProvider>(rows));
  // Only t1 costs anything. t2 has a priced model but no steps, t3 has no provider in its stamp,
  // t4 names an unknown model, t5 finds no price and t6 has no model.
  put_session("chat_m", session("chat_m", R"("turns":[
      {"id":"t1","model":"anthropic-api:claude-sonnet-4-5","steps":[{"inputTokens":1000000},{"outputTokens":2000}]},
      {"id":"t2","model":"anthropic-api:claude-sonnet-4-5","steps":[]},
      {"id":"t3","model":"claude-sonnet-4-5","steps":[{"inputTokens":5}]},
      {"id":"t4","model":"anthropic-api:claude-9","steps":[{"inputTokens":5}]},
      {"id":"t5","model":"claude-cli:opus","steps":[{"inputTokens":5}]},
      {"id":"t6","steps":[{"inputTokens":5}]}])"));
  auto pricing = json(send("GET", "/api/chats/chat_m"))["pricing"];
  // All of it comes from t1: a million input tokens at 3 dollars a million make 3.00, and 2,000
  // output tokens at 15 make 0.03.
  EXPECT_DOUBLE_EQ(pricing["totalUsd"].get<double>(), 3.03);
  EXPECT_EQ(pricing["turns"], 6);
  // t3, t4, t5 and t6. t2 is not among them, since its model has a price.
  EXPECT_EQ(pricing["unpricedTurns"], 4);
}

TEST_F(ChatsRead, CoverageCountsWhatTheMapHoldsOfThisSession) {
  start();
  const std::string messages =
      R"([{"role":"assistant","id":"a1","content":[{"type":"text","text":"Cells are the unit of life."}]},
          {"role":"assistant","id":"a2","content":[{"type":"text","text":"Membranes separate inside from outside."}]}])";
  put_session("chat_g", session("chat_g", "", messages));
  // Parsed from the same text as the stored file, so the fingerprints computed here equal those
  // the route computes.
  auto record = store::SessionRecord::from_json(core::parse_json(session("chat_g", "", messages)).value()).value();
  auto units = store::coverage::extractable_units(record);
  // An assertion that stops the test, because both units are indexed below.
  ASSERT_EQ(units.size(), 2u);
  // The first row covers a1. The second belongs to this session but matches no unit, so it covers
  // nothing. The third has the fingerprint of a2 under another session, so it must neither cover
  // a2 nor bring its 2099 date into this session.
  testing::write_file(data.path() / "graph" / "coverage.jsonl",
                      R"({"chatId":"chat_g","fp":")" + units[0].fp + R"(","tokens":7,"foldedAt":"2024-05-01"})" "\n"
                      R"({"chatId":"chat_g","fp":"other","tokens":1,"foldedAt":"2024-04-01"})" "\n"
                      R"({"chatId":"chat_x","fp":")" + units[1].fp + R"(","tokens":7,"foldedAt":"2099-01-01"})" "\n");
  // The expected tokens are those of the units themselves; the 7 written in the rows must not
  // appear.
  EXPECT_EQ(compact(json(send("GET", "/api/chats/chat_g"))["coverage"]),
            R"({"totalMessages":2,"coveredCount":1,"uncoveredCount":1,"coveredTokens":)" +
                std::to_string(units[0].tokens) + R"(,"uncoveredTokens":)" + std::to_string(units[1].tokens) +
                R"(,"running":false,"lastFoldedAt":"2024-05-01","lastError":null})");

  // A run in flight for this session, and its last failure with and
  // without a code.
  agents::extraction::RunStatus status;
  // The source is what the route compares with the session id to decide whether a run is in
  // flight.
  status.source = "chat_g";
  status.started_at = "2024-05-02T00:00:00.000Z#0";
  // Only the registry entry is made; no extraction work runs behind it.
  ASSERT_TRUE(state().extraction->register_run(
      "chat_g", {std::make_shared<agents::extraction::RunRow>(status, rt::CancellationToken{})}));
  // A failure without a code must still show the key, as null. It is recorded while the run is
  // registered, so "running" and "lastError" are seen together.
  state().extraction->record_failure("chat_g", "1 of 2 extraction part(s) failed: overloaded", std::nullopt);
  auto live = json(send("GET", "/api/chats/chat_g"))["coverage"];
  EXPECT_EQ(live["running"], true);
  EXPECT_EQ(live["lastError"]["message"], "1 of 2 extraction part(s) failed: overloaded");
  EXPECT_EQ(compact(live["lastError"]["code"]), "null");
  // The error object has exactly three keys, "at", "message" and "code", with "at" in front.
  EXPECT_EQ(live["lastError"].size(), 3u);
  EXPECT_EQ(live["lastError"].begin().key(), "at");
  // Ends the registered run, so the next read must show "running" as false while a failure is
  // still reported.
  state().extraction->deregister("chat_g", "done");
  state().extraction->record_failure("chat_g", "No model is set up.", "models_not_configured");
  live = json(send("GET", "/api/chats/chat_g"))["coverage"];
  EXPECT_EQ(live["running"], false);
  // The later failure has taken the place of the one without a code.
  EXPECT_EQ(live["lastError"]["code"], "models_not_configured");
  state().extraction->clear_failure("chat_g");

  // Rows that cannot be read count as none.
  std::filesystem::remove(data.path() / "graph" / "coverage.jsonl");
  // A directory under the file's name makes the rows unreadable. The file has to be removed first,
  // since a directory cannot be created over it.
  std::filesystem::create_directories(data.path() / "graph" / "coverage.jsonl");
  auto coverage = json(send("GET", "/api/chats/chat_g"))["coverage"];
  // a1 was covered before; with no readable rows both units count as uncovered, and the request
  // still succeeds.
  EXPECT_EQ(coverage["uncoveredCount"], 2);
  EXPECT_EQ(compact(coverage["lastFoldedAt"]), "null");
}

// The after-turn follow-up starts the gated run: here no models are set
// up, so the run is refused and the refusal becomes the session's failure.
TEST_F(ChatsRead, TheAfterTurnFollowUpStartsAGatedRun) {
  start();
  // 4096 * 4 is 16,384 letters, enough for the follow-up to start a run, where the text "Short."
  // is not.
  const std::string long_prose = std::string(4096 * 4, 'a');
  put_session("chat_long", session("chat_long", "",
                                   R"([{"role":"assistant","id":"a1","content":[{"type":"text","text":")" + long_prose +
                                       R"("}]}])"));
  put_session("chat_short", session("chat_short", "",
                                    R"([{"role":"assistant","id":"a1","content":[{"type":"text","text":"Short."}]}])"));
  // Asked before the long session, so by the time the long one's failure is seen the short one has
  // had its chance to start.
  state().follow_ups->extract("chat_short");
  state().follow_ups->extract("chat_long");
  std::optional<agents::extraction::RunFailure> failure;
  // The run ends in the background, so its failure is polled for: at most 2,000 looks 5 ms apart,
  // about ten seconds, and the loop stops as soon as the failure appears.
  for (int i = 0; i < 2000 && !failure; ++i) {
    failure = state().extraction->last_failure("chat_long");
    if (!failure) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Stops the test if the wait ran out, since the next line dereferences the failure.
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->code, "models_not_configured");
  EXPECT_FALSE(state().extraction->last_failure("chat_short")) << "below one batch of prose nothing starts";
  // The same refusal must also reach a client through the session's read, not only the pipeline's
  // own record of it.
  auto coverage = json(send("GET", "/api/chats/chat_long"))["coverage"];
  EXPECT_EQ(coverage["lastError"]["code"], "models_not_configured");
}

}  // namespace
}  // namespace veltrani::api
