/*
 * Tests the extraction routes through a running server: starting a run by hand, listing the runs
 * in flight and summing what past runs cost. Sessions, sources and settings are written into a
 * data folder, the server is started with start_map, and replies are mostly compared as exact JSON
 * text. Cost figures come from records built by small JSON helpers and priced against a catalog
 * the test supplies. The pricing of a single call is also tested directly, at the edges of its
 * number range.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "agents/refusal.h"
#include "api/routes/graph.h"
#include "api/state.h"
#include "api/testing/graph_fixture.h"
#include "fmt/format.h"

namespace veltrani::api {
namespace {

class GraphRuns : public testing::GraphFixture {
 protected:
  // A test may end with runs in flight, as AStartedRunShowsWhileItLasts does, so they are aborted
  // and waited for before the fixture's parts are taken down. A test that never started the server
  // has no state to ask.
  ~GraphRuns() override {
    if (served) {
      for (const auto& run : state().extraction->statuses()) state().extraction->abort_source(run.source);
      wait_until([&] { return state().extraction->statuses().empty(); });
    }
  }

  static std::string compact(const core::Json& value) { return core::dump_compact(value).value(); }
  testing::Reply extract(std::string_view body) { return send("POST", "/api/graph/coverage/extract", std::string(body)); }

  // Polls every 5 ms for about 10 s, then asks one last time so that a change during the final
  // pause still counts.
  template <typename F>
  static bool wait_until(F done) {
    for (int i = 0; i < 2000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
  }

  // The session `id` whose record carries these extraction runs (a JSON array).
  void session_with_runs(std::string_view id, const std::string& runs) {
    // The texts are spliced in unescaped, so ids and runs must already be valid inside JSON.
    put_session(id, R"({"id":")" + std::string(id) +
                        R"(","title":"t","createdAt":"2025-03-01T00:00:00.000Z","updatedAt":"2025-03-01T00:00:00.000Z",)"
                        R"("messages":[],"extractions":)" + runs +
                        "}");
  }
  // The end stamp and the duration are fixed, so runs differ only in their start and stages.
  // Without stages the key is left out altogether.
  static std::string run(std::string_view started, std::string_view stages = "") {
    std::string out = R"({"startedAt":")" + std::string(started) + R"(","at":"2025-03-02T00:00:00.000Z","durationMs":12)";
    if (!stages.empty()) out += R"(,"stages":)" + std::string(stages);
    return out + "}";
  }
  // One call with a million input tokens by default, which makes a stage cost exactly the model's
  // input price: 3 per million gives 3.0 dollars. An empty model leaves the key out, as in a
  // record that doesn't say which model ran.
  static std::string stage(std::string_view model, std::string_view steps = R"([{"inputTokens":1000000}])") {
    std::string out = "{";
    if (!model.empty()) out += R"("model":")" + std::string(model) + R"(",)";
    return out + R"("steps":)" + std::string(steps) + "}";
  }
  // With no prices given the row stands for a model the catalog lists but can't price, which is a
  // different path from a model it doesn't list.
  static agents::CatalogModel row(std::string provider, std::string id, std::optional<engine::Pricing> prices) {
    agents::CatalogModel m;
    m.provider = std::move(provider);
    m.id = std::move(id);
    m.prices = prices;
    return m;
  }
};

// The cases follow the order of the checks: the shape of the body, then the session, then the
// models.
TEST_F(GraphRuns, ExtractChecksTheRequestInOrder) {
  titled_session("chat_a", "Cells");
  // A file where an unchecked id would find one.
  testing::write_file(data.path() / "chat_b.json", R"({"id":"chat_b"})");
  start_map();
  struct Case {
    std::string body;
    int status;
    std::string answer;
  };
  const std::string required = R"({"error":"chatId is required"})";
  const std::string unknown = R"({"error":"unknown session","code":"not_found"})";
  // An array has no chatId to look up and is answered like an empty object. The escaped NUL
  // reaches the server as a real character at the end of the id and must not be trimmed or cut
  // off, or chat_a would be found. The last case proves that surrounding spaces are trimmed, as it
  // gets as far as the models.
  const std::vector<Case> cases = {
      {"{}", 400, required},
      {"[]", 400, required},
      {R"({"chatId":"   "})", 400, required},
      {R"({"chatId":" \t\n"})", 400, required},
      {R"({"chatId":7})", 400, required},
      {R"({"chatId":["chat_a"]})", 400, required},
      {R"({"chatId":"chat_none"})", 404, unknown},
      {R"({"chatId":"../chat_b"})", 404, unknown},
      {R"({"chatId":"chats/../chat_a"})", 404, unknown},
      {R"({"chatId":"chat_a\u0000"})", 404, unknown},
      // Past the checks, no model is set up yet.
      {R"({"chatId":"  chat_a "})", 503, compact(agents::Refusal{agents::Refusal::ModelsNotConfigured{{agents::slots::Slot::Strong}}}.envelope())},
  };
  for (const auto& c : cases) {
    auto r = extract(c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.answer) << c.body;
  }
  EXPECT_EQ(extract("not json").status, 400);
  // No request in the table may have started a run, not even the one that reached the last check.
  EXPECT_TRUE(state().extraction->statuses().empty());
}

TEST_F(GraphRuns, RefusedStagesAnswerTheFirstRefusal) {
  using agents::Refusal;
  struct Case {
    std::string settings;
    Refusal expected;
  };
  const std::string keyless = R"({"model":{"provider":"keyless","id":"m"}})";
  const std::string scripted = R"({"model":{"provider":"scripted","id":"scripted-model"}})";
  // In the third case the extractor is admitted with only the cheap slot set up, so the loop goes
  // on to the auditor and its missing key is what the client sees.
  const std::vector<Case> cases = {
      {"{}", Refusal{Refusal::ModelsNotConfigured{{agents::slots::Slot::Strong}}}},
      // The extractor's refusal, although the auditor has none set up either.
      {R"({"models":{"studentFallback":false},"agent":{"models":{"extractor":)" + keyless + "}}}",
       Refusal{Refusal::ProviderKeyMissing{"keyless", {agents::slots::Slot::Cheap}, std::nullopt}}},
      {R"({"models":{"cheap":)" + scripted + R"(},"agent":{"models":{"auditor":)" + keyless + "}}}",
       Refusal{Refusal::ProviderKeyMissing{"keyless", {agents::slots::Slot::Cheap}, std::nullopt}}},
  };
  titled_session("chat_a", "Cells");
  start_map();
  for (const auto& c : cases) {
    // The settings change while the server runs; each request must resolve them again, or every
    // case would get the answer of the first.
    settings(c.settings);
    auto r = extract(R"({"chatId":"chat_a"})");
    EXPECT_EQ(r.status, 503) << c.settings;
    EXPECT_EQ(r.body, compact(c.expected.envelope())) << c.settings;
  }
  EXPECT_TRUE(state().extraction->statuses().empty());
}

TEST_F(GraphRuns, AStartedRunShowsWhileItLasts) {
  titled_session("chat_a", "Cells");
  titled_session("chat_b", "Tissues");
  settings(R"({"models":{"cheap":{"model":{"provider":"scripted","id":"scripted-model"}}}})");
  // One turn for each of the two runs started below. Both runs have to stay in flight until they
  // are aborted, since the test looks at them in between.
  engine->enqueue({{}, true});
  engine->enqueue({{}, true});
  start_map();
  EXPECT_EQ(send("GET", "/api/graph/status").body, R"({"runs":[]})");

  auto r = extract(R"({"chatId":"chat_a"})");
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.body, R"({"started":true})");
  // The 202 may arrive before the run has registered itself, so the status is polled rather than
  // read once.
  ASSERT_TRUE(wait_until([&] { return json(send("GET", "/api/graph/status"))["runs"].size() == 1; }));
  auto row = json(send("GET", "/api/graph/status"))["runs"][0];
  EXPECT_EQ(row["id"], "chat_a#1");
  EXPECT_EQ(row["chatId"], "chat_a");
  EXPECT_EQ(row["title"], "Cells");
  EXPECT_TRUE(json(send("GET", "/api/chats/chat_a"))["coverage"]["running"].get<bool>());

  // The leading space shows that the id is trimmed before it is compared with the runs in flight;
  // otherwise this would be an unknown session.
  auto again = extract(R"({"chatId":" chat_a"})");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body,
            R"({"error":"an extraction run is already in flight for this session","code":"extraction_running"})");
  // The limit of one run holds per session: chat_b may start while chat_a is still going.
  EXPECT_EQ(extract(R"({"chatId":"chat_b"})").status, 202);
  ASSERT_TRUE(wait_until([&] { return json(send("GET", "/api/graph/status"))["runs"].size() == 2; }));

  // Aborting by source ends only that session's run. The one for chat_b is left to the fixture's
  // destructor.
  state().extraction->abort_source("chat_a");
  ASSERT_TRUE(wait_until([&] { return json(send("GET", "/api/graph/status"))["runs"].size() == 1; }));
  EXPECT_FALSE(json(send("GET", "/api/chats/chat_a"))["coverage"]["running"].get<bool>());
}

TEST_F(GraphRuns, StatusRowsNameTheirParts) {
  start_map();
  std::vector<std::shared_ptr<agents::extraction::RunRow>> rows;
  // The rows are registered directly with no extraction behind them, so their phases stand still
  // and the whole answer can be compared as text.
  for (std::uint32_t part : {1u, 2u}) {
    agents::extraction::RunStatus s;
    s.source = "src_00000000000000aa";
    s.title = "week1.md";
    s.started_at = "2025-03-05T12:00:00.000Z#3";
    s.kind = "notes";
    // The part number ends up in the id, "#1", and together with the total in the title, "week1.md
    // 1/2".
    s.part = part;
    s.total = 2;
    s.phase = part == 1 ? agents::extraction::RunPhase::Auditing : agents::extraction::RunPhase::Queued;
    s.usage = core::Json{{"extractor", nullptr}};
    rows.push_back(std::make_shared<agents::extraction::RunRow>(s, rt::CancellationToken{}));
  }
  // Both parts are registered under one source, and the status must list them as separate rows in
  // this order.
  ASSERT_TRUE(state().extraction->register_run("src_00000000000000aa", rows));
  EXPECT_EQ(send("GET", "/api/graph/status").body,
            R"({"runs":[{"id":"src_00000000000000aa#1","chatId":"src_00000000000000aa","title":"week1.md 1/2",)"
            R"("phase":"auditing","startedAt":"2025-03-05T12:00:00.000Z#3","usage":{"extractor":null}},)"
            R"({"id":"src_00000000000000aa#2","chatId":"src_00000000000000aa","title":"week1.md 2/2",)"
            R"("phase":"queued","startedAt":"2025-03-05T12:00:00.000Z#3","usage":{"extractor":null}}]})");
}

// The dollars are floating-point even at zero, hence 0.0, while the two counts are whole numbers.
TEST_F(GraphRuns, NoRunsCostNothing) {
  start_map();
  EXPECT_EQ(send("GET", "/api/graph/costs").body,
            R"({"stages":{"extraction":{"usd":0.0},"audit":{"usd":0.0}},"unpricedRuns":0,"subscriptionRuns":0,)"
            R"("recent":[]})");
}

TEST_F(GraphRuns, StagesArePricedFromTheLiveCatalog) {
  // Dollars per million tokens, in the order input, output, cache read, cache write. The other two
  // models are listed without prices, and the runs below also name models that aren't listed at
  // all.
  provider->rows = {row("anthropic-api", "m3", engine::Pricing{3, 15, 0.25, 3.75}),
                    row("claude-cli", "opus", std::nullopt), row("openai-compat", "free", std::nullopt)};
  // The first run costs 3.0 for extraction and 100,000 output tokens at 15, so 1.5, for the audit.
  // The second has two subscription stages, one not in the catalog and one without a price. The
  // third and fourth give two unpriced stages each. The fifth made no calls and the sixth has no
  // stages, so both add only a row.
  const std::string runs =
      "[" + run("2025-03-01T00:00:01.000Z", "{\"extractor\":" + stage("anthropic-api:m3") +
                                                ",\"auditor\":" + stage("anthropic-api:m3", R"([{"outputTokens":100000}])") + "}") +
      "," + run("2025-03-01T00:00:02.000Z", "{\"extractor\":" + stage("chatgpt-subscription:gpt-5") +
                                                ",\"auditor\":" + stage("claude-cli:opus") + "}") +
      "," + run("2025-03-01T00:00:03.000Z", "{\"extractor\":" + stage("openai-compat:free") +
                                                ",\"auditor\":" + stage("openai-compat:gone") + "}") +
      "," + run("2025-03-01T00:00:04.000Z", "{\"extractor\":" + stage("") + ",\"auditor\":" + stage("no-colon") + "}") +
      "," + run("2025-03-01T00:00:05.000Z", "{\"extractor\":" + stage("anthropic-api:m3", "[]") + "}") + "," +
      run("2025-03-01T00:00:06.000Z") + "]";
  session_with_runs("chat_a", runs);
  store::SourceEntry notes;
  notes.id = "src_00000000000000aa";
  notes.file_path = "week1.md";
  // An imported file's run counts like a session's. A million tokens read from the cache and a
  // million written cost 0.25 + 3.75 = 4.0, which brings the audit to 1.5 + 4.0 = 5.5.
  store::RunUsage usage = store::RunUsage::from_json(
                              core::parse_json(run("2025-03-01T00:00:07.000Z",
                                                   "{\"auditor\":" + stage("anthropic-api:m3",
                                                                           R"([{"cacheReadTokens":1000000,"cacheWriteTokens":1000000}])") +
                                                       "}"))
                                  .value())
                              .value();
  usage.stats = core::Json{{"batches", 1}};
  notes.extractions.push_back(usage);
  sources({notes});
  // A session record that doesn't parse must neither fail the summary nor add a row.
  put_session("chat_broken", "{");
  start_map();

  auto summary = json(send("GET", "/api/graph/costs"));
  EXPECT_EQ(compact(summary["stages"]), R"({"extraction":{"usd":3.0},"audit":{"usd":5.5}})");
  EXPECT_EQ(summary["unpricedRuns"], 4);       // openai-compat (twice), no model, no colon
  EXPECT_EQ(summary["subscriptionRuns"], 2);  // chatgpt-subscription, claude-cli without prices
  // Six runs of chat_a and one of the notes file. The latter started last and so comes first,
  // although sources are gathered after sessions.
  ASSERT_EQ(summary["recent"].size(), 7u);
  EXPECT_EQ(compact(summary["recent"][0]),
            R"({"source":"src_00000000000000aa","startedAt":"2025-03-01T00:00:07.000Z",)"
            R"("at":"2025-03-02T00:00:00.000Z","durationMs":12,"stats":{"batches":1}})");
  EXPECT_EQ(compact(summary["recent"][1]),
            R"({"source":"chat_a","startedAt":"2025-03-01T00:00:06.000Z","at":"2025-03-02T00:00:00.000Z",)"
            R"("durationMs":12,"stats":null})");
}

TEST_F(GraphRuns, RecentKeepsTheTwentyNewest) {
  // 25 runs over three sessions, their start stamps interleaved.
  std::vector<std::string> per(3, "[");
  for (int i = 0; i < 25; ++i) {
    auto& list = per[static_cast<std::size_t>(i % 3)];
    // A list longer than its opening bracket already holds a run and needs a comma before the
    // next.
    if (list.size() > 1) list += ",";
    // As 7 and 25 share no factor, the seconds 0 to 24 each occur once but out of order: i = 1
    // gives 07 and i = 4 gives 28 % 25 = 03. Neither the order within a session nor that of the
    // sessions is then the order in time.
    list += run(fmt::format("2025-03-01T00:00:{:02}.000Z#{}", (i * 7) % 25, i));
  }
  for (std::size_t s = 0; s < 3; ++s) session_with_runs("chat_" + std::to_string(s), per[s] + "]");
  start_map();
  auto recent = json(send("GET", "/api/graph/costs"))["recent"];
  ASSERT_EQ(recent.size(), 20u);
  // The newest start is second 24, so the twenty rows run from 24 down to 05, and the five oldest
  // are missing.
  for (std::size_t i = 0; i < recent.size(); ++i) {
    EXPECT_TRUE(recent[i]["startedAt"].get<std::string>().starts_with(fmt::format("2025-03-01T00:00:{:02}", 24 - i)))
        << recent[i];
  }
}

TEST_F(GraphRuns, CostStoreFailuresAnswerTheBareText) {
  start_map();
  // Damaged only after the server has started, so the error shows that the file is read when the
  // costs are asked for.
  testing::write_file(data.path() / "graph" / "sources.json", "[");
  auto r = send("GET", "/api/graph/costs");
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(json(r).value("error", "").starts_with("corrupt store file ")) << r.body;

  // The sources file is still damaged here. That the answer now speaks of an I/O error shows the
  // sessions are listed first and their failure ends the summary.
  std::filesystem::remove_all(data.path() / "chats");
  testing::write_file(data.path() / "chats", "a file where the folder belongs");
  r = send("GET", "/api/graph/costs");
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(json(r).value("error", "").starts_with("I/O error at ")) << r.body;
}

TEST(StepCost, MillionthsOfADollar) {
  struct Case {
    store::CallUsage step;
    engine::Pricing prices;
    std::uint64_t micros;
  };
  // Takes the counts in the same order as the prices: input, output, cache read, cache write. The
  // case built without it leaves all four counts unset.
  auto call = [](std::uint64_t in, std::uint64_t out, std::uint64_t read, std::uint64_t write) {
    store::CallUsage u;
    u.input_tokens = in;
    u.output_tokens = out;
    u.cache_read_tokens = read;
    u.cache_write_tokens = write;
    return u;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Tokens times price is already in millionths, so the third case is 1 × 0.5 = 0.5, rounded to 1.
  // The largest counts at 1e300 overflow to infinity and are held at the uint64 maximum. In the
  // last case zero tokens don't cancel a NaN price, since 0 × NaN is still NaN, and the result is
  // 0.
  const std::vector<Case> cases = {
      {call(1'000'000, 0, 0, 0), {3, 15, 0.3, 3.75}, 3'000'000},
      {call(1, 1, 1, 1), {3, 15, 0.3, 3.75}, 22},        // 22.05 rounds down
      {call(1, 0, 0, 0), {0.5, 0, 0, 0}, 1},             // a half rounds away from zero
      {call(3, 0, 0, 0), {0.5, 0, 0, 0}, 2},             // 1.5 too
      {store::CallUsage{}, {3, 15, 0.3, 3.75}, 0},       // no counts
      {call(1'000, 0, 0, 0), {-5, 0, 0, 0}, 0},          // a negative total holds at 0
      {call(~0ULL, ~0ULL, 0, 0), {1e300, 1e300, 0, 0}, std::numeric_limits<std::uint64_t>::max()},
      {call(1, 0, 0, 0), {inf, 0, 0, 0}, std::numeric_limits<std::uint64_t>::max()},
      {call(1, 1, 0, 0), {inf, -inf, 0, 0}, 0},          // NaN
      {call(0, 0, 0, 0), {std::nan(""), 0, 0, 0}, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(routes::graph::step_micros(c.step, c.prices), c.micros) << c.prices.input;
  }
}

}  // namespace
}  // namespace veltrani::api
