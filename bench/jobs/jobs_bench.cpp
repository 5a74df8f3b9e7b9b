// The job list as the job-list route, the activity feed and every dispatch
// read it: 1,000 records of about 20 KB (bench/jobs/make_jobs.py, folder in
// VELTRANI_JOBS_BENCH_DIR) read, parsed and sorted by JobStore::list; then a
// lookup by tool call (the same read) and one record's load.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "store/jobs/store.h"

namespace veltrani::store {
namespace {

JobStore fixture_store() {
  const char* dir = std::getenv("VELTRANI_JOBS_BENCH_DIR");
  return JobStore(core::DataDir(dir != nullptr ? dir : "."));
}

void BM_ListJobs(benchmark::State& state) {
  const JobStore store = fixture_store();
  for (auto _ : state) {
    auto all = store.list();
    if (!all || all->size() != 1000) state.SkipWithError("no fixture: run bench/jobs/run");
    benchmark::DoNotOptimize(all);
  }
}
BENCHMARK(BM_ListJobs)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FindByToolCall(benchmark::State& state) {
  const JobStore store = fixture_store();
  for (auto _ : state) {
    auto found = store.find_by_tool_call("chat_000", "toolu_missing");
    if (!found) state.SkipWithError("no fixture: run bench/jobs/run");
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_FindByToolCall)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoadOne(benchmark::State& state) {
  const JobStore store = fixture_store();
  auto all = store.list();
  if (!all || all->empty()) {
    state.SkipWithError("no fixture: run bench/jobs/run");
    return;
  }
  const std::string id = all->front().id;
  for (auto _ : state) {
    auto one = store.load(id);
    benchmark::DoNotOptimize(one);
  }
}
BENCHMARK(BM_LoadOne)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace veltrani::store

BENCHMARK_MAIN();
