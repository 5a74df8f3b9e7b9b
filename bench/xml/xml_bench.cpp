// The forgiving XML reader on a PubMed-sized efetch answer; bench/xml/run
// prints the figure beside Python's ElementTree on the same file. The input
// comes from make_fixture.py in $VELTRANI_XML_BENCH_DIR.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/fsio.h"
#include "tools/xml/xml.h"

namespace {

std::string input() {
  const char* dir = std::getenv("VELTRANI_XML_BENCH_DIR");
  auto path = std::filesystem::path(dir ? dir : ".") / "efetch.xml";
  auto bytes = veltrani::core::fsio::read_file(path);
  if (!bytes) {
    std::fprintf(stderr, "cannot read %s: %s\n", path.c_str(), bytes.error().message().c_str());
    std::exit(1);
  }
  return std::move(*bytes);
}

// Text in memory to a tree, as the scholarly search reads an efetch body.
void BM_Parse(benchmark::State& state) {
  const std::string text = input();
  for (auto _ : state) {
    auto nodes = veltrani::tools::xml::parse(text);
    benchmark::DoNotOptimize(nodes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
