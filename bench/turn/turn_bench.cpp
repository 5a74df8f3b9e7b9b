// The tutor's turn loop over a 10,000-message session: projecting the session
// into engine messages (once, and per step as a turn appends), a whole
// 20-step tool turn with an engine that answers at once, and beside them the
// time to copy the projected messages once, the cost every step would pay if
// it rebuilt or copied the conversation.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "agents/tools/scope.h"
#include "agents/turn/run.h"
#include "agents/turn/steer_queue.h"
#include "agents/turn/wire.h"
#include "engine/stream.h"
#include "platform/rt/runtime.h"
#include "store/session/projection.h"
#include "tools/framework/registry.h"

namespace {

using namespace veltrani;
using agents::turn::BuiltAgent;
using core::Json;

constexpr int kToolSteps = 20;

const store::SessionRecord& session() {
  static const store::SessionRecord record = [] {
    const char* dir = std::getenv("VELTRANI_SESSION_BENCH_DIR");
    if (dir == nullptr) {
      std::fprintf(stderr, "VELTRANI_SESSION_BENCH_DIR is not set (use bench/turn/run)\n");
      std::exit(2);
    }
    std::ifstream in(std::filesystem::path(dir) / "chats" / "chat_bench10k.json");
    std::stringstream text;
    text << in.rdbuf();
    auto rec = store::SessionRecord::from_json(core::parse_json(text.str()).value());
    if (!rec) {
      std::fprintf(stderr, "cannot read the session: %s\n", rec.error().c_str());
      std::exit(2);
    }
    return std::move(*rec);
  }();
  return record;
}

// Answers every request at once: kToolSteps replies that call "echo", then
// one that ends the turn. The events are queued before start_turn returns.
class InstantEngine final : public engine::Engine {
 public:
  engine::EngineIdentity identity() const override { return {"bench", "instant", "Instant"}; }
  engine::Capabilities capabilities() const override { return {}; }
  std::optional<engine::Pricing> pricing() const override { return std::nullopt; }
  engine::EngineEventStream start_turn(engine::TurnRequest request) const override {
    const int step = steps_++;
    engine::message::AssistantMessage reply;
    reply.usage = {std::nullopt, request.messages.size(), 50, 0, 0};
    reply.content.emplace_back(engine::TextPart{"Working through step " + std::to_string(step) + "."});
    if (step < kToolSteps) {
      reply.content.emplace_back(engine::ToolCall{"call_" + std::to_string(step), "echo", Json{{"n", step}}});
      reply.stop_reason = engine::StopReason::ToolUse;
    } else {
      reply.stop_reason = engine::StopReason::Stop;
    }
    rt::BoundedChannel<engine::EngineEvent> channel(4);
    engine::EngineEvent delta = engine::event::TextDelta{"Working"};
    engine::EngineEvent done = engine::event::Done{std::move(reply)};
    channel.try_send(std::move(delta));
    channel.try_send(std::move(done));
    channel.close();
    return engine::EngineEventStream(std::move(channel));
  }
  void reset() { steps_ = 0; }

