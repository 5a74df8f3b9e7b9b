// Writing a cram sheet over HTTP with the scripted engine: the facts the
// model is given, the answers it may give (usable, unusable, too long,
// failing), what each costs, and the refusals that reach no model.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "agents/cram.h"
#include "api/testing/review_fixture.h"
#include "logging/log.h"

namespace veltrani::api::testing {
namespace {

using core::Json;

// The cost is in millionths of a dollar, so 12'500 shows up as 0.0125; nullopt stands for a call
// without a price. Cache tokens are separate here but are added to inputTokens in the reply.
engine::Usage usage(std::uint64_t in, std::uint64_t out, std::optional<std::uint64_t> micros,
                    std::uint64_t cache_read = 0, std::uint64_t cache_write = 0) {
  engine::Usage u;
  u.input_tokens = in;
  u.output_tokens = out;
  u.cost_micros = micros;
  u.cache_read_tokens = cache_read;
  u.cache_write_tokens = cache_write;
  return u;
}

// Scripts one complete engine turn: a single Done event that carries the whole text and its usage.
// Whether the text is a usable sheet is decided by the code under test.
fakes::ScriptedTurn answer(std::string text, engine::Usage u = {}) {
  engine::message::AssistantMessage m;
  m.usage = u;
  m.content.push_back(engine::TextPart{std::move(text)});
  m.stop_reason = engine::StopReason::Stop;
  return {{engine::event::Done{std::move(m)}}};
}

// A sheet answer: one section per (heading, markdown, node ids) and the
// given drill items.
std::string sheet(const std::vector<std::tuple<std::string, std::string, std::vector<std::string>>>& sections,
                  const Json& drill = Json::array()) {
  // The drill list goes in unchecked and the ids as given, so tests can pass duplicates, blanks
  // and unknown nodes and see what survives.
  Json out = {{"sections", Json::array()}, {"drill", drill}};
  for (const auto& [heading, markdown, ids] : sections) {
    out["sections"].push_back({{"heading", heading}, {"markdown", markdown}, {"nodeIds", ids}});
  }
  return core::dump_compact(out).value();
}

// `words` words of Markdown in lines of ten.
std::string words(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    // No separator comes before the first word, and every tenth one is a line break: 12 words give
    // a line of ten and a line of two. The text therefore has exactly n words and several lines at
    // which it can be cut.
    if (i > 0) out += i % 10 == 0 ? "\n" : " ";
    out += "w";
  }
  return out;
}

// Matched word for word against the second request, so a change to the generator's correction text
// has to be repeated here.
constexpr std::string_view kUnusableCorrection =
    "That answer was not a JSON object in the required shape with at least one section. Answer again with ONLY the "
    "JSON object.";

// Seeds the facts and the strong model but does not start the server. Each test calls start_review
// itself, usually after it has queued its scripted answers or added its own documents.
class CramCreateTest : public ReviewFixture {
 protected:
  void SetUp() override {
    // Two facts in different disciplines, so that an exam scope can take one and leave the other
    // out.
    nodes({{"a", {}, "biology", std::nullopt, "Alpha"}, {"b", {}, "history", std::nullopt, "Beta"}});
    strong_slot();
  }
  std::vector<std::string> cram_files() const {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code overload a missing directory yields an empty iteration instead of an
    // exception. Tests that expect no saved sheet therefore also pass when the directory was never
    // made.
    for (const auto& e : std::filesystem::directory_iterator(data.path() / "cram", ec)) {
      out.push_back(e.path().filename().string());
    }
    return out;
  }
  // The last user text of the request of call `n`.
  std::string last_user_text(std::size_t n) {
    // The list is held in a local because the references below point into it. A call that never
    // happened makes at(n) throw, which fails the test rather than reading out of range.
    const auto requests = engine->requests();
    const auto& messages = requests.at(n).messages;
    const auto& last = messages.back();
    EXPECT_EQ(last.role, engine::Role::User);
    return std::get<engine::TextPart>(last.content.at(0)).text;
  }
};

// Follows one good answer through the whole path: parsing, clean-up, saving, the reply, the stored
// copy, the request the model saw and the events.
TEST_F(CramCreateTest, AFencedAnswerBecomesTheSavedSheet) {
  // The reply mixes in what the parser has to cope with: prose around the fence, heading marks
  // inside a heading, a padded id, a repeated id, an unknown id and a drill item for a node that
  // does not exist.
  const std::string reply = "Here it is:\n```json\n" +
                            sheet({{"## Cells", "- **a** holds\n\n", {"a", " b ", "a", "nope"}}, {"Watch out", "- b", {}}},
                                  Json::array({{{"nodeId", "a"}, {"prompt", " What? "}, {"answer", "A."}},
                                               {{"nodeId", "ghost"}, {"prompt", "Lost?"}, {"answer", "Yes."}},
                                               {{"nodeId", "b"}, {"prompt", "Why?"}, {"answer", "B."}}})) +
                            "\n```\nGood luck!";
  engine->enqueue(answer(reply, usage(1000, 200, 12'500, 30, 4)));
  start_review();

  // Sent without a body, which is allowed: no exam is chosen and the minutes fall back to 10.
  auto created = send("POST", "/api/review/cram");
  ASSERT_EQ(created.status, 201) << created.body;
  Json body = json(created);
  const std::string id = body["id"];
  EXPECT_TRUE(id.starts_with("cram_")) << id;
  EXPECT_EQ(body["examId"], nullptr);
  EXPECT_EQ(body["title"], "Cram sheet \u2014 Mar 5");
  EXPECT_EQ(body["minutes"], 10);
  EXPECT_EQ(body["createdAt"], store::review::iso(kNoon));
  // The ids "a", " b ", "a", "nope" come out as "a", "b": trimmed, repeats dropped, unknown nodes
  // dropped. A section left with no ids is still kept.
  EXPECT_EQ(compact(body["sections"]),
            R"([{"heading":"Cells","nodeIds":["a","b"]},{"heading":"Watch out","nodeIds":[]}])");
  // The title and the section headings are added by the server, which is why the "##" the model
  // put before "Cells" must be stripped first or it would appear twice.
  EXPECT_EQ(body["sheetMarkdown"], "# Cram sheet \u2014 Mar 5\n\n## Cells\n\n- **a** holds\n\n## Watch out\n\n- b\n");
  // Drill ids are handed out after the "ghost" item is dropped, so the numbering has no gap: the
  // third item of the answer becomes d2.
  EXPECT_EQ(compact(body["drill"]),
            R"([{"id":"d1","nodeId":"a","prompt":"What?","answer":"A."},)"
            R"({"id":"d2","nodeId":"b","prompt":"Why?","answer":"B."}])");
  // Input tokens are 1000 plain plus 30 read from and 4 written to the cache, 1034 together;
  // 12'500 micros are 0.0125 dollars.
  EXPECT_EQ(compact(body["usage"]), R"({"inputTokens":1034,"outputTokens":200,"costUsd":0.0125})");
  EXPECT_EQ(body["sourceNodeIds"], Json::array({"a", "b"}));
  EXPECT_FALSE(body.contains("drillResults"));
  EXPECT_EQ(cram_files(), std::vector<std::string>{id + ".json"});
  // Reading the sheet back must give the same JSON as the creation did, key order included, since
  // the compact texts are compared.
  EXPECT_EQ(compact(json(send("GET", "/api/review/cram/" + id))), compact(body));

  // One call, on the strong model, naming the sheet, with the facts.
  const auto requests = engine->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].conversation_key, id);
  EXPECT_TRUE(requests[0].tools.empty());
  // 550 is the word cap that goes with a 10 minute sheet; a 5 minute sheet has 300.
  EXPECT_EQ(requests[0].system, agents::cram::system_prompt(10, 550));
  const std::string user = last_user_text(0);
  EXPECT_NE(user.find("No particular exam"), std::string::npos) << user;
  EXPECT_NE(user.find("[a] Alpha"), std::string::npos) << user;
  EXPECT_NE(user.find("discipline: Biology"), std::string::npos) << user;
  auto events = tap->take(rt);
  EXPECT_EQ(std::ranges::count(events, "review-changed"), 2) << "seeding and the sheet";
}

// An unusable answer gets one retry. When that fails too, the error still reports the tokens and
// cost of both calls, because both were spent.
TEST_F(CramCreateTest, TwoUnusableAnswersFailWithTheSpendOfBoth) {
  engine->enqueue(answer("no JSON here", usage(100, 10, 500'000)));
  // This one is valid JSON in the right shape, but its heading is nothing except heading marks, so
  // no usable section is left.
  engine->enqueue(answer(R"({"sections":[{"heading":"###","markdown":"x"}]})", usage(200, 20, 250'000)));
  start_review();
  auto failed = send("POST", "/api/review/cram", R"({"minutes":5})");
  EXPECT_EQ(failed.status, 502);
  // The sums are 100 + 200 input tokens, 10 + 20 output tokens, and 500'000 + 250'000 micros,
  // which is 0.75 dollars.
  EXPECT_EQ(failed.body,
            R"({"error":"the cram sheet could not be written: the model did not return a usable cram sheet",)"
            R"("code":"cram_failed","usage":{"inputTokens":300,"outputTokens":30,"costUsd":0.75}})");
  EXPECT_EQ(last_user_text(1), kUnusableCorrection);
  const auto requests = engine->requests();
  ASSERT_EQ(requests.size(), 2u);
  // The retry continues the conversation: the first request, the model's own bad answer, then the
  // correction. The model sees what it is asked to repair.
  ASSERT_EQ(requests[1].messages.size(), 3u);
  EXPECT_EQ(requests[1].messages[1].role, engine::Role::Assistant);
  EXPECT_EQ(std::get<engine::TextPart>(requests[1].messages[1].content.at(0)).text, "no JSON here");
  EXPECT_TRUE(cram_files().empty());
}

TEST_F(CramCreateTest, ASheetTwiceOverTheCapIsCutToIt) {
  // The heading counts as a word too: "Facts" plus 319 makes 320, which is 20 over the cap for 5
  // minutes and is the number quoted in the correction.
  const std::string long_sheet = sheet({{"Facts", words(319), {"a"}}});
  engine->enqueue(answer(long_sheet, usage(10, 1, 5)));
  engine->enqueue(answer(long_sheet, usage(10, 1, 5)));
  start_review();
  // Started before the request, since the log line about trimming is written while the sheet is
  // being created.
  logging::ScopedCapture capture;
  auto created = send("POST", "/api/review/cram", R"({"minutes":5})");
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(last_user_text(1),
            "That sheet is 320 words; the limit is 300. Shorten it to fit, keeping the most important facts, and "
            "answer again with ONLY the JSON object.");
  Json body = json(created);
  EXPECT_EQ(body["minutes"], 5);
  EXPECT_EQ(engine->requests()[0].system, agents::cram::system_prompt(5, 300));
  const std::string markdown = body["sheetMarkdown"];
  // The cap covers the sections but not the title line, so the words of the title line are taken
  // off the total before comparing.
  const auto cut = agents::cram::word_count(markdown) - agents::cram::word_count("# " + body["title"].get<std::string>());
  EXPECT_LE(cut, 300u);
  // The lower bound makes sure the cut only removes what is over: dropping the whole section would
  // also satisfy the cap.
  EXPECT_GT(cut, 280u);
  const auto records = capture.records();
  EXPECT_TRUE(std::ranges::any_of(records, [&](const auto& r) {
    return r.message == "cram sheet trimmed to the word cap after the retry" && r.field("sheet") == body["id"];
  }));
}

// Each case forces a retry, so the usage in the reply is always the sum of two calls: 10 + 10
// input and 1 + 1 output tokens.
TEST_F(CramCreateTest, CostAndSubscriptionFollowTheCalls) {
  struct Case {
    std::string_view what;
    std::string_view provider;
    std::optional<std::uint64_t> first, second;
    std::string_view usage;
  };
  // A total is given only when both calls have a price; with one unpriced call, 1000 micros plus
  // an unknown amount becomes null rather than 0.001. The subscription label appears in the cases
  // without any price and is absent once the calls are priced, even for the same provider.
  const std::vector<Case> cases = {
      {"both priced", "scripted", 500'000, 250'000, R"({"inputTokens":20,"outputTokens":2,"costUsd":0.75})"},
      {"one unpriced", "scripted", 1000, std::nullopt, R"({"inputTokens":20,"outputTokens":2,"costUsd":null})"},
      {"a Claude subscription", "claude-cli", std::nullopt, std::nullopt,
       R"({"inputTokens":20,"outputTokens":2,"costUsd":null,"subscription":"Claude CLI"})"},
      {"a ChatGPT subscription", "chatgpt-subscription", std::nullopt, std::nullopt,
       R"({"inputTokens":20,"outputTokens":2,"costUsd":null,"subscription":"ChatGPT"})"},
      {"a priced subscription", "claude-cli", 125'000, 125'000, R"({"inputTokens":20,"outputTokens":2,"costUsd":0.25})"},
  };
  start_review();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Switches the provider of the strong model while the server runs, so the settings have to be
    // read again for each creation.
    settings(R"({"models":{"strong":{"model":{"provider":")" + std::string(c.provider) + R"(","id":"m"}}}})");
    engine->enqueue(answer("not yet", usage(10, 1, c.first)));
    engine->enqueue(answer(sheet({{"H", "- a", {"a"}}}), usage(10, 1, c.second)));
    auto created = send("POST", "/api/review/cram");
    ASSERT_EQ(created.status, 201) << created.body;
    EXPECT_EQ(compact(json(created)["usage"]), c.usage);
  }
}

// An engine failure is not retried, unlike an unusable answer. The reply carries the engine's
// reason and whatever was spent before it.
TEST_F(CramCreateTest, EngineFailuresEndTheGeneration) {
  struct Case {
    std::string_view what;
    std::vector<fakes::ScriptedTurn> turns;
    std::string_view body;
  };
  // The failure is itself a terminal event with a message, and that message ends up in the error
  // text.
  fakes::ScriptedTurn failing{{engine::event::Failed{{}, "overloaded", engine::FailureKind::ServerError}}};
  fakes::ScriptedTurn cut{{text("{")}, false, true};
  // In the first case only the answered call has usage, so 100 micros give 0.0001 dollars. In the
  // second no call reported anything, which gives zero tokens but a null cost, not a cost of zero.
  const std::vector<Case> cases = {
      {"a failure on the second call", {answer("??", usage(7, 3, 100)), failing},
       R"({"error":"the cram sheet could not be written: overloaded","code":"cram_failed",)"
       R"("usage":{"inputTokens":7,"outputTokens":3,"costUsd":0.0001}})"},
      {"a stream without a terminal event", {cut},
       R"({"error":"the cram sheet could not be written: the engine stream ended without a terminal event",)"
       R"("code":"cram_failed","usage":{"inputTokens":0,"outputTokens":0,"costUsd":null}})"},
  };
  start_review();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A case must use up the turns it queues, or the leftovers would answer the next case.
    for (const auto& t : c.turns) engine->enqueue(t);
    auto failed = send("POST", "/api/review/cram");
    EXPECT_EQ(failed.status, 502);
    EXPECT_EQ(failed.body, c.body);
  }
  EXPECT_TRUE(cram_files().empty());
}

// Pins the exact error bodies, and checks at the end that the engine saw no request from any of
// them.
TEST_F(CramCreateTest, BadRequestsReachNoModel) {
  struct Case {
    std::string_view body;
    int status;
    std::string_view answer;
  };
  // Minutes must be written as an integer: 5.0 and 1e1 are refused although they equal 5 and 10. A
  // blank examId is an error rather than "no exam", and an exam that does not exist is a 404 where
  // the malformed values get 400.
  const std::vector<Case> cases = {
      {R"({"minutes":5.0})", 400, R"({"error":"minutes must be 5 or 10","code":"bad_minutes"})"},
      {R"({"minutes":"5"})", 400, R"({"error":"minutes must be 5 or 10","code":"bad_minutes"})"},
      {R"({"minutes":7})", 400, R"({"error":"minutes must be 5 or 10","code":"bad_minutes"})"},
      {R"({"minutes":true})", 400, R"({"error":"minutes must be 5 or 10","code":"bad_minutes"})"},
      {R"({"minutes":1e1})", 400, R"({"error":"minutes must be 5 or 10","code":"bad_minutes"})"},
      {R"({"minutes":-5})", 400, R"({"error":"minutes must be 5 or 10","code":"bad_minutes"})"},
      {R"({"examId":"   "})", 400, R"({"error":"examId must be a string when given"})"},
      {R"({"examId":3})", 400, R"({"error":"examId must be a string when given"})"},
      {R"({"examId":"exam_nope"})", 404, R"({"error":"unknown exam","code":"not_found"})"},
      {"{nope", 400, R"({"error":"the body must be JSON"})"},
  };
  start_review();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto reply = send("POST", "/api/review/cram", std::string(c.body));
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.answer);
  }
  EXPECT_TRUE(engine->requests().empty());
}

TEST_F(CramCreateTest, NoFactsInScopeIsNothingToCram) {
  // The scope names only chemistry, while the seeded facts are biology and history, so the exam
  // exists but selects nothing.
  put_doc(Json::object(), Json::array({{{"id", "exam_1"},
                                        {"name", "Finals"},
                                        {"date", "2025-06-01"},
                                        {"scope", {{"disciplines", {"chemistry"}}}},
                                        {"createdAt", "2025-03-01T00:00:00.000Z"}}}));
  start_review();
  auto reply = send("POST", "/api/review/cram", R"({"examId":"exam_1"})");
  EXPECT_EQ(reply.status, 409);
  EXPECT_EQ(reply.body, R"({"error":"there are no facts in this scope to cram yet","code":"nothing_to_cram"})");
  // The refusal has to come from the preparation step, before the model is asked.
  EXPECT_TRUE(engine->requests().empty());
}

TEST_F(CramCreateTest, AnExamNarrowsTheFactsAndNamesTheSheet) {
  // "c" can only match through its chat and "d" through its discipline. Together with "a" from the
  // setup they are in scope; "b" is history and has no chat, so it stays out.
  nodes({{"c", {"chat_course"}}, {"d", {}, "biology"}});
  chain("ch1", {"d"}, "a");                                       // both in scope
  chain("ch2", {"b"}, "a", store::Relation::Supports);            // b is not
  // Tracked and strong: no fact is trouble.
  Json tracked = Json::object();
  // Strength 3 and due in five days for each fact, so the order of the facts comes from the chains
  // and not from weak or overdue entries.
  for (const char* id : {"a", "b", "c", "d"}) tracked[id] = entry(3, kNoon + 5 * kDay);
  put_doc(tracked, Json::array({{{"id", "exam_1"},
                                        {"name", "Finals"},
                                        {"date", "2025-06-01"},
                                        {"scope", {{"disciplines", {"biology"}}, {"chatIds", {"chat_course"}}}},
                                        {"createdAt", "2025-03-01T00:00:00.000Z"}}}));
  engine->enqueue(answer(sheet({{"H", "- a", {"a", "b"}}})));
  start_review();
  // The padded exam id is trimmed before the lookup, and a null for minutes counts as not given,
  // so the sheet gets 10.
  auto created = send("POST", "/api/review/cram", R"({"examId":" exam_1 ","minutes":null})");
  ASSERT_EQ(created.status, 201) << created.body;
  Json body = json(created);
  EXPECT_EQ(body["examId"], "exam_1");
  EXPECT_EQ(body["title"], "Cram sheet \u2014 Finals");
  EXPECT_EQ(body["minutes"], 10);
  // "a" concludes an entailment (Core), "d" comes in as its premise, "c" last.
  EXPECT_EQ(body["sourceNodeIds"], Json::array({"a", "d", "c"}));
  // The model also named "b", which exists but is outside the exam. Ids are checked against the
  // facts of this sheet, not against the whole map.
  EXPECT_EQ(compact(body["sections"]), R"([{"heading":"H","nodeIds":["a"]}])");
  const std::string user = last_user_text(0);
  EXPECT_NE(user.find("Exam: Finals (on 2025-06-01)"), std::string::npos) << user;
  EXPECT_NE(user.find("premise of a chosen conclusion"), std::string::npos) << user;
  // The bracketed id is how a fact appears in the prompt, so its absence shows that "b" was not
  // sent, even though it supports "a".
  EXPECT_EQ(user.find("[b]"), std::string::npos) << user;
}

TEST_F(CramCreateTest, AClientThatLeavesCancelsTheModelCall) {
  // The turn sends the start of an answer and then stays open, so the only way for the generation
  // to end is cancellation.
  fakes::ScriptedTurn hanging{{text("{\"sections\":")}, true};
  engine->enqueue(hanging);
  start_review();
  // A raw connection instead of send(), because the test has to drop it while the reply is still
  // pending.
  auto client = std::make_unique<Connection>(served->port());
  client->send(encode({"POST", "/api/review/cram", {{"authorization", served->bearer()}}, "{}"}));
  auto wait_for = [](const std::function<bool()>& done) {
    // Polls for up to 500 times 10 ms, about five seconds, and tests the condition once more at
    // the end. The result is therefore right even when it turns true during the last sleep.
    for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
  };
  // The request must have reached the engine before the client leaves; otherwise the test would
  // not exercise a running model call.
  ASSERT_TRUE(wait_for([&] { return engine->requests().size() == 1; }));
  EXPECT_FALSE(engine->requests()[0].cancel.is_cancelled());
  // Destroying the connection closes the socket, which is what the server has to notice.
  client.reset();
  EXPECT_TRUE(wait_for([&] { return engine->requests()[0].cancel.is_cancelled(); }));
  EXPECT_TRUE(cram_files().empty());
}

}  // namespace
}  // namespace veltrani::api::testing
