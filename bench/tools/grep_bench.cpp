// The grep tool's scan over a generated folder (VELTRANI_GREP_BENCH_DIR),
// with a regular expression and with a literal text: on a blocking pool of
// one thread per core, as the tool runs it, and on the calling thread alone.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "platform/rt/runtime.h"
#include "tools/fs/grep.h"

namespace {

using namespace veltrani;

// Four benchmarks share one routine that greps a folder repeatedly, differing only in pattern,
// literal flag and worker count. The folder walk that adds up file sizes comes before the timed
// loop, so it stays out of the measurement, and the totals become counters after the loop. Without
// the environment variable the run is skipped with an error.
void run(benchmark::State& state, const char* pattern, bool literal, bool one_thread) {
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
  // Static, so the threads start once and serve the later calls too: the library may call a
  // benchmark function several times while it settles the iteration count.
  static rt::Runtime runtime(1, tools::grep_workers());
  const tools::GrepThreads threads{runtime.blocking_executor(), one_thread ? 1 : tools::grep_workers()};
  std::uint64_t bytes = 0;
  // Counts each regular file in the tree, whether or not grep reads it, so the reported rate is
  // folder size over time.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) bytes += e.file_size();
  }
  std::int64_t matches = 0;
  for (auto _ : state) {
    auto out = tools::grep(*fs, p, cancel, std::chrono::seconds(60), threads);
    matches = out.details.value("matches", 0);
    benchmark::DoNotOptimize(out);
  }
  state.counters["matches"] = static_cast<double>(matches);
  // Bytes for the whole run: 10 iterations over a 5 MB folder report 50 MB.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

constexpr const char* kRegex = "err(or|no) code [0-9]{4}";
constexpr const char* kLiteral = "zebra-crossing-42";
void BM_GrepRegex(benchmark::State& state) { run(state, kRegex, false, false); }
void BM_GrepLiteral(benchmark::State& state) { run(state, kLiteral, true, false); }
void BM_GrepRegexOneThread(benchmark::State& state) { run(state, kRegex, false, true); }
void BM_GrepLiteralOneThread(benchmark::State& state) { run(state, kLiteral, true, true); }

// Real time, because the default CPU time covers only the calling thread and would miss work done
// on the pool.
BENCHMARK(BM_GrepRegex)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GrepLiteral)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GrepRegexOneThread)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GrepLiteralOneThread)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
