// The background jobs inside the core: a tutoring turn's job tool call
// becomes a job whose result reaches the session's next turn; session
// deletion refuses while a job runs and removes the session's records; the
// search status route.
#include <gtest/gtest.h>

#include <thread>

#include "api/testing/chat_fixture.h"
#include "api/state.h"

namespace veltrani::api {
namespace {

using testing::ChatTurnFixture;
using testing::Gate;
using testing::text;

// The tutor's conversation on one scripted engine, every background role on
// another, so that each plays its own script whatever runs first.
class SplitProvider final : public agents::EngineProvider {
 public:
  SplitProvider(std::shared_ptr<fakes::ScriptedEngine> tutor, std::shared_ptr<fakes::ScriptedEngine> jobs)
      : tutor_(std::move(tutor)), jobs_(std::move(jobs)) {}
  bool key_present(std::string_view) const override { return true; }
  std::expected<agents::slots::EngineHandle, std::string> build(const agents::slots::ModelSpec&) const override {
    return jobs_;
  }
  std::expected<agents::slots::EngineHandle, std::string> build_conversation(
      const agents::slots::ModelSpec&) const override {
    return tutor_;
  }
  std::vector<agents::CatalogModel> catalog() const override { return {}; }

 private:
  std::shared_ptr<fakes::ScriptedEngine> tutor_;
  std::shared_ptr<fakes::ScriptedEngine> jobs_;
};

constexpr std::string_view kHello = R"([{"role":"user","id":"u1","content":"hello","timestamp":"2024-01-01T00:00:00.000Z"}])";

class JobsCoreTest : public ChatTurnFixture {
 protected:
  void start_with_jobs() {
    settings(R"({"models":{"cheap":{"model":{"provider":"scripted","id":"scripted-model"}}}})");
    auto config = ServerConfig::create(data.path());
    config.engine_provider = std::make_shared<SplitProvider>(engine, job_engine);
    // The scripted turns here are the tutor's and the job's alone.
    config.auto_titles = false;
    config.auto_subjects = false;
    served.emplace(rt, std::move(config));
    events.emplace(served->state().events);
  }

  void job_record(std::string_view id, std::string_view chat, std::string_view status) {
    testing::write_file(data.path() / "jobs" / (std::string(id) + ".json"),
                        R"({"id":")" + std::string(id) + R"(","kind":"research","chatId":")" + std::string(chat) +
                            R"(","toolCallId":"t_)" + std::string(id) + R"(","status":")" + std::string(status) + R"("})");
  }

  std::shared_ptr<fakes::ScriptedEngine> job_engine = std::make_shared<fakes::ScriptedEngine>(rt.executor());
};

engine::EngineEvent calls_research() {
  engine::message::AssistantMessage m;
  m.content.push_back(engine::TextPart{"Let me look that up."});
  m.content.push_back(engine::ToolCall{"call_r1", "research", core::Json{{"question", "Why is rubisco slow?"}}});
  m.stop_reason = engine::StopReason::ToolUse;
  return engine::event::Done{std::move(m)};
}

TEST_F(JobsCoreTest, AJobToolCallStartsAJobWhoseResultAWakeTurnDelivers) {
  start_with_jobs();
  session("c1", kHello);
  engine->enqueue({{calls_research()}});
  engine->enqueue({{text("I've asked for research.")}});
  // The job's model waits until the first turn is over.
  Gate gate;
  struct OpenOnExit {
    Gate& gate;
    ~OpenOnExit() { gate.open(); }
  } open_on_exit{gate};
  job_engine->on_turn_start([&gate](std::size_t) { gate.wait(); });
  job_engine->enqueue({{text("Rubisco is slow because [it](https://example.org/rubisco) confuses O2 with CO2.")}});
  // A wake turn is background work: it runs on the background engine.
  job_engine->enqueue({{text("Here is what came back.")}});

  ASSERT_EQ(post_input("c1", R"({"type":"continue"})").status, 200);
  wait_idle("c1");
  auto listed = state().jobs->list_for_chat("c1");
  ASSERT_TRUE(listed && listed->size() == 1);
  const store::JobRecord job = listed->front();
  EXPECT_EQ(job.tool_call_id, "call_r1");
  EXPECT_EQ(*job.input, (core::Json{{"question", "Why is rubisco slow?"}}));
  const core::Json first = file("c1");
  EXPECT_NE(first["messages"].dump().find(job.id), std::string::npos) << "the tool result names the job";

  gate.open();
  // The session is idle: the result arrives by a wake turn of its own, and
  // the record counts it delivered.
  auto delivered = [&] {
    auto r = state().jobs->load(job.id);
    return r && *r && (*r)->delivery && (*r)->delivery->status == store::DeliveryStatus::Delivered &&
           !state().turns.busy("c1");
  };
  for (int i = 0; i < 2000 && !delivered(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(delivered());
  auto done = state().jobs->load(job.id).value().value();
  ASSERT_EQ(done.status, store::JobStatus::Done);
  EXPECT_EQ(done.result->at("sources"),
            (core::Json::array({core::Json{{"title", "it"}, {"url", "https://example.org/rubisco"}}})));
  const auto announced = events->take(rt);
  EXPECT_NE(std::ranges::find(announced, "jobs-changed"), announced.end());
  EXPECT_EQ(std::ranges::count(announced, "turn-started"), 2);

  const core::Json after = file("c1");
  const auto& messages = after["messages"];
  int results = 0;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].value("id", "") != "steer-" + done.id) continue;
    ++results;
    EXPECT_EQ(messages[i].value("customType", ""), "subagent-steer");
    ASSERT_LT(i + 1, messages.size());
    EXPECT_NE(messages[i + 1].dump().find("Here is what came back."), std::string::npos);
  }
  EXPECT_EQ(results, 1);
  EXPECT_EQ(engine->requests().size(), 2u) << "the wake turn ran on the background engine";
}

TEST_F(JobsCoreTest, DeletionWaitsForLiveJobsThenRemovesTheSessionsRecords) {
  start_with_jobs();
  session("c1", kHello);
  session("c2", kHello);
  job_record("job_live", "c1", "running");
  job_record("job_old", "c1", "running");  // of an earlier run: not live
  job_record("job_done", "c1", "done");
  job_record("job_other", "c2", "running");
  auto token = state().aborts->register_job("job_live");
  state().aborts->register_job("job_other");

  auto refused = send("DELETE", "/api/chats/c1?mode=preserve-graph");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, R"({"error":"background jobs are running","code":"jobs_running","jobIds":["job_live"]})");
  EXPECT_TRUE(std::filesystem::exists(data.path() / "chats" / "c1.json"));

  state().aborts->unregister("job_live", token);
  auto deleted = send("DELETE", "/api/chats/c1?mode=preserve-graph");
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(json(deleted)["jobsRemoved"], 3);
  EXPECT_EQ(state().jobs->list()->size(), 1u);
}

TEST_F(JobsCoreTest, SearchStatusDescribesTheDefaultEngine) {
  start_with_jobs();
  settings(R"({"search":{"engine":"somewhere-else"}})");
  const std::string expected = R"({"available":true,"engine":"duckduckgo","reason":"keyless engine; results may be rate-limited"})";
  for (int i = 0; i < 2; ++i) {
    auto reply = send("GET", "/api/search");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, expected);
  }
}

}  // namespace
}  // namespace veltrani::api
