// The review store's read-modify-write on a 10,000-node "review.json" with
// 20 history rows a node: read and parse, one grade applied, compare, and
// the atomic write of the whole file (the run script sets Python's json
// load and dump of the same file beside it); then its parts alone.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <string>

#include "core/json_writer.h"
#include "store/jsonio/jsonio.h"
#include "store/review/doc.h"
#include "store/review/ladder.h"
#include "store/review/store.h"

namespace {

using namespace veltrani;
namespace fs = std::filesystem;

fs::path bench_file() {
  const char* p = std::getenv("VELTRANI_REVIEW_BENCH_FILE");
  if (p == nullptr) {
    std::fprintf(stderr, "VELTRANI_REVIEW_BENCH_FILE is not set (use bench/review/run)\n");
    std::exit(2);
  }
  return p;
}

// A copy of the fixture that the updates may change.
fs::path working_copy() {
  const fs::path from = bench_file();
  const fs::path to = from.parent_path() / "review-work.json";
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  return to;
}

void BM_UpdateOneGrade(benchmark::State& state) {
  store::ReviewStore reviews(working_copy());
  std::vector<std::string> ids;
  for (const auto& [id, n] : reviews.load().nodes) ids.push_back(id);
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string& id = ids[i % ids.size()];
    const std::string key = "bench:" + std::to_string(i++);
    auto r = reviews.update([&](store::ReviewDoc& doc) -> std::expected<bool, store::StoreError> {
      return store::review::apply_grade(doc.nodes.at(id), store::ReviewGrade::Good, 1, 1'741'132'800'000, key);
    });
    if (!r || !r->changed) state.SkipWithError("the update did not write");
  }
}
BENCHMARK(BM_UpdateOneGrade)->Unit(benchmark::kMillisecond);

void BM_Load(benchmark::State& state) {
  store::ReviewStore reviews(bench_file());
  for (auto _ : state) benchmark::DoNotOptimize(reviews.load());
}
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond);

void BM_Write(benchmark::State& state) {
  const store::ReviewDoc doc = store::ReviewStore(bench_file()).load();
  const fs::path target = bench_file().parent_path() / "review-written.json";
  for (auto _ : state) {
    auto ok = store::jsonio::write_json_atomic_with(target, [&](core::JsonWriter& w) { store::write_json(w, doc); });
    if (!ok) state.SkipWithError("write failed");
  }
}
BENCHMARK(BM_Write)->Unit(benchmark::kMillisecond);

void BM_CopyAndCompare(benchmark::State& state) {
  const store::ReviewDoc doc = store::ReviewStore(bench_file()).load();
  for (auto _ : state) {
    store::ReviewDoc next = doc;
    benchmark::DoNotOptimize(next == doc);
  }
}
BENCHMARK(BM_CopyAndCompare)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
