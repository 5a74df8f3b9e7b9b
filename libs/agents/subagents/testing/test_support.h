// Shared by the background jobs' tests: a scripted model behind a fake
// engine provider, fixed settings, a steer sink that records what reaches
// it, and a fixture holding a data folder, a runtime and SubagentDeps.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agents/subagents/deps.h"
#include "engine/event.h"
#include "fakes/scripted_engine.h"
#include "platform/rt/runtime.h"
#include "store/jobs/testing/test_support.h"

namespace veltrani::agents::subagents::testing {

// Hands the same shared engine to each caller and ignores the model spec, so all the jobs of a
// test draw on one script.
class FakeProvider final : public EngineProvider {
 public:
  explicit FakeProvider(std::shared_ptr<engine::Engine> engine) : engine_(std::move(engine)) {}
  bool key_present(std::string_view) const override { return key; }
  std::expected<slots::EngineHandle, std::string> build(const slots::ModelSpec&) const override { return engine_; }
  std::expected<slots::EngineHandle, std::string> build_conversation(const slots::ModelSpec& spec) const override {
    return build(spec);
  }
  std::vector<CatalogModel> catalog() const override { return {}; }

  // The answer for any provider name. It has no lock, so change it before jobs start.
  bool key = true;

 private:
  std::shared_ptr<engine::Engine> engine_;
};

// Settings can be swapped while jobs run: `resolved` copies them under the lock, so a reader keeps
// one whole snapshot.
class FixedSettings final : public SettingsSource {
 public:
  store::ResolvedSettings resolved() const override {
    std::lock_guard lock(mu_);
    return settings_;
  }
  void set(store::ResolvedSettings s) {
    std::lock_guard lock(mu_);
    settings_ = std::move(s);
  }

 private:
  mutable std::mutex mu_;
  store::ResolvedSettings settings_;
};

// Settings whose cheap slot (the researcher's tier) names the model.
inline store::ResolvedSettings with_cheap_model(std::string provider = "scripted", std::string model = "scripted-model") {
  store::ResolvedSettings s;
  // With the defaults this is {"model": {"provider": "scripted", "id": "scripted-model"}}; the
  // other settings keep their default values.
  s.cheap_slot = core::Json{{"model", {{"provider", std::move(provider)}, {"id", std::move(model)}}}};
  return s;
}

class RecordingSink final : public SteerSink {
 public:
  void queue(std::string_view chat_id, store::MarkerMessage marker) override {
    std::lock_guard lock(mu_);
    // The chat id is copied because the view may not outlive the call.
    queued_.emplace_back(std::string(chat_id), std::move(marker));
  }
  std::vector<std::pair<std::string, store::MarkerMessage>> queued() const {
    std::lock_guard lock(mu_);
    return queued_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, store::MarkerMessage>> queued_;
};

// A finished reply: text, then tool calls; it stops for tool use when it
// has calls.
inline engine::EngineEvent reply(std::string text, std::vector<engine::ToolCall> calls = {},
                                 engine::Usage usage = {std::nullopt, 10, 5, 0, 0}) {
  engine::message::AssistantMessage m;
  m.usage = usage;
  if (!text.empty()) m.content.emplace_back(engine::TextPart{std::move(text)});
  for (auto& c : calls) m.content.emplace_back(std::move(c));
  // Calls are added after the text, so the last part decides: text alone or no content gives Stop,
  // and one call or more gives ToolUse.
  m.stop_reason = m.content.empty() || std::holds_alternative<engine::TextPart>(m.content.back())
                      ? engine::StopReason::Stop
                      : engine::StopReason::ToolUse;
  return engine::event::Done{std::move(m)};
}

inline fakes::ScriptedTurn turn_of(engine::EngineEvent e) { return fakes::ScriptedTurn{{std::move(e)}}; }

// Polls until `done` holds; false after `limit`.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last check, so a condition that came true during the final sleep still counts, and a zero
  // limit still tests once.
  return done();
}

// Member order matters here: the data folder is built from `dir`, the engine from the runtime, and
// the job store from `data`. All members exist before the constructor body fills `deps_value`,
// even those declared below it.
class JobsFixture : public ::testing::Test {
 protected:
  JobsFixture() {
    settings->set(with_cheap_model());
    deps_value.attachments = data.attachments_dir();
    deps_value.jobs = jobs;
    deps_value.settings = settings;
    deps_value.engines = provider;
    deps_value.steering = sink;
    deps_value.aborts = aborts;
    deps_value.pdf = std::make_shared<tools::StubPdfEngine>("no PDF engine in this test", "no PDF engine in this test");
    deps_value.search = std::make_shared<tools::ConfigSearchResolver>(
        [] { return tools::SearchConfig{std::string("http://127.0.0.1:9")}; });
    deps_value.verify = std::make_shared<UnavailableVerifyRunner>();
    deps_value.svg = std::make_shared<UnavailableSvgRenderer>();
    // Only the path is set here; nothing creates the folder.
    deps_value.scratch = dir.path() / "scratch";
  }

