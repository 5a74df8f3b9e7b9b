// SSE parsing and event assembly over long streams in the providers' own
// formats: bytes per second, and events per second (the per-event cost is
// its inverse). `--write-streams DIR` writes the two streams for the
// outside anchor in bench/providers/run.
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "providers/anthropic/builder.h"
#include "providers/anthropic/wire.h"
#include "providers/openai/builder.h"
#include "providers/openai/wire.h"
#include "providers/sse.h"

namespace {

using namespace veltrani::providers;

constexpr int kDeltas = 50'000;
constexpr std::size_t kChunk = 16 * 1024;  // what a transfer typically hands over

std::string piece(int i) { return fmt::format("word {} of the tutor's answer, « ünïcödé » ", i); }

const std::string& messages_stream() {
  static const std::string s = [] {
    std::string out;
    auto ev = [&](const char* name, const std::string& data) { out += fmt::format("event: {}\ndata: {}\n\n", name, data); };
    ev("message_start", R"({"type":"message_start","message":{"usage":{"input_tokens":4000,"output_tokens":1}}})");
    ev("content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})");
    for (int i = 0; i < kDeltas; ++i) {
      ev("content_block_delta",
         fmt::format(R"({{"type":"content_block_delta","index":0,"delta":{{"type":"text_delta","text":"{}"}}}})", piece(i)));
      if (i % 1000 == 0) ev("ping", R"({"type": "ping"})");
    }
    ev("content_block_stop", R"({"type":"content_block_stop","index":0})");
    ev("message_delta", R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":50000}})");
    ev("message_stop", R"({"type":"message_stop"})");
    return out;
  }();
  return s;
}

const std::string& completions_stream() {
  static const std::string s = [] {
    std::string out;
    for (int i = 0; i < kDeltas; ++i) {
      out += fmt::format(
          R"(data: {{"id":"chatcmpl-1","object":"chat.completion.chunk","model":"m","choices":[{{"index":0,"delta":{{"content":"{}"}},"finish_reason":null}}]}})"
          "\n\n",
          piece(i));
    }
    out += R"(data: {"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})" "\n\n";
    out += R"(data: {"choices":[],"usage":{"prompt_tokens":4000,"completion_tokens":50000}})" "\n\n";
    out += "data: [DONE]\n\n";
    return out;
  }();
  return s;
}

template <class OnEvent>
std::size_t feed(const std::string& stream, std::size_t chunk, OnEvent&& on_event) {
  SseParser parser;
  std::vector<SseEvent> events;
  std::size_t count = 0;
  for (std::size_t at = 0; at < stream.size(); at += chunk) {
    events.clear();
    if (!parser.push(std::string_view(stream).substr(at, chunk), events)) std::abort();
    for (auto& e : events) on_event(e);
    count += events.size();
  }
  return count;
}

void BM_SseParse(benchmark::State& state) {
  const std::string& stream = messages_stream();
  const auto chunk = static_cast<std::size_t>(state.range(0));
  std::size_t events = 0;
  for (auto _ : state) events = feed(stream, chunk, [](const SseEvent& e) { benchmark::DoNotOptimize(e.data.data()); });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * events));
}
BENCHMARK(BM_SseParse)->Arg(kChunk)->Arg(64)->Unit(benchmark::kMillisecond);

void BM_MessagesAssembly(benchmark::State& state) {
  const std::string& stream = messages_stream();
  const ModelCard card("m", "M");
  std::size_t events = 0;
  for (auto _ : state) {
    anthropic::MessageBuilder builder;
    events = feed(stream, kChunk, [&](const SseEvent& e) {
      auto parsed = anthropic::wire::parse_event(e);
      if (!parsed) std::abort();
      if (auto* s = std::get_if<anthropic::wire::BlockStart>(&*parsed)) builder.block_start(*s);
      if (auto* d = std::get_if<anthropic::wire::BlockDelta>(&*parsed)) benchmark::DoNotOptimize(builder.block_delta(*d));
      if (auto* d = std::get_if<anthropic::wire::MessageDelta>(&*parsed)) builder.apply_delta(*d);
    });
    benchmark::DoNotOptimize(builder.message(card, builder.finish().value_or(veltrani::engine::StopReason::Stop)));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * events));
}
BENCHMARK(BM_MessagesAssembly)->Unit(benchmark::kMillisecond);

void BM_ChatCompletionsAssembly(benchmark::State& state) {
  const std::string& stream = completions_stream();
  const ModelCard card("m", "M");
  std::size_t events = 0;
  for (auto _ : state) {
    openai::ChunkBuilder builder;
    events = feed(stream, kChunk, [&](const SseEvent& e) {
      auto parsed = openai::wire::parse_event(e);
      if (!parsed) std::abort();
      if (auto* c = std::get_if<openai::wire::Chunk>(&*parsed)) benchmark::DoNotOptimize(builder.apply(std::move(*c)));
    });
    benchmark::DoNotOptimize(std::move(builder).into_message(card, veltrani::engine::StopReason::Stop));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * events));
}
BENCHMARK(BM_ChatCompletionsAssembly)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--write-streams") == 0) {
    std::ofstream(std::string(argv[2]) + "/messages.sse", std::ios::binary) << messages_stream();
    std::ofstream(std::string(argv[2]) + "/completions.sse", std::ios::binary) << completions_stream();
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
