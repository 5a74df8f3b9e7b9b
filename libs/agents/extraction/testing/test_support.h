// Shared by the extraction tests: a private data folder with the real map
// and session stores, fixed settings naming one model per stage, an engine
// provider that hands out scripted engines by model id, scripted replies
// and a fixture holding a runtime and the pipeline.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agents/extraction/pipeline.h"
#include "agents/tools/graphmap.h"
#include "core/data_dir.h"
#include "core/testing/temp_dir.h"
#include "engine/event.h"
#include "fakes/scripted_engine.h"
#include "platform/rt/runtime.h"
#include "store/graph/store.h"
#include "store/session/store.h"

namespace veltrani::agents::extraction::testing {

using core::testing::TempDir;

// Settings a test can swap while the pipeline runs. `resolved` returns a whole copy made under the
// lock, so a reader gets either the old settings or the new ones, never a mixture.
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

// Builds the nested form {"model": {"provider": ..., "id": ...}} that stage_settings stores under
// each stage's name.
inline core::Json model_link(std::string_view provider, std::string_view id) {
  return core::Json{{"model", {{"provider", provider}, {"id", id}}}};
}

// The extractor pinned to "extract-model", the auditor to "audit-model".
inline store::ResolvedSettings stage_settings(std::string_view provider = "scripted") {
  store::ResolvedSettings s;
  s.agent_models = core::Json{{"extractor", model_link(provider, "extract-model")},
                              {"auditor", model_link(provider, "audit-model")}};
  return s;
}

// Engines by model id; a model it does not know cannot be built.
class EnginesById final : public EngineProvider {
 public:
  // Adding an id a second time replaces its engine for later builds.
  void add(std::string id, slots::EngineHandle engine) {
    std::lock_guard lock(mu_);
    engines_[std::move(id)] = std::move(engine);
  }
  // Only the provider name "keyless" lacks a key, so stage_settings("keyless") describes two
  // stages that both have none.
  bool key_present(std::string_view provider) const override { return provider != "keyless"; }
  std::expected<slots::EngineHandle, std::string> build(const slots::ModelSpec& spec) const override {
    std::lock_guard lock(mu_);
    // The lookup goes by model id alone and ignores the provider. Every build of one id returns
    // the same stored handle, so the engine a test scripts is the one that gets used.
    auto it = engines_.find(spec.model.id);
    if (it == engines_.end()) return std::unexpected("no engine for " + spec.model.id);
    return it->second;
  }
  std::expected<slots::EngineHandle, std::string> build_conversation(const slots::ModelSpec& spec) const override {
    return build(spec);
  }
  std::vector<CatalogModel> catalog() const override { return {}; }

 private:
  mutable std::mutex mu_;
  std::map<std::string, slots::EngineHandle> engines_;
};

// Titles of no session: the map lists sessions by id.
class NoTitles final : public ChatTitles {
 public:
  std::optional<std::string> title(std::string_view) const override { return std::nullopt; }
};

inline engine::ToolCall call(std::string id, std::string name, core::Json args) {
  return engine::ToolCall{std::move(id), std::move(name), std::move(args)};
}

// A finished reply: its text, then its calls; it stops for tool use when it
// has calls.
inline fakes::ScriptedTurn reply(std::string text, std::vector<engine::ToolCall> calls = {},
                                 engine::Usage usage = {std::nullopt, 10, 5, 0, 0}) {
  engine::message::AssistantMessage m;
  m.usage = usage;
  // Empty text adds no part, so a reply made only of calls begins with its first call.
  if (!text.empty()) m.content.emplace_back(engine::TextPart{std::move(text)});
  const bool tools = !calls.empty();
  for (auto& c : calls) m.content.emplace_back(std::move(c));
  m.stop_reason = tools ? engine::StopReason::ToolUse : engine::StopReason::Stop;
  // The whole message travels in a single Done event, with no partial events before it.
  return fakes::ScriptedTurn{{engine::event::Done{std::move(m)}}};
}

// submit(args) becomes a message with one "submit" call under the id "call_submit" that stops with
// ToolUse. Pass other ids when a conversation has to tell several submits apart.
inline fakes::ScriptedTurn submit(core::Json args, std::string id = "call_submit") {
  return reply("", {call(std::move(id), "submit", std::move(args))});
}

// The texts of a request's last message, tool results included.
inline std::vector<std::string> last_texts(const engine::TurnRequest& request) {
  std::vector<std::string> out;
  // back() on an empty vector is undefined, so a request without messages has to end here.
  if (request.messages.empty()) return out;
  for (const auto& part : request.messages.back().content) {
    if (const auto* t = std::get_if<engine::TextPart>(&part)) out.push_back(t->text);
    if (const auto* r = std::get_if<engine::ToolResult>(&part)) {
      // One tool result gives one entry however many text parts it has: an error with the parts
      // "a" and "b" becomes "error: ab", and a success without text becomes an empty string.
      std::string text = r->is_error ? "error: " : "";
      for (const auto& p : r->content) {
        if (const auto* rt = std::get_if<engine::TextPart>(&p)) text += rt->text;
      }
      out.push_back(text);
    }
  }
  return out;
}

// Polls `done` every 2 ms until it holds or the limit passes. `done` runs on the calling thread,
// so state that worker threads change needs its own locking.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  // A steady clock keeps the limit unaffected by changes to the system time.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // One last look after the deadline catches a condition that came true during the final sleep.
  // With a limit of zero it is the only check.
  return done();
}

