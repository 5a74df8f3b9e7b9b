// The activity view: what a job's usage costs at the catalog's prices, the
// feed of running jobs and extraction parts over HTTP, and the abort of a
// job, an extraction run or a turn with each of its answers.
#include "api/routes/activity.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <csignal>
#include <limits>

#include "api/catalog.h"
#include "api/state.h"
#include "api/testing/chats_fixture.h"

namespace veltrani::api {
namespace {

using core::Json;
using testing::ChatsFixture;
using testing::write_file;

// Builds a catalog row with prices and window each optional, so that a test can leave out either
// one.
agents::CatalogModel bare_row(std::string provider, std::string id, std::optional<engine::Pricing> prices,
                              std::optional<std::uint64_t> context) {
  agents::CatalogModel row;
  row.provider = std::move(provider);
  row.id = std::move(id);
  row.label = row.id;
  row.prices = prices;
  row.context_window = context;
  return row;
}

// Priced at 3 / 15 / 0.3 / 3.75 per million with a 200000 window; a local
// model with a window and no prices; a model whose id holds a colon.
std::vector<agents::CatalogModel> test_catalog() {
  // The 8192 given to the first model is not its context window, which the cases below expect to
  // be 200000. For the local model the same number is the window.
  return {catalog::anthropic_model("claude-x", "X", 8192, 3.0, 15.0),
          bare_row("openai-compat", "local", std::nullopt, 8192),
          bare_row("openai-compat", "org:half", engine::Pricing{0.5, 0, 0, 0}, std::nullopt)};
}

// Runs cost and window side by side on each usage, because they fail independently: a model can
// have a window and no prices, or prices and no window.
TEST(JobCost, PricesAndWindowsOfTheModelAUsageNames) {
  const auto rows = test_catalog();
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    std::optional<std::string> usage;
    std::optional<double> cost;
    std::optional<std::uint64_t> limit;
  };
  // Worked through for "all four counts": 1000 × 3 + 2000 × 15 + 10000 × 0.3 + 1000 × 3.75 = 39750
  // millionths. With the unusable counts only the last term is left, 3750. One token at 0.5 is
  // half a millionth and rounds to 1. The largest uint64 times 3 exceeds the range and is held at
  // kMax.
  const Case cases[] = {
      {"no usage", std::nullopt, std::nullopt, std::nullopt},
      {"no model", R"({"totals":{"inputTokens":5}})", std::nullopt, std::nullopt},
      {"a model that is not text", R"({"model":7,"totals":{"inputTokens":5}})", std::nullopt, std::nullopt},
      {"no colon", R"({"model":"anthropic-api","totals":{"inputTokens":5}})", std::nullopt, std::nullopt},
      {"not in the catalog", R"({"model":"anthropic-api:claude-y","totals":{"inputTokens":5}})", std::nullopt,
       std::nullopt},
      {"the provider compared exactly", R"({"model":"Anthropic-api:claude-x","totals":{}})", std::nullopt,
       std::nullopt},
      {"no prices keeps the window", R"({"model":"openai-compat:local","totals":{"inputTokens":1000}})",
       std::nullopt, 8192},
      {"no totals", R"({"model":"anthropic-api:claude-x"})", std::nullopt, 200000},
      {"all four counts", R"({"model":"anthropic-api:claude-x","totals":{"inputTokens":1000,"outputTokens":2000,)"
                          R"("cacheReadTokens":10000,"cacheWriteTokens":1000}})",
       39750 / 1e6, 200000},
      {"counts that are not whole and non-negative are 0",
       R"({"model":"anthropic-api:claude-x","totals":{"inputTokens":12.0,"outputTokens":-5,)"
       R"("cacheReadTokens":"7","cacheWriteTokens":1000}})",
       3750 / 1e6, 200000},
      {"the first colon splits; a half millionth rounds up",
       R"({"model":"openai-compat:org:half","totals":{"inputTokens":1}})", 1 / 1e6, std::nullopt},
      {"held to the unsigned range",
       R"({"model":"anthropic-api:claude-x","totals":{"inputTokens":18446744073709551615}})",
       static_cast<double>(kMax) / 1e6, 200000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An absent usage stays nullopt and is not turned into a JSON null, so the first case tests
    // the missing optional itself.
    std::optional<Json> usage;
    if (c.usage) usage = core::parse_json(*c.usage).value();
    // Exact comparison of doubles works here because the expected values are a whole number
    // divided by 1e6, the same last step the function takes.
    EXPECT_EQ(activity::job_cost_usd(rows, usage), c.cost);
    EXPECT_EQ(activity::context_limit(rows, usage), c.limit);
  }
  // Usage folded in memory holds signed integers.
  const std::optional<Json> folded = Json{{"model", "anthropic-api:claude-x"}, {"totals", {{"inputTokens", 1000}}}};
  // The literal 1000 is an int, so this passes through the signed branch, which the parsed cases
  // reach only with a negative count.
  EXPECT_EQ(activity::job_cost_usd(rows, folded), 0.003);
}

// Sets up stored jobs and registered extraction runs without starting any real work, so each test
// decides exactly what counts as running.
class ActivityTest : public ChatsFixture {
 protected:
  void start_with_catalog() { start(std::make_shared<testing::CatalogProvider>(test_catalog())); }

