// Text extraction of a 300-page PDF through the engine and our libpdfium.so
// (found beside this program as the real programs find it). `run` times
// pdftotext on the same file in the same run, beside this program started
// afresh to extract the file once, so that both pay a process start.
//   pdf_bench --write-fixture=PATH   writes the PDF and exits
//   pdf_bench --extract-once=PATH    writes every page's text to stdout
//   VELTRANI_PDF_BENCH_FILE=PATH pdf_bench [benchmark flags]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <numeric>

#include "tools/pdf/engine.h"
#include "tools/pdf/testing/test_pdf.h"

namespace {

using namespace veltrani::tools;

constexpr std::uint32_t kPages = 300;

std::string fixture() {
  // About 45 lines of prose-like text per page, varied so the pages differ.
  std::vector<testpdf::Page> pages;
  pages.reserve(kPages);
  const char* words[] = {"learning", "map",  "notes",  "tutor", "session", "energy", "vector", "proof",
                         "the",      "of",   "and",    "graph", "chapter", "theorem", "sample", "review"};
  std::uint32_t seed = 7;
  for (std::uint32_t p = 0; p < kPages; ++p) {
    testpdf::Page page;
    page.font_size = 10;
    for (int l = 0; l < 45; ++l) {
      std::string line;
      while (line.size() < 80) {
        seed = seed * 1103515245 + 12345;
        line += words[(seed >> 16) % 16];
        line += ' ';
      }
      page.lines.push_back(std::move(line));
    }
    pages.push_back(std::move(page));
  }
  return testpdf::make(pages);
}

void BM_ExtractAllPages(benchmark::State& state) {
  const char* file = std::getenv("VELTRANI_PDF_BENCH_FILE");
  if (file == nullptr) {
    state.SkipWithError("VELTRANI_PDF_BENCH_FILE is not set");
    return;
  }
  auto engine = pdf::default_engine();
  if (auto why = engine->unavailable()) {
    state.SkipWithError(why->c_str());
    return;
  }
  std::vector<std::uint32_t> all(kPages);
  std::iota(all.begin(), all.end(), 1u);
  std::size_t chars = 0;
  for (auto _ : state) {
    auto pages = engine->extract_pages(file, all);
    if (!pages || pages->size() != kPages) {
      state.SkipWithError("extraction failed");
      return;
    }
    chars = 0;
    for (const auto& [n, text] : *pages) chars += text.size();
    benchmark::DoNotOptimize(chars);
  }
  state.counters["pages_per_s"] = benchmark::Counter(double(kPages) * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["bytes_per_page"] = double(chars) / kPages;
}
BENCHMARK(BM_ExtractAllPages)->Unit(benchmark::kMillisecond)->UseRealTime();

// Every page's text in one process, the way pdftotext writes a file's.
int extract_once(const char* file) {
  auto engine = pdf::default_engine();
  if (auto why = engine->unavailable()) {
    std::fprintf(stderr, "%s\n", why->c_str());
    return 1;
  }
  std::vector<std::uint32_t> all(kPages);
  std::iota(all.begin(), all.end(), 1u);
  auto pages = engine->extract_pages(file, all);
  if (!pages || pages->size() != kPages) {
    std::fprintf(stderr, "extraction failed\n");
    return 1;
  }
  for (const auto& [n, text] : *pages) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\f', stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--write-fixture=", 16) == 0) {
      std::ofstream(argv[i] + 16, std::ios::binary) << fixture();
      return 0;
    }
    if (std::strncmp(argv[i], "--extract-once=", 15) == 0) return extract_once(argv[i] + 15);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