 private:
  mutable int steps_ = 0;
};

class EchoTool final : public tools::Tool {
 public:
  std::string_view name() const override { return "echo"; }
  std::string description() const override { return "Echoes its arguments."; }
  Json input_schema() const override { return Json{{"type", "object"}}; }
  rt::Task<tools::ToolOutcome> execute(Json args, tools::ToolContext) override {
    co_return tools::ToolOutcome::text(args.dump());
  }
};

class NullSink final : public agents::turn::RecordSink {
 public:
  rt::Task<std::expected<void, std::string>> save(store::SessionRecord&) override {
    co_return std::expected<void, std::string>{};
  }
};

// The store's projection as views of the record: what a step decides to send,
// before any of it is copied.
void BM_ProjectViews(benchmark::State& state) {
  const auto& rec = session();
  for (auto _ : state) benchmark::DoNotOptimize(store::projection::project_views(rec, true));
}
BENCHMARK(BM_ProjectViews)->Unit(benchmark::kMillisecond);

// Projection and conversion of the whole session into engine messages, as
// the first step of a turn does it (later steps convert only what they add).
void BM_ProjectWhole(benchmark::State& state) {
  const auto& rec = session();
  for (auto _ : state) {
    agents::turn::wire::EngineConversation conv(true);
    benchmark::DoNotOptimize(conv.update(rec).size());
  }
  state.counters["messages"] = static_cast<double>(rec.messages.size());
}
BENCHMARK(BM_ProjectWhole)->Unit(benchmark::kMillisecond);

// The same through the store's JSON projection, as every step used to.
void BM_ProjectWholeThroughJson(benchmark::State& state) {
  const auto& rec = session();
  for (auto _ : state) {
    auto messages = agents::turn::wire::to_engine_messages(store::projection::project_for_model(rec));
    benchmark::DoNotOptimize(messages);
  }
}
BENCHMARK(BM_ProjectWholeThroughJson)->Unit(benchmark::kMillisecond);

// A later step: the reply and result of the step before are appended, and
// only they are projected and converted.
void BM_ProjectLaterStep(benchmark::State& state) {
  store::SessionRecord rec = session();
  agents::turn::wire::EngineConversation conv(true);
  conv.update(rec);
  int n = 0;
  for (auto _ : state) {
    store::session::AssistantMessage a;
    a.id = "msg_step_" + std::to_string(n);
    a.content.push_back(store::Block::text("Working through a step."));
    a.content.push_back(store::Block::tool_call("call_step_" + std::to_string(n), "echo", Json{{"n", n}}));
    a.stop_reason = "toolUse";
    store::ToolResultMessage r;
    r.id = "msg_result_" + std::to_string(n);
    r.tool_call_id = "call_step_" + std::to_string(n);
    r.tool_name = "echo";
    r.content.push_back(store::Block::text("{\"n\":0}"));
    rec.messages.emplace_back(std::move(a));
    rec.messages.emplace_back(std::move(r));
    ++n;
    benchmark::DoNotOptimize(conv.update(rec).size());
  }
}
BENCHMARK(BM_ProjectLaterStep)->Unit(benchmark::kMicrosecond);

// Copying the projected messages once: what each step would pay to hand the
// engine a conversation of its own.
void BM_CopyProjectedOnce(benchmark::State& state) {
  const auto messages = agents::turn::wire::to_engine_messages(store::projection::project_for_model(session()));
  for (auto _ : state) {
    std::vector<engine::Message> copy(messages);
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyProjectedOnce)->Unit(benchmark::kMillisecond);

// A whole turn over the first N messages of the session: 20 steps that each
// run one tool call, then a closing reply.
// The engine answers at once, so the turn's time over its 21 steps is the
// loop's own cost per step: projection, stamping, tool calls, events, usage.
void BM_TurnOf20ToolSteps(benchmark::State& state) {
  rt::Runtime runtime(1, 1);
  auto engine = std::make_shared<InstantEngine>();
  NullSink sink;
  for (auto _ : state) {
    state.PauseTiming();
    store::SessionRecord rec = session();
    rec.messages.resize(static_cast<std::size_t>(state.range(0)), store::StoredMessage::raw(nullptr));
    BuiltAgent agent;
    agent.system = "You are a tutor.";
    agent.tools.register_tool(std::make_shared<EchoTool>());
    agent.scope = std::make_shared<agents::TurnScope>();
    agent.jobs.pdf = true;
    agents::turn::TurnDeps deps;
    deps.engine = engine;
    deps.steer = std::make_shared<agents::turn::SteerQueue>();
    deps.events = rt::UnboundedChannel<agents::turn::TurnEvent>();
    engine->reset();
    state.ResumeTiming();
    auto out = runtime.block_on(agents::turn::run_turn(agent, deps, rec, sink));
    benchmark::DoNotOptimize(out);
    state.PauseTiming();
    rec = {};
    state.ResumeTiming();
  }
}
BENCHMARK(BM_TurnOf20ToolSteps)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
