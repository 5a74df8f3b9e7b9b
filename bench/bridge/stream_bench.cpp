// A streamed reply through the claude-cli engine, from the stand-in program
// to the terminal event, beside the same number of deltas through the
// Anthropic engine from the loopback Messages API, in the same run. The
// time taken is from the first delta to the terminal event: the launch (a
// process, its probe, a tool server, a request) is left out, so the figure
// is the time per delta once the program runs.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bridge/engine.h"
#include "bridge/reuse.h"
#include "core/json.h"
#include "fakes/provider_streams.h"
#include "fakes/scripted_server.h"
#include "platform/rt/runtime.h"
#include "providers/anthropic/anthropic.h"

namespace {

using namespace veltrani;
namespace eng = veltrani::engine;
using core::Json;

std::string piece(int i) { return fmt::format("word {} of the tutor's answer ", i); }

struct Drained {
  std::size_t deltas = 0;
  double streaming_seconds = 0;  // first delta to the terminal event
};

rt::Task<Drained> drain(eng::EngineEventStream stream) {
  Drained d;
  bool done = false;
  std::optional<std::chrono::steady_clock::time_point> first;
  for (;;) {
    auto next = co_await stream.next();
    if (!next) break;
    if (std::holds_alternative<eng::event::TextDelta>(*next)) {
      ++d.deltas;
      if (!first) first = std::chrono::steady_clock::now();
    }
    if (eng::is_terminal(*next) && first) {
      d.streaming_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - *first).count();
    }
    done = done || std::holds_alternative<eng::event::Done>(*next);
  }
  if (!done) d.deltas = 0;
  co_return d;
}

eng::TurnRequest request() {
  eng::TurnRequest r;
  r.messages = eng::MessageList({eng::Message::user_text("Explain osmosis.")});
  return r;
}

void count(benchmark::State& state, std::size_t deltas) {
  state.counters["deltas"] = static_cast<double>(deltas);
}

Json out(const std::string& line) { return Json{{"out", line + "\n"}}; }
Json event(const Json& e) { return out(Json{{"type", "stream_event"}, {"event", e}}.dump()); }

// The stand-in program with `deltas` text deltas, in a data folder of its own.
struct Program {
  explicit Program(int deltas) {
    root = std::filesystem::temp_directory_path() / ("bridge-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root / "cli");
    std::filesystem::create_directories(root / "claude-config");
    std::error_code ignored;
    std::filesystem::remove(root / "cli" / "claude", ignored);
    std::filesystem::create_symlink(VELTRANI_FAKE_CLAUDE, root / "cli" / "claude");
    Json turn = Json::array({Json{{"control", "initialize"}, {"response", Json::object()}}, Json{{"read_user", true}},
                             event({{"type", "message_start"}, {"message", {{"usage", {{"input_tokens", 30}}}}}}),
                             event({{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}}}})});
    // The deltas go out as one write, as a program streaming faster than
    // its reader leaves them in the pipe: the figure is the bridge's per
    // line, not the stand-in's per write.
    std::string lines;
    for (int i = 0; i < deltas; ++i) {
      Json delta = {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", piece(i)}}}};
      lines += Json{{"type", "stream_event"}, {"event", delta}}.dump() + "\n";
    }
    if (!lines.empty()) turn.push_back(Json{{"out", lines}});
    turn.push_back(event({{"type", "content_block_stop"}, {"index", 0}}));
    turn.push_back(event({{"type", "message_delta"}, {"delta", {{"stop_reason", "end_turn"}}}, {"usage", {{"output_tokens", deltas}}}}));
    turn.push_back(event({{"type", "message_stop"}}));
    turn.push_back(Json{{"sleep", 60}});
    Json all = {{"version", Json::array({out("1.0.0 (Claude Code)")})}, {"turn", turn}};
    std::ofstream(root / "scenario.json") << all.dump();
    config = bridge::config::bridge_config(core::DataDir(root), "1.0.0");
    config.env_overlay = {{"VELTRANI_FAKE_CLI_SCENARIO", (root / "scenario.json").string()}};
  }
  ~Program() {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
  std::filesystem::path root;
  bridge::ClaudeCliConfig config;
};

void BM_ClaudeCliEngineStream(benchmark::State& state) {
  const int deltas = static_cast<int>(state.range(0));
  rt::Runtime runtime(2, 1);
  Program program(deltas);
  bridge::ClaudeCliEngine engine(program.config, "sonnet", runtime.executor());
  for (auto _ : state) {
    auto drained = runtime.block_on(drain(engine.start_turn(request())));
    if (drained.deltas != static_cast<std::size_t>(deltas)) state.SkipWithError("the turn did not stream every delta");
    state.SetIterationTime(drained.streaming_seconds);
  }
  count(state, static_cast<std::size_t>(deltas));
}
BENCHMARK(BM_ClaudeCliEngineStream)->Arg(2000)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_AnthropicEngineStream(benchmark::State& state) {
  const int deltas = static_cast<int>(state.range(0));
  rt::Runtime runtime(2, 1);
  fakes::ScriptedServer server;
  fakes::MessagesStream stream;
  std::vector<std::string> pieces;
  for (int i = 0; i < deltas; ++i) pieces.push_back(piece(i));
  if (!pieces.empty()) stream.text(pieces);
  const std::string sse = stream.finish("end_turn", static_cast<std::uint64_t>(deltas));
  providers::AnthropicConfig config(core::Secret::from_text("sk-ant-bench"));
  config.base_url = server.base_url();
  auto engine = providers::AnthropicEngine::create(std::move(config), providers::ModelCard("claude-sonnet-4-5", "S"),
                                                   runtime.executor());
  for (auto _ : state) {
    server.enqueue(fakes::sse_reply(sse, 16 * 1024));
    auto drained = runtime.block_on(drain((*engine)->start_turn(request())));
    if (drained.deltas != static_cast<std::size_t>(deltas)) state.SkipWithError("the turn did not stream every delta");
    state.SetIterationTime(drained.streaming_seconds);
  }
  count(state, static_cast<std::size_t>(deltas));
}
BENCHMARK(BM_AnthropicEngineStream)->Arg(2000)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
