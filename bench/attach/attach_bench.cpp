// Attaching by path, from a prepared folder (VELTRANI_ATTACH_BENCH_DIR)
// holding "big.bin" (one 100 MiB file) and "tree" (2,000 files, 50 MB):
// one whole attach action each, from the batch's start to its commit, with
// every byte copied, hashed and flushed to the disk. The stored copies are
// removed between iterations, outside the timing.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "core/data_dir.h"
#include "store/attachstore/store.h"

namespace {

using namespace veltrani;
namespace fs = std::filesystem;

void attach(benchmark::State& state, const char* name) {
  const char* dir = std::getenv("VELTRANI_ATTACH_BENCH_DIR");
  if (!dir) {
    state.SkipWithError("VELTRANI_ATTACH_BENCH_DIR is not set");
    return;
  }
  const fs::path source = fs::path(dir) / name;
  const core::DataDir data(fs::path(dir) / "data");
  store::attachstore::AttachmentStore store(data);
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    auto batch = store.begin("chat_bench", {});
    if (!batch) {
      state.SkipWithError(batch.error().message().c_str());
      return;
    }
    if (auto added = batch->add_path(source.string()); !added) {
      state.SkipWithError(added.error().c_str());
      return;
    }
    bytes = batch->total_bytes();
    auto done = std::move(*batch).commit({}, "2024-01-01T00:00:00.000Z");
    if (!done) {
      state.SkipWithError(done.error().message().c_str());
      return;
    }
    state.PauseTiming();
    (void)store.remove_session("chat_bench");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_AttachFile(benchmark::State& state) { attach(state, "big.bin"); }
void BM_AttachTree(benchmark::State& state) { attach(state, "tree"); }

BENCHMARK(BM_AttachFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AttachTree)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
