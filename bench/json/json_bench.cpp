// Reading and writing a session-sized document and a ledger through the JSON
// layer; bench/json/run prints the figures beside Python's json module.
// Inputs come from make_fixtures.py in $VELTRANI_JSON_BENCH_DIR.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/fsio.h"
#include "core/json.h"
#include "store/jsonio/jsonio.h"

namespace {

using veltrani::core::Json;
namespace fs = std::filesystem;

fs::path input(const char* name) {
  const char* dir = std::getenv("VELTRANI_JSON_BENCH_DIR");
  return fs::path(dir ? dir : ".") / name;
}

std::string slurp(const fs::path& p) {
  auto bytes = veltrani::core::fsio::read_file(p);
  if (!bytes) {
    fprintf(stderr, "cannot read %s: %s\n", p.c_str(), bytes.error().message().c_str());
    std::exit(1);
  }
  return std::move(*bytes);
}

// File read plus parse, as jsonio::read_json does it.
void BM_ReadSession(benchmark::State& state) {
  const fs::path p = input("session.json");
  const auto size = fs::file_size(p);
  for (auto _ : state) {
    auto doc = veltrani::store::jsonio::read_json(p);
    if (!doc || !*doc) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// nlohmann's own parser on the same bytes: the reason the layer parses with
// simdjson first.
void BM_ReadSessionNlohmannOnly(benchmark::State& state) {
  const std::string text = slurp(input("session.json"));
  for (auto _ : state) {
    auto doc = Json::parse(text, nullptr, false);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Serialisation in memory: the pretty layout the whole-file writer uses.
void BM_WriteSession(benchmark::State& state) {
  const std::string text = slurp(input("session.json"));
  const Json doc = veltrani::core::parse_json(text).value();
  for (auto _ : state) {
    auto out = veltrani::core::dump_pretty(doc);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_ReadLedger(benchmark::State& state) {
  const fs::path p = input("ledger.jsonl");
  const auto size = fs::file_size(p);
  for (auto _ : state) {
    auto ledger = veltrani::store::jsonio::read_jsonl(p);
    if (!ledger || ledger->records.size() != 50'000) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(ledger);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// The compact lines the ledger writers build before their one write.
void BM_WriteLedger(benchmark::State& state) {
  const fs::path p = input("ledger.jsonl");
  const auto size = fs::file_size(p);
  const auto records = veltrani::store::jsonio::read_jsonl(p).value().records;
  for (auto _ : state) {
    std::string out;
    for (const auto& r : records) {
      if (!veltrani::core::append_compact(out, r)) state.SkipWithError("write failed");
      out.push_back('\n');
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

BENCHMARK(BM_ReadSession)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadSessionNlohmannOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteSession)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadLedger)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteLedger)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