  // Writes a job file as raw text, not through the store, so that a test controls the order of
  // keys and can add ones the store does not know. `more` is a list of members without braces,
  // appended after "activity".
  void job(std::string_view id, std::string_view chat, std::string_view status, std::string_view more = "") {
    std::string text = R"({"id":")" + std::string(id) + R"(","kind":"research","chatId":")" + std::string(chat) +
                       R"(","toolCallId":"call_)" + std::string(id) + R"(","status":")" + std::string(status) +
                       R"(","activity":"searching")";
    if (!more.empty()) text += "," + std::string(more);
    write_file(data.path() / "jobs" / (std::string(id) + ".json"), text + "}");
  }

  // Registers a run of `parts` queued rows under one source and returns their token. The rows
  // share the token, so cancelling the run reaches every part, and the test can observe it through
  // the returned copy. Each test deregisters its runs itself.
  rt::CancellationToken run(const std::string& source, std::string title, std::uint32_t parts) {
    rt::CancellationToken token;
    std::vector<std::shared_ptr<agents::extraction::RunRow>> rows;
    // Drawn once for the run, so all its parts show the same "startedAt".
    const std::string started = state().extraction->next_started_at();
    // Parts count from 1, which is where the "#1" and "1/2" in the feed come from.
    for (std::uint32_t part = 1; part <= parts; ++part) {
      agents::extraction::RunStatus s;
      s.source = source;
      s.title = title;
      s.started_at = started;
      s.kind = "chat";
      s.part = part;
      s.total = parts;
      rows.push_back(std::make_shared<agents::extraction::RunRow>(std::move(s), token));
    }
    EXPECT_TRUE(state().extraction->register_run(source, std::move(rows)));
    return token;
  }

  testing::Reply abort(std::string_view body) { return send("POST", "/api/activity/abort", std::string(body)); }

  // Lists the keys in the order the object holds them; the feed tests check that order, not just
  // which keys are present.
  static std::vector<std::string> keys(const Json& object) {
    std::vector<std::string> out;
    for (const auto& [k, v] : object.items()) out.push_back(k);
    return out;
  }
};

