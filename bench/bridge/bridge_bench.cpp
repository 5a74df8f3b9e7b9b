// The Claude Code program's output lines through the bridge's parser: a
// recorded-shape stream of 100,000 "stream_event" lines and one 500-byte
// line. bench/bridge/run prints the figures beside Python's json.loads on
// the same lines. Inputs come from make_fixtures.py in
// $VELTRANI_BRIDGE_BENCH_DIR.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bridge/control.h"
#include "bridge/stream.h"

namespace {

namespace fs = std::filesystem;
using namespace veltrani::bridge;

fs::path input(const char* name) {
  const char* dir = std::getenv("VELTRANI_BRIDGE_BENCH_DIR");
  return fs::path(dir ? dir : ".") / name;
}

std::vector<std::string> read_lines(const fs::path& p) {
  std::ifstream in(p);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", p.c_str());
    std::exit(1);
  }
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(std::move(line));
  return out;
}

// Each iteration parses the whole stream; "lines" lets the run script
// give the time per line.
void BM_ParseStream(benchmark::State& state) {
  const auto lines = read_lines(input("stream.jsonl"));
  for (auto _ : state) {
    for (const auto& line : lines) {
      auto parsed = stream::parse_line(line);
      benchmark::DoNotOptimize(parsed);
    }
  }
  state.counters["lines"] = static_cast<double>(lines.size());
}

// What the drive loop does with every line: the control filter first.
void BM_ClassifyStream(benchmark::State& state) {
  const auto lines = read_lines(input("stream.jsonl"));
  for (auto _ : state) {
    for (const auto& line : lines) {
      auto control = control::parse_control(line);
      benchmark::DoNotOptimize(control);
      if (!control) {
        auto parsed = stream::parse_line(line);
        benchmark::DoNotOptimize(parsed);
      }
    }
  }
  state.counters["lines"] = static_cast<double>(lines.size());
}

void BM_ParseLine500(benchmark::State& state) {
  const auto line = read_lines(input("line500.json")).at(0);
  for (auto _ : state) {
    auto parsed = stream::parse_line(line);
    benchmark::DoNotOptimize(parsed);
  }
}

BENCHMARK(BM_ParseStream)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClassifyStream)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseLine500)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
