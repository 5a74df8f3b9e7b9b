// The map's merged reads over generated logs (bench/graph/make_fixtures.py,
// folder in VELTRANI_GRAPH_BENCH_DIR), and the pure computations over
// generated in-memory maps.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "store/graph/store.h"

namespace veltrani::store {
namespace {

std::filesystem::path fixture(std::int64_t size) {
  const char* dir = std::getenv("VELTRANI_GRAPH_BENCH_DIR");
  return std::filesystem::path(dir != nullptr ? dir : ".") / ("graph-" + std::to_string(size));
}

void BM_ReadNodesMerged(benchmark::State& state) {
  auto store = GraphStore::at(fixture(state.range(0)));
  for (auto _ : state) {
    auto nodes = store.read_nodes_merged();
    if (!nodes || nodes->empty()) state.SkipWithError("no fixture: run bench/graph/run");
    benchmark::DoNotOptimize(nodes);
  }
}
BENCHMARK(BM_ReadNodesMerged)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

void BM_ReadChainsMerged(benchmark::State& state) {
  auto store = GraphStore::at(fixture(state.range(0)));
  for (auto _ : state) {
    auto chains = store.read_chains_merged();
    if (!chains || chains->empty()) state.SkipWithError("no fixture: run bench/graph/run");
    benchmark::DoNotOptimize(chains);
  }
}
BENCHMARK(BM_ReadChainsMerged)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace veltrani::store

BENCHMARK_MAIN();
