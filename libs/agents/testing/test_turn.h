// Test support for the turn loop: a runtime with a scripted engine, an
// in-memory record sink, scripted tools, reply builders and fixed sources of
// time and randomness.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agents/tools/testing/recording_dispatcher.h"
#include "agents/turn/agent.h"
#include "agents/turn/deps.h"
#include "agents/turn/run.h"
#include "agents/turn/steer_queue.h"
#include "core/json.h"
#include "fakes/scripted_engine.h"
#include "platform/rt/runtime.h"
#include "store/session/testing/test_util.h"
#include "tools/framework/registry.h"

namespace veltrani::agents::turn::testing {

using core::Json;

// Keeps every saved record; fails with `failure` when set.
class MemorySink final : public RecordSink {
 public:
  // The record is copied before the failure check, so saved() also lists the attempts that were
  // answered with an error.
  rt::Task<std::expected<void, std::string>> save(store::SessionRecord& record) override {
    std::lock_guard lock(mu_);
    saved_.push_back(record);
    if (failure_) co_return std::unexpected(*failure_);
    co_return std::expected<void, std::string>{};
  }
  // Stays in force for every later save; nothing clears it, but a second call replaces the text.
  void fail_with(std::string text) {
    std::lock_guard lock(mu_);
    failure_ = std::move(text);
  }
  // Returns a copy taken under the lock, so a test can inspect it while a turn on the runtime's
  // threads goes on saving.
  std::vector<store::SessionRecord> saved() const {
    std::lock_guard lock(mu_);
    return saved_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<store::SessionRecord> saved_;
  std::optional<std::string> failure_;
};

// A tool whose answer a test scripts; it records the arguments of each call.
class ScriptTool final : public tools::Tool {
 public:
  using Answer = std::function<tools::ToolOutcome(const Json& args)>;
  // An empty schema stands for "any object": input_schema() then reports a bare object type.
  ScriptTool(std::string name, tools::ExecutionClass cls, Answer answer, Json schema = Json::object())
      : name_(std::move(name)), class_(cls), answer_(std::move(answer)), schema_(std::move(schema)) {}

  std::string_view name() const override { return name_; }
  std::string description() const override { return "a scripted tool"; }
  Json input_schema() const override { return schema_.empty() ? Json{{"type", "object"}} : schema_; }
  tools::ExecutionClass execution_class() const override { return class_; }
  // The braces release the lock before the answer runs. The mutex is not recursive, so an answer
  // that calls calls() on this tool would otherwise deadlock.
  rt::Task<tools::ToolOutcome> execute(Json args, tools::ToolContext) override {
    {
      std::lock_guard lock(mu_);
      // Recorded ahead of the answer, so a call whose answer throws is still listed.
      calls_.push_back(args);
    }
    co_return answer_(args);
  }
  std::vector<Json> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::string name_;
  tools::ExecutionClass class_;
  Answer answer_;
  Json schema_;
  mutable std::mutex mu_;
  std::vector<Json> calls_;
};

// Answers with its own arguments as compact JSON: {"a":1} comes back as echo {"a":1}, which lets a
// test match a result to its call.
inline std::shared_ptr<ScriptTool> echo_tool(std::string name = "echo") {
  return std::make_shared<ScriptTool>(std::move(name), tools::ExecutionClass::Direct,
                                      [](const Json& args) { return tools::ToolOutcome::text("echo " + args.dump()); });
}

// Random bytes counting up from 1, so ids are fixed and distinct.
class CountingRandom final : public core::RandomSource {
 public:
  // The counter runs on across calls: two requests of 16 bytes get 1 to 16 and then 17 to 32. It
  // is one byte wide, so after 255 it wraps to 0 and the sequence repeats every 256 bytes.
  std::expected<void, core::IoError> fill(std::span<std::byte> out) override {
    for (auto& b : out) b = static_cast<std::byte>(++next_);
    return {};
  }

 private:
  unsigned char next_ = 0;
};

// Fails every request, for testing what happens when no random bytes can be had.
class FailingRandom final : public core::RandomSource {
 public:
  std::expected<void, core::IoError> fill(std::span<std::byte>) override {
    return std::unexpected(core::IoError::from_errno(ENOSYS));
  }
};

// Parts of a scripted reply.
inline engine::ContentPart text(std::string t) { return engine::TextPart{std::move(t)}; }
// Without arguments the call carries an empty object, not null.
inline engine::ContentPart call(std::string id, std::string name, Json args = Json::object()) {
  return engine::ToolCall{std::move(id), std::move(name), std::move(args)};
}

// A reply that streams its text parts as deltas and then finishes with
// `stop` (tool use when it holds calls, else stop, unless given).
inline fakes::ScriptedTurn reply(std::vector<engine::ContentPart> parts,
                                 std::optional<engine::StopReason> stop = std::nullopt,
                                 engine::Usage usage = {std::nullopt, 100, 20, 5, 1}) {
  // For a text part "a" followed by a call, the turn is one delta "a" and then a finish whose stop
  // reason is tool use and whose message holds both parts.
  fakes::ScriptedTurn turn;
  bool calls = false;
  for (const auto& p : parts) {
    // Only text is streamed; a tool call first appears in the final message. The text is copied
    // here because the parts are moved into that message after the loop.
    if (const auto* t = std::get_if<engine::TextPart>(&p)) turn.events.emplace_back(engine::event::TextDelta{t->text});
    calls = calls || std::holds_alternative<engine::ToolCall>(p);
  }
  engine::message::AssistantMessage m{usage, std::move(parts),
                                      stop.value_or(calls ? engine::StopReason::ToolUse : engine::StopReason::Stop)};
  turn.events.emplace_back(engine::event::Done{std::move(m)});
  return turn;
}

// Sends no deltas: the partial content arrives only inside the failure event, in a message that
// has no stop reason.
inline fakes::ScriptedTurn failure(std::vector<engine::ContentPart> partial, std::string error,
                                   engine::FailureKind kind) {
  fakes::ScriptedTurn turn;
  engine::message::AssistantMessage m{{std::nullopt, 10, 2, 0, 0}, std::move(partial), std::nullopt};
  turn.events.emplace_back(engine::event::Failed{std::move(m), std::move(error), kind});
  return turn;
}

// The position of the event's type within the variant, so expected tags depend on the order in
// which the alternatives are declared.
inline std::size_t tag(const TurnEvent& e) { return e.index(); }

// The marker is always displayed, and it has no timestamp unless one is passed.
inline store::MarkerMessage marker(std::string id, std::string type, std::string content = "",
                                   std::optional<std::string> timestamp = std::nullopt) {
  store::MarkerMessage m;
  m.id = std::move(id);
  m.custom_type = std::move(type);
  m.content = std::move(content);
  m.display = true;
  m.timestamp = std::move(timestamp);
  return m;
}

// A runtime, a scripted engine and the other services of a turn.
class TurnHarness {
 public:
  TurnHarness()
      : engine(std::make_shared<fakes::ScriptedEngine>(
            runtime.executor(), engine::EngineIdentity{"anthropic-api", "claude-test", "Claude Test"})) {}

