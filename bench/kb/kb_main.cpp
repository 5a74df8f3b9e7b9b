// The knowledge-base tools over a data folder of 5,000 facts and 300
// sessions of about 170 KB (bench/kb/make_data.py): a search, which reads
// the map and every session its provenance names, and a session listing,
// which loads every session file, each through the store-backed source.
//   VELTRANI_KB_BENCH_DATA=DIR kb_bench [benchmark flags]
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <iostream>
#include <memory>

#include "api/kb_source.h"
#include "core/data_dir.h"
#include "kb/tools/tools.h"

namespace veltrani {
namespace {

const kb::KnowledgeSource& source() {
  static const std::shared_ptr<const kb::KnowledgeSource> s = [] {
    const char* dir = std::getenv("VELTRANI_KB_BENCH_DATA");
    if (dir == nullptr || *dir == '\0') {
      std::cerr << "kb bench: set VELTRANI_KB_BENCH_DATA to the data folder\n";
      std::exit(1);
    }
    core::DataDir data(dir);
    return std::make_shared<api::kb_source::StoreKnowledge>(std::make_shared<store::GraphStore>(data),
                                                           std::make_shared<store::ChatStore>(data),
                                                           std::make_shared<store::ReviewStore>(data.review_file()));
  }();
  return *s;
}

void run(benchmark::State& state, std::string_view tool, const core::Json& arguments) {
  const auto& s = source();
  for (auto _ : state) {
    auto out = kb::tools::call(s, tool, arguments);
    if (!out) {
      state.SkipWithError(out.error().message.c_str());
      break;
    }
    benchmark::DoNotOptimize(out);
  }
}

void BM_SearchKnowledge(benchmark::State& state) {
  run(state, "search_knowledge", core::Json{{"query", "osmosis gradient"}});
}
BENCHMARK(BM_SearchKnowledge)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ListSessions(benchmark::State& state) { run(state, "list_sessions", core::Json::object()); }
BENCHMARK(BM_ListSessions)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace veltrani

BENCHMARK_MAIN();