  // Job tasks still running stop before the members they report to go.
  ~JobsFixture() override { rt.shutdown(); }

  // Copies `deps_value` as it is now. Replace a dependency before calling this, since later
  // changes to `deps_value` don't reach copies already handed out; the objects behind the pointers
  // are still shared.
  std::shared_ptr<const SubagentDeps> deps() { return std::make_shared<const SubagentDeps>(deps_value); }

  std::optional<store::JobRecord> record(std::string_view id) {
    auto r = jobs->load(id);
    // A load error and a missing record both come back as none.
    return r ? *r : std::nullopt;
  }
  // The job's record once it is no longer running.
  store::JobRecord closed(std::string_view id) {
    // Waits for the saved status and for the abort entry to go, since either may happen first. On
    // a timeout the test is marked failed but carries on, with whatever record there is or a
    // default one.
    EXPECT_TRUE(eventually([&] {
      auto r = record(id);
      return r && r->status != store::JobStatus::Running && !aborts->is_live(id);
    })) << id;
    return record(id).value_or(store::JobRecord{});
  }
  std::size_t scratch_entries() const {
    std::error_code ec;
    std::size_t n = 0;
    // Opening a missing folder sets `ec` instead of throwing, so a scratch folder that was never
    // made counts as 0 entries.
    for (auto it = std::filesystem::directory_iterator(deps_value.scratch, ec); !ec && it != std::filesystem::directory_iterator(); ++it) ++n;
    return n;
  }

  store::testing::TempDir dir;
  core::DataDir data{dir.path()};
  rt::Runtime rt{2, 2};
  std::shared_ptr<fakes::ScriptedEngine> engine = std::make_shared<fakes::ScriptedEngine>(rt.executor());
  std::shared_ptr<FakeProvider> provider = std::make_shared<FakeProvider>(engine);
  std::shared_ptr<FixedSettings> settings = std::make_shared<FixedSettings>();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<AbortRegistry> aborts = std::make_shared<AbortRegistry>();
  // The activity of every saved record, in save order, by job.
  std::vector<std::string> activities(std::string_view id) const {
    std::lock_guard lock(saves_mu);
    std::vector<std::string> out;
    for (const auto& [job, activity] : saves) {
      if (job == id) out.push_back(activity);
    }
    return out;
  }

  // `saves_mu` and `saves` stand before `jobs` because its notifier writes to them: they are built
  // before it and destroyed after it.
  mutable std::mutex saves_mu;
  std::vector<std::pair<std::string, std::string>> saves;
  std::shared_ptr<store::JobStore> jobs =
      std::make_shared<store::JobStore>(store::JobStore(data).with_notifier([this](const store::JobRecord& r) {
        // Saves can come from job threads while the test reads the list.
        std::lock_guard lock(saves_mu);
        saves.emplace_back(r.id, r.activity);
      }));
  SubagentDeps deps_value;
};

}  // namespace veltrani::agents::subagents::testing
