// Healing a model's prose (agents/prose.h) when the text is a model that
// repeated itself up to its token limit: "$5 $1 $2 ..." on one line, every
// dollar an opener without a closer (and the same with "\(" and "\["),
// beside ordinary prose of the same size whose spans all close. All should
// cost time linear in the text.
#include <benchmark/benchmark.h>

#include <string>

#include "agents/prose.h"

namespace {

// `bytes` of text built from `unit`, with one escaped line break first so
// that the text needs healing at all.
std::string repeated(std::string_view unit, std::size_t bytes) {
  std::string text = "Prices\\n";
  while (text.size() < bytes) text += unit;
  return text;
}

void heal(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto healed = veltrani::agents::prose::heal_prose(text);
    benchmark::DoNotOptimize(healed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}

void BM_UnclosedDollars(benchmark::State& state) {
  heal(state, repeated("$5 $1 $2 $7 $3 ", static_cast<std::size_t>(state.range(0))));
}

void BM_UnclosedDelimiters(benchmark::State& state) {
  heal(state, repeated("\\( a \\[ b ", static_cast<std::size_t>(state.range(0))));
}

void BM_OrdinaryProse(benchmark::State& state) {
  heal(state, repeated("The rate $k$ doubles.\\nSee \\(x^2\\) and `f`.\\n", static_cast<std::size_t>(state.range(0))));
}

BENCHMARK(BM_UnclosedDollars)->Arg(48 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnclosedDelimiters)->Arg(48 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OrdinaryProse)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