// Puts one job in each situation that matters for the feed: fully known, finished, failed, session
// missing, session too new, and untitled session with an unpriced model.
TEST_F(ActivityTest, TheFeedListsRunningJobsWithTitleCostAndWindowThenTheExtractionParts) {
  start_with_catalog();
  put_session("chat_t", R"({"id":"chat_t","title":"Cells","messages":[]})");
  put_session("chat_u", R"({"id":"chat_u","messages":[]})");
  // The version 2 is what makes this session too new to read, so its title "Later" must not appear
  // in the feed.
  put_session("chat_new", R"({"id":"chat_new","title":"Later","version":2,"messages":[]})");
  // Carries a "costUsd" of its own and an extra key after it, to show that the stale value is
  // replaced in place and the unknown key survives.
  job("job_1", "chat_t", "running",
      R"("usage":{"model":"anthropic-api:claude-x","totals":{"inputTokens":1000}},"costUsd":"stale","zeta":1)");
  job("job_2", "chat_t", "done", R"("delivery":{"kind":"result","status":"pending"},"result":{})");
  job("job_3", "chat_t", "error", R"("error":"x","errorCode":"job_failed")");
  job("job_4", "chat_gone", "running");
  job("job_5", "chat_new", "running");
  // This usage has no "totals" and its model has no prices, yet the window of 8192 must still be
  // found.
  job("job_6", "chat_u", "running", R"("usage":{"model":"openai-compat:local"})");
  run("chat_t", "Cells", 2);
  run("src_ab", "notes.md", 1);

  auto reply = send("GET", "/api/activity");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json body = json(reply);
  EXPECT_EQ(keys(body), (std::vector<std::string>{"jobs", "extractions", "graphRevision"}));

  const Json& jobs = body["jobs"];
  // Six jobs are stored; job_2 is done and job_3 failed, which leaves four.
  ASSERT_EQ(jobs.size(), 4u) << jobs.dump();
  std::vector<std::string> listed;
  for (const auto& j : jobs) listed.push_back(j["id"]);
  EXPECT_EQ(listed, (std::vector<std::string>{"job_1", "job_4", "job_5", "job_6"}));

  // The carried "costUsd" takes the computed cost where it stood.
  EXPECT_EQ(keys(jobs[0]),
            (std::vector<std::string>{"id", "kind", "chatId", "toolCallId", "status", "activity", "usage", "costUsd",
                                      "zeta", "sessionTitle", "contextLimit"}));
  EXPECT_EQ(jobs[0]["sessionTitle"], "Cells");
  EXPECT_EQ(jobs[0]["costUsd"], 0.003);
  EXPECT_EQ(jobs[0]["contextLimit"], 200000);
  struct Shown {
    const char* why;
    Json title, cost, limit;
  };
  // One row for each of job_4, job_5 and job_6, in that order. job_1 is checked separately above,
  // hence the offset of one in the loop.
  const Shown shown[] = {
      {"session deleted, no usage", nullptr, nullptr, nullptr},
      {"session too new", nullptr, nullptr, nullptr},
      {"untitled session, unpriced model", nullptr, nullptr, 8192},
  };
  for (std::size_t i = 0; i < std::size(shown); ++i) {
    SCOPED_TRACE(shown[i].why);
    const Json& j = jobs[i + 1];
    EXPECT_EQ(j["sessionTitle"], shown[i].title);
    EXPECT_EQ(j["costUsd"], shown[i].cost);
    EXPECT_EQ(j["contextLimit"], shown[i].limit);
  }

  // The start times cannot be known in advance, so they are read from the reply. Index 0 is the
  // first part of "chat_t" and index 2 the only part of "src_ab"; using the first time for both
  // parts of "chat_t" also checks that they share it.
  const std::string started_t = body["extractions"][0]["startedAt"];
  const std::string started_s = body["extractions"][2]["startedAt"];
  // Compared as compact text, which fixes key order and row order as well. A run of two parts has
  // "1/2" and "2/2" added to its title, while a single part keeps the title plain.
  EXPECT_EQ(compact(body["extractions"]),
            R"([{"id":"chat_t#1","chatId":"chat_t","part":1,"title":"Cells 1/2","phase":"queued","startedAt":")" +
                started_t +
                R"("},{"id":"chat_t#2","chatId":"chat_t","part":2,"title":"Cells 2/2","phase":"queued","startedAt":")" +
                started_t + R"("},{"id":"src_ab#1","chatId":"src_ab","part":1,"title":"notes.md","phase":"queued",)"
                            R"("startedAt":")" +
                started_s + R"("}])");
  EXPECT_EQ(body["graphRevision"], state().graph->revision());
  state().extraction->deregister("chat_t", "done");
  state().extraction->deregister("src_ab", "done");
}

// First shows that an empty store gives empty lists and not an error, then breaks the folder to
// show that an unreadable one is not mistaken for empty.
TEST_F(ActivityTest, AJobFolderThatCannotBeListedFailsTheFeed) {
  start_with_catalog();
  EXPECT_EQ(send("GET", "/api/activity").body,
            R"({"jobs":[],"extractions":[],"graphRevision":)" + std::to_string(state().graph->revision()) + "}");
  std::filesystem::remove_all(data.path() / "jobs");
  // A regular file in the folder's place cannot be listed, even by root, whom permission bits
  // would not stop.
  write_file(data.path() / "jobs", "not a folder");
  auto reply = send("GET", "/api/activity");
  EXPECT_EQ(reply.status, 500);
  const Json body = json(reply);
  // "error" is the only key: no empty "jobs" list stands beside it that a client could take for a
  // real answer.
  EXPECT_EQ(keys(body), std::vector<std::string>{"error"});
  EXPECT_TRUE(body.value("error", "").starts_with("your input could not be saved: ")) << reply.body;
}

// Sends one body per refusal, plus the one unknown target that is not refused, and compares status
// and exact text.
TEST_F(ActivityTest, AbortRefusals) {
  start_with_catalog();
  job("job_done", "chat_gone", "done", R"("result":{})");
  struct Case {
    std::string body;
    int status;
    std::string answer;
  };
  const std::string id_required = R"({"error":"id is required"})";
  const Case cases[] = {
      {R"({"kind":"nonsense","id":"  "})", 400, id_required},
      {R"({"kind":"job","id":"a#1"})", 400, id_required},
      {R"({"kind":"job","id":"../x"})", 400, id_required},
      {R"({"kind":"job","id":5})", 400, id_required},
      {R"({"kind":"job"})", 400, id_required},
      {R"(["job","x"])", 400, id_required},
      {R"({"kind":"JOB","id":"x"})", 400, R"({"error":"unknown abort kind \"JOB\""})"},
      {R"({"id":"x"})", 400, R"({"error":"unknown abort kind \"\""})"},
      {R"({"kind":"a\"b\\","id":"x"})", 400, R"({"error":"unknown abort kind \"a\\\"b\\\\\""})"},
      {R"({"kind":"job","id":"job_none"})", 404, R"({"error":"no such job","code":"not_found"})"},
      {R"({"kind":"job","id":" job_done\t"})", 409,
       R"({"error":"the job's computation already finished","code":"not_running"})"},
      {R"({"kind":"turn","id":"chat_none"})", 409, R"({"error":"no turn is running","code":"not_running"})"},
      {R"({"kind":"extraction","id":"chat_none"})", 200, R"({"ok":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto reply = abort(c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.answer);
  }
  // Text that does not parse gets its own message, different from the "id is required" given to
  // valid JSON of the wrong shape.
  auto not_json = abort("{kind");
  EXPECT_EQ(not_json.status, 400);
  EXPECT_TRUE(not_json.body.starts_with("the request body is not valid JSON")) << not_json.body;
}

