// The LaTeX import of a whole upload: `prepare` on a batch of about 1 MB of
// thesis-like LaTeX (a main file including many chapters), every member
// converted (the run script times pandoc on the same files beside it).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "notes/latex_import/latex_import.h"

namespace {

namespace fs = std::filesystem;
using veltrani::notes::latex_import::Batch;

Batch load_batch() {
  const char* dir = std::getenv("VELTRANI_LATEX_BENCH_DIR");
  if (dir == nullptr) {
    std::fprintf(stderr, "VELTRANI_LATEX_BENCH_DIR is not set (use bench/latex/run)\n");
    std::exit(2);
  }
  Batch batch;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    batch.push_back({fs::relative(entry.path(), dir).generic_string(), text.str()});
  }
  return batch;
}

void BM_Prepare(benchmark::State& state) {
  const Batch batch = load_batch();
  std::size_t bytes = 0;
  for (const auto& [name, text] : batch) bytes += text.size();
  for (auto _ : state) benchmark::DoNotOptimize(veltrani::notes::latex_import::prepare(batch));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_Prepare)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