  // Each call gives a new bundle over the same services, so a test can change one field before a
  // run and still watch the others through the harness. The clock and random source are passed as
  // plain pointers into the harness, which therefore has to outlive the bundle.
  TurnDeps deps() {
    TurnDeps d;
    d.engine = engine;
    d.dispatcher = dispatcher;
    d.steer = steer;
    d.events = events;
    d.cancel = cancel;
    d.sources = Sources{&clock, &random};
    return d;
  }

  // Repeated runs share the harness's channel, cancellation token and random counter, so the state
  // left by one run carries over to the next.
  TurnOutcome run(const BuiltAgent& agent, store::SessionRecord& record) { return run(agent, deps(), record); }
  // Blocks the calling thread until the turn is over. Saves go to the harness's own sink even when
  // the caller supplies the other services.
  TurnOutcome run(const BuiltAgent& agent, const TurnDeps& d, store::SessionRecord& record) {
    return runtime.block_on(run_turn(agent, d, record, sink));
  }

  // Every event sent so far, taken off the channel.
  std::vector<TurnEvent> drain() {
    // Never waits: it stops as soon as the channel is empty, so it is meant to be called after a
    // run has returned.
    std::vector<TurnEvent> out;
    while (auto e = events.try_recv()) out.push_back(std::move(*e));
    return out;
  }
  // Empties the channel like drain(), so only the first of the two to be called sees a turn's
  // events.
  std::vector<std::size_t> tags() {
    std::vector<std::size_t> out;
    for (const auto& e : drain()) out.push_back(tag(e));
    return out;
  }

  // Has to stay the first member. Members are initialised in declaration order and the engine
  // takes this runtime's executor; they are destroyed in reverse, so the runtime also goes last.
  rt::Runtime runtime{2, 1};
  std::shared_ptr<fakes::ScriptedEngine> engine;
  std::shared_ptr<agents::testing::RecordingDispatcher> dispatcher =
      std::make_shared<agents::testing::RecordingDispatcher>();
  std::shared_ptr<SteerQueue> steer = std::make_shared<SteerQueue>();
  rt::UnboundedChannel<TurnEvent> events;
  rt::CancellationToken cancel;
  MemorySink sink;
  core::FixedClock clock = core::FixedClock::at_millis(1767225600000);  // 2026-01-01T00:00:00.000Z
  CountingRandom random;
};

// An agent of `kind` over a scope seeded from `record`, holding `tools`.
inline BuiltAgent agent_for(const store::SessionRecord& record, std::vector<std::shared_ptr<tools::Tool>> tools,
                            AgentKind kind = AgentKind::Prober, std::shared_ptr<TurnScope> scope = nullptr) {
  BuiltAgent a;
  a.system = "SYSTEM";
  // Passing a scope lets a test prepare or share one; otherwise a new one is seeded from the
  // record as it stands now.
  a.scope = scope ? std::move(scope) : TurnScope::seed(record);
  for (auto& t : tools) a.tools.register_tool(std::move(t));
  a.kind = kind;
  a.jobs.pdf = true;
  return a;
}

// With `from` set to the message count before a turn, this lists just the messages the turn added.
// An entry without a role shows as "raw".
inline std::vector<std::string> roles(const store::SessionRecord& record, std::size_t from = 0) {
  std::vector<std::string> out;
  for (std::size_t i = from; i < record.messages.size(); ++i) {
    out.push_back(record.messages[i].to_json().value("role", std::string("raw")));
  }
  return out;
}

// Finds the first result with this id. The pointer leads into the record, so adding or removing
// messages can invalidate it.
inline const store::ToolResultMessage* result_for(const store::SessionRecord& record, std::string_view call_id) {
  for (const auto& m : record.messages) {
    if (const auto* r = m.tool_result(); r && r->tool_call_id == call_id) return r;
  }
  return nullptr;
}

inline std::string result_text(const store::ToolResultMessage* r) {
  if (r == nullptr || r->content.empty() || r->content[0].as_text() == nullptr) return "<none>";
  return r->content[0].as_text()->text;
}

}  // namespace veltrani::agents::turn::testing
