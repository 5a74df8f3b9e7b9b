// The exports over generated inputs: highlight segments on a 100 KB
// message with 100 highlights, and the JSON notebook of a 10,000-proposition
// map citing 500 sessions (rendered from memory, then written as compact
// JSON). With VELTRANI_EXPORTS_BENCH_DOC set, the notebook's JSON is also
// written to that file for the Python anchor (bench/api/exports_anchor.py).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "documents/annotate/segments.h"
#include "documents/notebook/document.h"
#include "store/graph/derive.h"

namespace veltrani::api {
namespace {

using store::HighlightColor;

// The accented words put multi-byte UTF-8 into the text, so a highlight edge drawn by byte offset
// in BM_Segments can fall inside a character.
const char* const kWords[] = {"cell",  "membrane", "gradient", "osmosis", "protein", "énergie", "transport",
                              "rate",  "binding",  "lemma",    "proof",   "théorème", "invariant", "flux"};

// Takes its draws from the caller's generator, so one more or one fewer word here shifts
// everything generated after it. A count of zero gives an empty string.
std::string words(std::mt19937& rng, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    if (i > 0) out += ' ';
    out += kWords[rng() % std::size(kWords)];
  }
  return out;
}

// Tutor-style Markdown: paragraphs with code, math, emphasis and links,
// bullet lists, tables, fenced code and display math.
std::string tutor_markdown(std::mt19937& rng, std::size_t bytes) {
  std::string out;
  // Whole blocks are appended until the size is reached, so the result is at least `bytes` long
  // and usually overshoots by part of its last block.
  while (out.size() < bytes) {
    // Each block ends with a blank line, so the next one starts as Markdown of its own whatever is
    // drawn.
    switch (rng() % 6) {
      case 0:
        out += "## " + words(rng, 4) + "\n\n";
        break;
      case 1:
        out += "- " + words(rng, 8) + " `code` " + words(rng, 4) + "\n- **" + words(rng, 2) + "** " + words(rng, 6) + "\n\n";
        break;
      case 2:
        out += "| " + words(rng, 1) + " | " + words(rng, 2) + " |\n|---|---|\n| $x_1$ | " + words(rng, 3) + " |\n\n";
        break;
      case 3:
        out += "```\nfor (int i = 0; i < n; ++i) sum += a[i];\n```\n\n";
        break;
      case 4:
        out += "$$\n\\int_0^1 f(x)\\,dx = \\frac{1}{2}\n$$\n\n";
        break;
      default:
        out += words(rng, 30) + " with $E = mc^2$, \\ce{H2O}, a [link](https://example.org/" + std::to_string(rng() % 100) +
               ") and *emphasis* " + words(rng, 20) + ".\n\n";
    }
  }
  return out;
}

void BM_Segments(benchmark::State& state) {
  // The seed is fixed: the library may call this function several times while it settles the
  // iteration count, and each call must measure the same text and highlights.
  std::mt19937 rng(7);
  const std::string text = tutor_markdown(rng, 100 * 1024);
  std::vector<documents::annotate::Highlight> highlights;
  for (int i = 0; i < 100; ++i) {
    // Keeps each range inside the text: start is at most size - 401 and length at most 319, so the
    // end is at most size - 82. The ranges come unsorted and may overlap.
    std::size_t start = rng() % (text.size() - 400), length = 20 + rng() % 300;
    highlights.push_back({start, start + length, HighlightColor{static_cast<HighlightColor::Value>(i % 3)}});
  }
  for (auto _ : state) {
    auto segs = documents::annotate::segments(text, highlights);
    benchmark::DoNotOptimize(segs);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Segments)->Unit(benchmark::kMicrosecond);

// 500 sessions of 20 exchanges, some with figures; 10,000 propositions in
// five disciplines, each from one to three tutor messages; 10,000 chains.
struct NotebookFixture {
  // The three arguments of render. Sources and records are keyed by the same session ids, which
  // the nodes' provenance cites.
  store::GraphSnapshot snapshot;
  documents::notebook::SourceMap sources;
  documents::notebook::document::Records records;

  NotebookFixture() {
    std::mt19937 rng(11);
    for (int s = 0; s < 500; ++s) {
      store::SessionRecord r;
      // Padded to four digits (7 gives "chat_0007"); the provenance below formats its ids the same
      // way, so every citation finds its session.
      r.id = fmt::format("chat_{:04}", s);
      r.title = words(rng, 3);
      // The day stops at 28 so that it exists in every month: session 30 gets 2024-07-03.
      r.created_at = fmt::format("2024-{:02}-{:02}T10:00:00.000Z", 1 + s % 12, 1 + s % 28);
      for (int m = 0; m < 20; ++m) {
        r.messages.emplace_back(store::UserMessage{fmt::format("u{}", m), words(rng, 15), std::nullopt, core::Json::object()});
        // True for m = 0, 7 and 14: three figures a session, 1,500 in all, or about 30 MB of SVG
        // held in the records.
        if (m % 7 == 0) {
          store::MarkerMessage figure;
          figure.id = fmt::format("f{}", m);
          figure.custom_type = "subagent-steer";
          figure.details = core::Json{{"kind", "visual"}, {"result", {{"svg", "<svg>" + std::string(20000, 'p') + "</svg>"}}}};
          r.messages.emplace_back(std::move(figure));
        }
        store::session::AssistantMessage reply;
        // Reply ids repeat from session to session, so a citation needs the chat id beside the
        // message id.
        reply.id = fmt::format("a{}", m);
        reply.content.push_back(store::Block::text(tutor_markdown(rng, 1500 + rng() % 3000)));
        r.messages.emplace_back(std::move(reply));
      }
      // Copies the title and date out first, since the next line moves the record away.
      sources.emplace(r.id, documents::notebook::ClusterSource{documents::notebook::ClusterSource::Session{r.title, r.created_at}});
      records.emplace(r.id, std::move(r));
    }
    const char* const disciplines[] = {"biology", "physics", "chemistry", "history", "mathematics"};
    std::vector<store::MergedNode> nodes;
    for (int n = 0; n < 10000; ++n) {
      store::MergedNode node;
      node.id = fmt::format("n{}", n);
      node.name = words(rng, 2);
      node.statement = words(rng, 18);
      node.discipline = disciplines[rng() % 5];
      // The count is drawn once, before the loop, and is at least 1; birth_chat below relies on
      // that when it reads provenance[0].
      for (int p = 0, count = 1 + static_cast<int>(rng() % 3); p < count; ++p) {
        node.provenance.push_back({fmt::format("chat_{:04}", rng() % 500), fmt::format("a{}", rng() % 20)});
      }
      node.birth_chat = node.provenance[0].chat_id;
      nodes.push_back(std::move(node));
    }
    std::vector<store::MergedChain> chains;
    for (int c = 0; c < 10000; ++c) {
      store::MergedChain chain;
      chain.id = fmt::format("c{}", c);
      // Drawn from the ids n0 to n9999 made above, so premises and conclusion always name existing
      // nodes, though one chain may name the same node twice.
      chain.premises = {fmt::format("n{}", rng() % 10000), fmt::format("n{}", rng() % 10000)};
      chain.conclusion = fmt::format("n{}", rng() % 10000);
      chain.relation = static_cast<store::Relation>(rng() % 4);
      if (c % 3 == 0) chain.topic = words(rng, 2);
      chains.push_back(std::move(chain));
    }
    snapshot = store::derive::snapshot(std::move(nodes), std::move(chains));
  }
};

// Built on the first call and shared from then on, so callers fetch it before their timed loop to
// keep the construction out of the figures.
const NotebookFixture& notebook_fixture() {
  static const NotebookFixture fixture;
  return fixture;
}

constexpr std::string_view kTime = "2024-05-06T07:08:09.010Z";

void BM_NotebookDocument(benchmark::State& state) {
  const auto& f = notebook_fixture();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto doc = documents::notebook::document::render(f.snapshot, f.sources, f.records, kTime);
    auto text = documents::notebook::document::to_json_text(doc);
    // A failed write shows up as an output_bytes of 0.
    bytes = text ? text->size() : 0;
    benchmark::DoNotOptimize(text);
  }
  state.counters["output_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_NotebookDocument)->Unit(benchmark::kMillisecond);

void BM_NotebookDocumentWriteOnly(benchmark::State& state) {
  const auto& f = notebook_fixture();
  // Rendered once, outside the timing; the gap to BM_NotebookDocument is roughly the cost of
  // render.
  const auto doc = documents::notebook::document::render(f.snapshot, f.sources, f.records, kTime);
  for (auto _ : state) {
    auto text = documents::notebook::document::to_json_text(doc);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_NotebookDocumentWriteOnly)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace veltrani::api

int main(int argc, char** argv) {
  // An unset or empty variable skips the export. Otherwise the file holds the same document the
  // benchmarks write, from the same fixture and time, and they still run afterwards.
  if (const char* path = std::getenv("VELTRANI_EXPORTS_BENCH_DOC"); path != nullptr && *path != '\0') {
    const auto& f = veltrani::api::notebook_fixture();
    auto doc = veltrani::documents::notebook::document::render(f.snapshot, f.sources, f.records, veltrani::api::kTime);
    auto text = veltrani::documents::notebook::document::to_json_text(doc);
    if (!text) return 1;
    std::ofstream(path, std::ios::binary) << *text;
  }
  // Initialize takes the flags it knows out of argv, so it has to come before the check for
  // leftover arguments.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