// A node with a fixed creation time and exactly one provenance entry, `chat` with "m0", so that
// tests can compare against known values.
inline store::NodeLine node_line(std::string id, std::string name, std::string statement, std::string chat,
                                 std::optional<std::string> discipline = std::nullopt) {
  store::NodeLine line;
  line.id = std::move(id);
  line.name = std::move(name);
  line.statement = std::move(statement);
  line.created_at = "2026-01-01T00:00:00.000Z";
  line.provenance.push_back({std::move(chat), "m0"});
  line.discipline = std::move(discipline);
  return line;
}

class PipelineFixture : public ::testing::Test {
 protected:
  PipelineFixture() {
    // The pipeline already exists at this point. It shares `settings` and `provider` by pointer,
    // so calls it makes from now on see what is filled in here.
    settings->set(stage_settings());
    provider->add("extract-model", extractor);
    provider->add("audit-model", auditor);
  }
  // The destructor body runs before any member is destroyed, so the runtime stops while the
  // stores, engines and pipeline still exist.
  ~PipelineFixture() override { runtime.shutdown(); }

  // Builds a row in memory, by default part 1 of 1. Its start time comes from the pipeline's own
  // next_started_at, so `pipeline` must be set when this is called.
  std::shared_ptr<RunRow> row(std::string source, std::uint32_t part = 1, std::uint32_t total = 1,
                              rt::CancellationToken token = {}) {
    RunStatus s;
    s.source = std::move(source);
    s.title = "Session";
    s.started_at = pipeline->next_started_at();
    s.kind = "chat";
    s.part = part;
    s.total = total;
    return std::make_shared<RunRow>(std::move(s), std::move(token));
  }

  // Members are built in this order and destroyed in reverse. The folder comes first because the
  // data dir and the stores are built on its path, and the runtime precedes the engines that take
  // its executor.
  TempDir dir;
  core::DataDir data{dir.path()};
  // More workers than extraction permits, so that a broken limit shows.
  rt::Runtime runtime{6, 2};
  std::shared_ptr<store::GraphStore> graph = std::make_shared<store::GraphStore>(data);
  std::shared_ptr<store::ChatStore> chats = std::make_shared<store::ChatStore>(data);
  std::shared_ptr<FixedSettings> settings = std::make_shared<FixedSettings>();
  std::shared_ptr<EnginesById> provider = std::make_shared<EnginesById>();
  // The id in the identity matches the one the constructor registers with the provider and the one
  // stage_settings names; change all three together.
  std::shared_ptr<fakes::ScriptedEngine> extractor = std::make_shared<fakes::ScriptedEngine>(
      runtime.executor(), engine::EngineIdentity{"scripted", "extract-model", "Extract"});
  std::shared_ptr<fakes::ScriptedEngine> auditor = std::make_shared<fakes::ScriptedEngine>(
      runtime.executor(), engine::EngineIdentity{"scripted", "audit-model", "Audit"});
  std::shared_ptr<StoreMapSource> map_source = StoreMapSource::create(graph, std::make_shared<NoTitles>());
  std::shared_ptr<ExtractionPipeline> pipeline =
      ExtractionPipeline::create(graph, chats, provider, settings, map_source);
};

}  // namespace veltrani::agents::extraction::testing
