// A whole streamed reply through an engine, from a loopback server to the
// terminal event: the ChatGPT account's engine beside the Anthropic engine,
// each answering the same number of text deltas from its provider's own
// stream format in the same run. Time per delta is the figure to compare.
#include <chrono>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include "fakes/provider_streams.h"
#include "fakes/responses_backend.h"
#include "fakes/scripted_server.h"
#include "platform/rt/runtime.h"
#include "providers/anthropic/anthropic.h"
#include "providers/chatgpt/engine.h"

namespace {

using namespace veltrani;
namespace eng = veltrani::engine;

constexpr int kDeltas = 4'000;

std::string piece(int i) { return fmt::format("word {} of the tutor's answer ", i); }

rt::Task<std::size_t> drain(eng::EngineEventStream stream) {
  std::size_t deltas = 0;
  bool done = false;
  for (;;) {
    auto next = co_await stream.next();
    if (!next) break;
    deltas += std::holds_alternative<eng::event::TextDelta>(*next);
    done = done || std::holds_alternative<eng::event::Done>(*next);
  }
  co_return done ? deltas : 0;
}

eng::TurnRequest request() {
  eng::TurnRequest r;
  r.messages = eng::MessageList({eng::Message::user_text("Explain osmosis.")});
  return r;
}

void run_turns(benchmark::State& state, rt::Runtime& runtime, fakes::ScriptedServer& server, const std::string& sse,
               const eng::Engine& engine) {
  for (auto _ : state) {
    server.enqueue(fakes::sse_reply(sse, 16 * 1024));
    const std::size_t deltas = runtime.block_on(drain(engine.start_turn(request())));
    if (deltas != kDeltas) state.SkipWithError("the turn did not stream every delta");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kDeltas);
  state.counters["seconds_per_delta"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kDeltas,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_AnthropicEngineStream(benchmark::State& state) {
  rt::Runtime runtime(2, 1);
  fakes::ScriptedServer server;
  fakes::MessagesStream stream;
  std::vector<std::string> pieces;
  for (int i = 0; i < kDeltas; ++i) pieces.push_back(piece(i));
  stream.text(pieces);
  const std::string sse = stream.finish("end_turn", kDeltas);
  providers::AnthropicConfig config(core::Secret::from_text("sk-ant-bench"));
  config.base_url = server.base_url();
  auto engine = providers::AnthropicEngine::create(std::move(config), providers::ModelCard("claude-sonnet-4-5", "S"),
                                                   runtime.executor());
  run_turns(state, runtime, server, sse, **engine);
}
BENCHMARK(BM_AnthropicEngineStream)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ChatGptEngineStream(benchmark::State& state) {
  namespace cg = providers::chatgpt;
  rt::Runtime runtime(2, 1);
  fakes::ScriptedServer server;
  fakes::ResponsesStream stream;
  for (int i = 0; i < kDeltas; ++i) stream.text(piece(i));
  const std::string sse = stream.completed(100, kDeltas);

  const auto root = std::filesystem::temp_directory_path() / ("chatgpt-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root);
  auto manager = cg::CredentialManager::create(store::ChatGptCredentialsFile(core::DataDir(root)),
                                               cg::OAuthEndpoints{"http://127.0.0.1:1", server.base_url()})
                     .value();
  const cg::CatalogEntry entry{"gpt-5", "GPT-5", std::nullopt, std::nullopt, std::nullopt};
  manager->with_state([&](cg::manager::State& s) {
    cg::TokenSet tokens;
    tokens.id_token = "id";
    for (auto scope : cg::kPlanScopes) tokens.scopes.emplace_back(scope);
    tokens.expires_at_ms = std::numeric_limits<std::uint64_t>::max();
    tokens.access_token = "at_bench";
    tokens.refresh_token = "rt_bench";
    s.record.account = cg::AccountRegistration{"acct_1", "app_1", "http://127.0.0.1:1", "user", std::nullopt, false,
                                               std::move(tokens)};
    s.catalog = {entry};
  });
  auto engine = cg::ChatGptEngine::for_catalog_model(manager, entry, false, runtime.executor());
  run_turns(state, runtime, server, sse, **engine);
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_ChatGptEngineStream)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
