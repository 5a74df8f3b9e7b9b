// The grep tool's scan over a generated folder (VELTRANI_GREP_BENCH_DIR),
// with a regular expression and with a literal text.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "tools/fs/grep.h"

namespace {

using namespace veltrani;

void run(benchmark::State& state, const char* pattern, bool literal) {
  const char* dir = std::getenv("VELTRANI_GREP_BENCH_DIR");
  if (!dir) {
    state.SkipWithError("VELTRANI_GREP_BENCH_DIR is not set");
    return;
  }
  auto fs = tools::FsConfig::create(dir);
  tools::GrepParams p;
  p.pattern = pattern;
  p.literal = literal;
  p.limit = 1'000'000;
  rt::CancellationToken cancel;
  std::uint64_t bytes = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) bytes += e.file_size();
  }
  std::int64_t matches = 0;
  for (auto _ : state) {
    auto out = tools::grep(*fs, p, cancel, std::chrono::seconds(60));
    matches = out.details.value("matches", 0);
    benchmark::DoNotOptimize(out);
  }
  state.counters["matches"] = static_cast<double>(matches);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_GrepRegex(benchmark::State& state) { run(state, "err(or|no) code [0-9]{4}", false); }
void BM_GrepLiteral(benchmark::State& state) { run(state, "zebra-crossing-42", true); }

BENCHMARK(BM_GrepRegex)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GrepLiteral)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