// Checks the three effects of a successful abort: the token is cancelled, the stored record has
// become an error, and the change is announced.
TEST_F(ActivityTest, AbortingARunningJobSavesItThenStopsIt) {
  start_with_catalog();
  job("job_r", "chat_gone", "running");
  // Stands in for the running computation: the abort can reach a job only through the token
  // registered under its id.
  auto token = state().aborts->register_job("job_r");

  auto reply = abort(R"({"kind":"job","id":"job_r"})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, R"({"ok":true})");
  EXPECT_TRUE(token.is_cancelled());
  auto record = state().jobs->load("job_r").value();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->status, store::JobStatus::Error);
  // The code is what sets a deliberate stop apart from a job that failed by itself, such as one
  // stored with "job_failed".
  EXPECT_EQ(record->error_code, "aborted_by_learner");
  const auto announced = events->take(rt);
  // Looks for the name among everything announced, since other events may arrive as well.
  EXPECT_NE(std::find(announced.begin(), announced.end(), "jobs-changed"), announced.end());

  // The token is still registered at this point, so the 409 comes from the stored status, which no
  // longer says running.
  EXPECT_EQ(abort(R"({"kind":"job","id":"job_r"})").status, 409);
  state().aborts->unregister("job_r", token);
}

// Root passes every permission check but not the file-size limit: the
// aborted record cannot be written while the running one still reads. A
// job reported stopped would run again after a restart.
TEST_F(ActivityTest, AnAbortThatCannotBeSavedIsAFailure) {
  start_with_catalog();
  job("job_r", "chat_gone", "running");
  auto token = state().aborts->register_job("job_r");
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  // Exceeding the limit raises SIGXFSZ, which ends the process by default. With the signal
  // ignored, the write fails with an error that the store can report.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit tiny = before;
  // Sixteen bytes are fewer than any job record needs. Only the soft limit is lowered, so the
  // process may raise it again afterwards without privileges.
  tiny.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
  auto reply = abort(R"({"kind":"job","id":"job_r"})");
  ::setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, old_handler);

  // Checked after the limit and the signal handler are restored, so a failing expectation can
  // still write its output to a file.
  EXPECT_EQ(reply.status, 500);
  EXPECT_TRUE(json(reply).value("error", "").starts_with("your input could not be saved: ")) << reply.body;
  // The token must be untouched: stopping the work while the record still says running would leave
  // a job that looks alive with nothing behind it.
  EXPECT_FALSE(token.is_cancelled());
  EXPECT_EQ(state().jobs->load("job_r").value()->status, store::JobStatus::Running);
  state().aborts->unregister("job_r", token);
}

// Extractions and turns have no record to save, so the abort only has to reach the right token.
TEST_F(ActivityTest, AbortingAnExtractionOrATurnCancelsItsToken) {
  start_with_catalog();
  auto extraction = run("chat_t", "Cells", 2);
  auto other = run("chat_u", "Other", 1);
  // The id is padded on purpose: the trimmed form must be the one passed on, not just the one that
  // is validated.
  EXPECT_EQ(abort(R"({"kind":"extraction","id":" chat_t "})").body, R"({"ok":true})");
  EXPECT_TRUE(extraction.is_cancelled());
  // Without this second run, an abort that cancelled every extraction would pass unnoticed.
  EXPECT_FALSE(other.is_cancelled());
  state().extraction->deregister("chat_t", "aborted");
  state().extraction->deregister("chat_u", "done");

  auto turn = state().turns.try_register("chat_t");
  ASSERT_TRUE(turn);
  EXPECT_EQ(abort(R"({"kind":"turn","id":"chat_t"})").body, R"({"ok":true})");
  EXPECT_TRUE(turn->cancel().is_cancelled());
  state().turns.unregister("chat_t", *turn);
  // Once unregistered, the turn is unknown again, and the same request that just succeeded is
  // answered with a refusal.
  EXPECT_EQ(abort(R"({"kind":"turn","id":"chat_t"})").status, 409);
}

}  // namespace
}  // namespace veltrani::api
