#include "agents/subagents/runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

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

// Runs `before` once, as the first job task registers and before its token
// is stored: the instant between reading the job's record and registering.
class HookedRegistry final : public AbortRegistry {
 public:
  explicit HookedRegistry(std::function<void(std::string_view)> before) : before_(std::move(before)) {}
  rt::CancellationToken register_job(std::string_view job_id) override {
    if (auto before = std::exchange(before_, nullptr)) before(job_id);
    rt::CancellationToken token = AbortRegistry::register_job(job_id);
    registered_.fetch_add(1);
    return token;
  }
  int registered() const { return registered_.load(); }

 private:
  std::function<void(std::string_view)> before_;
  std::atomic<int> registered_{0};
};

// The cheap model, with `during` run once as the first reader (the job's
// model admission) reads the settings.
class HookedSettings final : public SettingsSource {
 public:
  explicit HookedSettings(std::function<void()> during) : during_(std::move(during)) {}
  store::ResolvedSettings resolved() const override {
    std::function<void()> during;
    {
      std::lock_guard lock(mu_);
      during = std::exchange(during_, nullptr);
    }
    if (during) during();
    return testing::with_cheap_model();
  }

 private:
  mutable std::mutex mu_;
  mutable std::function<void()> during_;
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

// A learner's abort may land at any instant of a job's start, the one
// between reading its record and registering its token included: the job
// then ends as the abort left it, and no model is asked.
TEST_F(RunnerTest, AnAbortBeforeTheAgentStartsAsksNoModel) {
  enum class When { BeforeItsTokenExists, WhileItsModelIsAdmitted };
  struct Case {
    std::string name;
    bool respawned;
    When when;
  };
  const std::vector<Case> cases = {
      {"dispatched, aborted before its token exists", false, When::BeforeItsTokenExists},
      {"respawned, aborted before its token exists", true, When::BeforeItsTokenExists},
      {"dispatched, aborted while its model is admitted", false, When::WhileItsModelIsAdmitted},
      {"respawned, aborted while its model is admitted", true, When::WhileItsModelIsAdmitted},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string call = "call_abort_" + std::to_string(n++);
    std::mutex mu;
    std::optional<std::expected<AbortOutcome, store::StoreError>> answer;
    std::string aborted_id;
    auto abort_now = [&](std::string job) {
      auto got = abort_job(*deps(), job);
      std::lock_guard lock(mu);
      aborted_id = std::move(job);
      answer = std::move(got);
    };
    // Both hooks run on the job's task, the registration first; a
    // dispatched task may register before dispatch answers.
    std::string registered_id;
    auto registry = std::make_shared<HookedRegistry>([&](std::string_view job) {
      registered_id = std::string(job);
      if (c.when == When::BeforeItsTokenExists) abort_now(registered_id);
    });
    auto hooked_settings = std::make_shared<HookedSettings>([&] {
      if (c.when == When::WhileItsModelIsAdmitted) abort_now(registered_id);
    });
    aborts = registry;
    deps_value.aborts = registry;
    deps_value.settings = hooked_settings;
    SubagentRunner hooked(deps(), rt.executor());
    engine->enqueue(turn_of(reply("A brief nobody asked for.")));
    const std::size_t requests_before = engine->requests().size();
    const std::size_t markers_before = marker_types().size();

    std::string job_id;
    if (c.respawned) {
      job_id = "job_" + call;
      auto stale = store::JobRecord::create(job_id, "research", "chat_1", call, "T0");
      stale.input = Json{{"question", "q"}};
      ASSERT_TRUE(jobs->save(stale));
      hooked.respawn(job_id);
    } else {
      auto id = hooked.dispatch("research", "chat_1", call, Json{{"question", "q"}});
      ASSERT_TRUE(id);
      job_id = *id;
    }
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(mu);
      return answer.has_value();
    }));
    ASSERT_TRUE(eventually([&] { return registry->registered() >= 1 && !aborts->is_live(job_id); }));
    {
      std::lock_guard lock(mu);
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(aborted_id, job_id);
      EXPECT_EQ(answer->value_or(AbortOutcome::NotFound), AbortOutcome::Aborted);
    }
    EXPECT_EQ(engine->requests().size(), requests_before) << "the model was asked after the abort";
    const store::JobRecord r = *record(job_id);
    EXPECT_EQ(r.status, store::JobStatus::Error);
    EXPECT_EQ(r.error_code, "aborted_by_learner");
    const auto markers = marker_types();
    EXPECT_EQ(std::vector<std::string>(markers.begin() + markers_before, markers.end()),
              std::vector<std::string>{"subagent-abort"});
  }
}

}  // namespace
}  // namespace veltrani::agents::subagents
