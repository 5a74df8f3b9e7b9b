#include "agents/subagents/runner.h"

#include <gtest/gtest.h>

#include "agents/subagents/finish.h"
#include "agents/subagents/testing/test_support.h"

namespace veltrani::agents::subagents {
namespace {

using core::Json;
using testing::eventually;
using testing::JobsFixture;
using testing::reply;
using testing::turn_of;

class FailingRandom final : public core::RandomSource {
 public:
  std::expected<void, core::IoError> fill(std::span<std::byte>) override {
    return std::unexpected(core::IoError::from_errno(EIO));
  }
};

class RunnerTest : public JobsFixture {
 protected:
  std::shared_ptr<SubagentRunner> runner = std::make_shared<SubagentRunner>(deps(), rt.executor());

  std::string dispatch(std::string kind, Json input, std::string call = "call_1") {
    auto id = runner->dispatch(kind, "chat_1", call, std::move(input));
    EXPECT_TRUE(id) << (id ? "" : id.error());
    return id.value_or("");
  }
  std::vector<std::string> marker_types() const {
    std::vector<std::string> out;
    for (const auto& [chat, marker] : sink->queued()) out.push_back(marker.custom_type);
    return out;
  }
};

TEST_F(RunnerTest, AResearchJobRunsFromQueuedToFinished) {
  engine->enqueue(turn_of(reply("", {engine::ToolCall{"t1", "nope", Json::object()}})));
  engine->enqueue(turn_of(reply("The brief.")));
  const std::string id = dispatch("research", Json{{"question", " Why? "}});
  EXPECT_TRUE(id.starts_with("job_")) << id;

  const store::JobRecord done = closed(id);
  EXPECT_EQ(done.status, store::JobStatus::Done);
  EXPECT_EQ(*done.input, (Json{{"question", " Why? "}}));
  EXPECT_EQ(core::dump_compact(*done.result).value(), R"({"brief":"The brief.","sources":[],"citedSources":[]})");
  EXPECT_EQ(done.usage->at("model"), "scripted:scripted-model");
  EXPECT_EQ(done.usage->at("stepCount"), 2);
  // Each step's usage is its own save.
  EXPECT_EQ(activities(id), (std::vector<std::string>{"queued", "starting", "starting", "running nope", "running nope",
                                                      "finished"}));
  EXPECT_EQ(marker_types(), (std::vector<std::string>{"subagent-steer"}));
  EXPECT_EQ(sink->queued()[0].first, "chat_1");
  EXPECT_EQ(engine->requests()[0].messages[0], engine::Message::user_text("Question: Why?"));
  EXPECT_EQ(scratch_entries(), 0u);
}

TEST_F(RunnerTest, OneToolCallIsOneJobWhateverItsState) {
  engine->enqueue(turn_of(reply("Brief.")));
  const std::string first = dispatch("research", Json{{"question", "q"}});
  EXPECT_EQ(dispatch("research", Json{{"question", "other"}}), first);
  closed(first);
  EXPECT_EQ(dispatch("research", Json{{"question", "q"}}), first);
  EXPECT_EQ(jobs->list()->size(), 1u);
  EXPECT_EQ(engine->requests().size(), 1u);
  // Another tool call of the session is another job.
  engine->enqueue(turn_of(reply("Brief 2.")));
  EXPECT_NE(dispatch("research", Json{{"question", "q"}}, "call_2"), first);
}

TEST_F(RunnerTest, JobsThatCannotRunEndFailedWithTheirReason) {
  struct Case {
    std::string name;
    std::string kind;
    bool configured;
    bool key;
    std::string code;
    std::string result_prefix;
  };
  const std::vector<Case> cases = {
      {"no model", "research", false, true, "models_not_configured", R"({"brief":"Research failed: )"},
      {"no key", "research", true, false, "provider_key_missing", R"({"brief":"Research failed: )"},
      {"unknown kind", "quiz", true, true, "job_failed", R"({"error":"quiz failed: unknown job kind"})"},
      {"a demo without its title", "demo", true, true, "job_failed",
       R"({"title":"demo","html":"","tested":true,"notes":"FAILED: the dispatch carried no title/brief"})"},
  };
  int n = 0;
  for (const auto& c : cases) {
    settings->set(c.configured ? testing::with_cheap_model() : store::ResolvedSettings{});
    provider->key = c.key;
    const std::string id = dispatch(c.kind, Json{{"question", "q"}}, "call_" + std::to_string(n++));
    const store::JobRecord r = closed(id);
    EXPECT_EQ(r.status, store::JobStatus::Error) << c.name;
    EXPECT_EQ(r.error_code, c.code) << c.name;
    EXPECT_EQ(r.activity, "failed") << c.name;
    EXPECT_TRUE(core::dump_compact(*r.result).value().starts_with(c.result_prefix)) << c.name << ": " << r.result->dump();
    if (c.code != "job_failed") {
      EXPECT_TRUE(r.result->at("brief").get<std::string>().ends_with(*r.error)) << c.name;
    }
  }
  EXPECT_EQ(marker_types().size(), cases.size());
  EXPECT_TRUE(engine->requests().empty());
}

TEST_F(RunnerTest, AFailedMintRecordsNothing) {
  FailingRandom random;
  SubagentRunner failing(deps(), rt.executor(), random);
  auto id = failing.dispatch("research", "chat_1", "call_1", Json::object());
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error().starts_with("id mint failed: ")) << id.error();
  EXPECT_TRUE(jobs->list()->empty());
}

TEST_F(RunnerTest, RespawnRunsOnlyRunningRecordsOnTheirStoredInput) {
  auto stale = store::JobRecord::create("job_s", "research", "chat_1", "call_s", "T0");
  stale.input = Json{{"question", "stored"}};
  ASSERT_TRUE(jobs->save(stale));
  auto finished = store::JobRecord::create("job_f", "research", "chat_1", "call_f", "T0");
  finished.complete_with_result(Json{{"brief", "old"}}, "T1");
  ASSERT_TRUE(jobs->save(finished));

  runner->respawn("job_f");
  runner->respawn("job_missing");
  engine->enqueue(turn_of(reply("Again.")));
  runner->respawn("job_s");
  EXPECT_EQ(closed("job_s").result->at("brief"), "Again.");
  EXPECT_EQ(engine->requests().size(), 1u);
  EXPECT_EQ(engine->requests()[0].messages[0], engine::Message::user_text("Question: stored"));
  EXPECT_EQ(record("job_f")->result->at("brief"), "old");
}

TEST_F(RunnerTest, AnAbortWhileTheAgentWorksIsTheJobsOnlyEnd) {
  fakes::ScriptedTurn hang;
  hang.hang = true;
  engine->enqueue(hang);
  const std::string id = dispatch("research", Json{{"question", "q"}});
  ASSERT_TRUE(eventually([&] { return engine->requests().size() == 1 && scratch_entries() == 1; }));
  EXPECT_TRUE(aborts->is_live(id));

  EXPECT_EQ(abort_job(*deps(), id).value(), AbortOutcome::Aborted);
  ASSERT_TRUE(eventually([&] { return !aborts->is_live(id); }));
  const store::JobRecord r = *record(id);
  EXPECT_EQ(r.status, store::JobStatus::Error);
  EXPECT_EQ(r.error_code, "aborted_by_learner");
  EXPECT_FALSE(r.result);
  EXPECT_EQ(marker_types(), (std::vector<std::string>{"subagent-abort"}));
  EXPECT_EQ(scratch_entries(), 0u);
  EXPECT_EQ(abort_job(*deps(), id).value(), AbortOutcome::NotRunning);
}

}  // namespace
}  // namespace veltrani::agents::subagents
