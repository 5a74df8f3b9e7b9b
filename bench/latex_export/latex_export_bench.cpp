// The LaTeX export of a long session: `render_with` on 4,000 messages
// with headings, lists, tables, inline and display math, chemistry and
// highlights, and `md_to_tex` on one 100 KB message. With
// VELTRANI_LATEX_EXPORT_MARKDOWN set, the program writes the session's
// Markdown there instead, for the run script to time pandoc on it.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "documents/latex_export/latex_export.h"
#include "core/json.h"

namespace {

namespace ex = veltrani::documents::latex_export;

// The number is woven into the heading, prose, link, table and code span so that no two messages
// are equal: 7 gives "## Step 7" and a table value of 7.5.
std::string message_text(int i) {
  const std::string n = std::to_string(i);
  return "## Step " + n + "\n\nThe *rate* of reaction " + n + " is $k[A]^2$ with \\ce{2H2 + O2 -> 2H2O} and "
         "**" + n + " mol** at \\SI{298}{\\kelvin}; see [notes](https://example.org/" + n + ").\n\n"
         "$$\n\\frac{d[A]}{dt} = -k[A]^2 \\quad \\text{for } t > 0\n$$\n\n"
         "| Quantity | Value | Unit |\n|---|---|---|\n| k | " + n + ".5 | L/mol/s |\n| T | 298 | K |\n\n"
         "- first point about `code_" + n + "`\n- second point\n  - nested detail\n\n"
         "> A quoted remark on step " + n + ".\n";
}

// The same messages in two forms: the record that is rendered and the plain Markdown used for
// sizes and for the file main writes.
struct Session {
  veltrani::store::SessionRecord record;
  std::string markdown;
};

// Even numbers become user messages with a plain string as content, odd ones assistant messages
// with a list of parts, so both content shapes are rendered, 2,000 of each.
Session make_session() {
  using veltrani::core::Json;
  Json messages = Json::array();
  Json annotations = Json::array();
  std::string markdown;
  for (int i = 0; i < 4000; ++i) {
    const std::string id = "m" + std::to_string(i);
    const std::string text = message_text(i);
    markdown += text + "\n";
    if (i % 2 == 0) {
      messages.push_back({{"role", "user"}, {"id", id}, {"content", text}});
    } else {
      // The extra braces make content an array holding one text object.
      messages.push_back({{"role", "assistant"}, {"id", id}, {"content", {{{"type", "text"}, {"text", text}}}}});
      // Only odd numbers get here, yet all three colours occur: 1 gives "exam", 3 "key", 5
      // "confusing". Each highlight points to its message through the id.
      static const char* const colours[] = {"key", "exam", "confusing"};
      annotations.push_back({{"id", "h" + std::to_string(i)},
                             {"kind", "highlight"},
                             {"color", colours[i % 3]},
                             {"anchor", {{"messageId", id}, {"quote", "rate"}, {"start", 0}, {"end", 0}}}});
    }
  }
  Json doc = {{"id", "s1"}, {"title", "Kinetics"}, {"messages", std::move(messages)},
              {"annotations", std::move(annotations)}};
  auto record = veltrani::store::SessionRecord::from_json(std::move(doc));
  if (!record) std::abort();
  return {std::move(*record), std::move(markdown)};
}

void BM_RenderSession(benchmark::State& state) {
  // Static, so the session is built once even when the library calls this function several times
  // to settle the iteration count, and outside the timed loop.
  static const Session session = make_session();
  for (auto _ : state) benchmark::DoNotOptimize(ex::render_with(session.record, veltrani::tools::citation::CitationStyle()));
  // Throughput counts the Markdown that went in, not the LaTeX that came out.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * session.markdown.size()));
}
BENCHMARK(BM_RenderSession)->Unit(benchmark::kMillisecond);

void BM_OneLargeMessage(benchmark::State& state) {
  std::string text;
  // Whole messages are added, so the text passes 100,000 bytes by less than one message.
  for (int i = 0; text.size() < 100'000; ++i) text += message_text(i) + "\n";
  for (auto _ : state) benchmark::DoNotOptimize(ex::md_to_tex(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_OneLargeMessage)->Unit(benchmark::kMillisecond);

// One line of 100 KB of unclosed openings: every search misses.
void BM_UnclosedLine(benchmark::State& state) {
  // The repeated piece has no newline, which keeps the text a single line.
  std::string text;
  while (text.size() < 100'000) text += "[a <b **c ~~d $e `f \\(g \\ce{h ";
  for (auto _ : state) benchmark::DoNotOptimize(ex::md_to_tex(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_UnclosedLine)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Being set is enough, even to an empty value, and no benchmark runs then. The temporary stream
  // is flushed and closed at the end of the statement, before the return.
  if (const char* out = std::getenv("VELTRANI_LATEX_EXPORT_MARKDOWN")) {
    std::ofstream(out, std::ios::binary) << make_session().markdown;
    return 0;
  }
  // Takes the library's own flags out of argv before the benchmarks are run.
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
