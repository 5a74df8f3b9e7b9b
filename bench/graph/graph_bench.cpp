// The map's merged reads over generated logs (bench/graph/make_fixtures.py,
// folder in VELTRANI_GRAPH_BENCH_DIR), and the pure computations over
// generated in-memory maps.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "store/graph/derive.h"
#include "store/graph/marks.h"
#include "store/graph/store.h"

namespace veltrani::store {
namespace {

// The size picks the folder: 10000 gives "graph-10000" under the variable's folder, or under the
// current one when it is unset.
std::filesystem::path fixture(std::int64_t size) {
  const char* dir = std::getenv("VELTRANI_GRAPH_BENCH_DIR");
  return std::filesystem::path(dir != nullptr ? dir : ".") / ("graph-" + std::to_string(size));
}

void BM_ReadNodesMerged(benchmark::State& state) {
  auto store = GraphStore::at(fixture(state.range(0)));
  for (auto _ : state) {
    auto nodes = store.read_nodes_merged();
    // An unreadable or empty map marks the run as failed, so that reading nothing does not pass
    // for a very fast read.
    if (!nodes || nodes->empty()) state.SkipWithError("no fixture: run bench/graph/run");
    benchmark::DoNotOptimize(nodes);
  }
}
// Each argument needs a fixture folder of the same size.
BENCHMARK(BM_ReadNodesMerged)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

void BM_ReadChainsMerged(benchmark::State& state) {
  auto store = GraphStore::at(fixture(state.range(0)));
  for (auto _ : state) {
    auto chains = store.read_chains_merged();
    if (!chains || chains->empty()) state.SkipWithError("no fixture: run bench/graph/run");
    benchmark::DoNotOptimize(chains);
  }
}
BENCHMARK(BM_ReadChainsMerged)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

// None of these holds a quote or backslash, so text made from them can go into JSON unescaped.
// Some have characters of several bytes.
const char* const kWords[] = {"cell",     "membrane", "protein",  "energy",  "gradient", "transport", "osmosis",
                              "diffusion", "enzyme",  "substrate", "binding", "catalyst", "reaction",  "rate",
                              "Gleichgewicht", "récursion", "induction", "proof", "lemma", "théorème", "invariant"};

// About one word in five gets a number below 100 attached, as in "cell42", which makes for many
// more distinct words than the list has. Each call advances the caller's generator, so adding or
// moving a call changes all the data after it.
std::string words(std::mt19937& rng, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    if (i > 0) out += ' ';
    out += kWords[rng() % std::size(kWords)];
    if (rng() % 5 == 0) out += std::to_string(rng() % 100);
  }
  return out;
}

// 20 sessions of 100 replies each; 500 highlights quoting reply text; 2,000
// nodes named by one or two words, each from two or three replies.
struct MarksFixture {
  SessionRecords records;
  std::vector<MergedNode> nodes;

  MarksFixture() {
    // The fixed seed gives the same fixture on each run, so timings can be compared.
    std::mt19937 rng(11);
    constexpr int kChats = 20, kReplies = 100, kHighlights = 500, kNodes = 2000;
    // Keeps the replies as plain text, so that highlights can quote them after they have gone into
    // the JSON.
    std::vector<std::vector<std::string>> texts(kChats);
    for (int c = 0; c < kChats; ++c) {
      std::string messages, annotations;
      for (int m = 0; m < kReplies; ++m) {
        texts[c].push_back(words(rng, 50));
        messages += fmt::format(R"({}{{"role":"assistant","id":"m{}","content":[{{"type":"text","text":"{}"}}]}})",
                                m ? "," : "", m, texts[c].back());
      }
      // 500 highlights over 20 chats make 25 in each.
      for (int h = 0; h < kHighlights / kChats; ++h) {
        const int m = static_cast<int>(rng() % kReplies);
        const std::string& text = texts[c][m];
        // Whole words, so that a quote never splits a character.
        std::size_t start = text.find(' ', rng() % (text.size() / 2)) + 1;
        // The quote runs at least 50 bytes and on to the next space. With `start` at 120 the
        // search begins at 170; a space at 174 gives a quote of 54 bytes. If there is none, the
        // quote takes the rest of the reply.
        std::size_t end = text.find(' ', start + 50);
        const std::string quote = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        static const char* kColors[] = {"key", "exam", "confusing"};
        annotations += fmt::format(
            R"({}{{"id":"a{}","kind":"highlight","color":"{}","anchor":{{"messageId":"m{}","quote":"{}","prefix":"","suffix":"","start":{},"end":0}},"createdAt":"2025-01-01T00:00:00.000Z"}})",
            h ? "," : "", h, kColors[rng() % 3], m, quote, start);
      }
      const std::string id = "chat" + std::to_string(c);
      auto doc = core::parse_json(fmt::format(R"({{"id":"{}","title":"t","messages":[{}],"annotations":[{}]}})", id,
                                              messages, annotations));
      auto record = doc ? SessionRecord::from_json(std::move(*doc)) : std::unexpected(std::string("bad fixture"));
      // Stops the program on a malformed fixture, so that a smaller one is not measured unnoticed.
      if (!record) std::abort();
      records.emplace(id, std::move(*record));
    }
    for (int n = 0; n < kNodes; ++n) {
      MergedNode node{.id = "prop_" + std::to_string(n), .name = words(rng, rng() % 4 == 0 ? 2 : 1)};
      node.aliases = {words(rng, 1), words(rng, 2)};
      // The limit is drawn anew at each test. 0 and 1 pass whatever is drawn, 2 passes on an odd
      // draw and 3 cannot pass, so a node gets two or three sources with even odds.
      for (int p = 0; p < 2 + static_cast<int>(rng() % 2); ++p)
        node.provenance.push_back({"chat" + std::to_string(rng() % kChats), "m" + std::to_string(rng() % kReplies)});
      nodes.push_back(std::move(node));
    }
  }
};

void BM_NodeMarks(benchmark::State& state) {
  // Static, because the library may call this function several times while it settles the
  // iteration count, and the fixture need be built only once.
  static const MarksFixture fixture;
  for (auto _ : state) {
    // Built inside the loop, so its set-up is timed and nothing it holds carries over to the next
    // pass.
    marks::Marker marker(fixture.records);
    std::uint64_t highlights = 0, shaky = 0;
    for (const auto& node : fixture.nodes) {
      const auto m = marker.node_marks(node);
      highlights += m.key + m.exam + m.confusing;
      shaky += marker.shaky_mark_at(node).has_value();
    }
    // Assigned, not added up, so the counters show one pass's totals however many iterations run.
    state.counters["highlights"] = static_cast<double>(highlights);
    state.counters["shaky"] = static_cast<double>(shaky);
  }
}
BENCHMARK(BM_NodeMarks)->Unit(benchmark::kMillisecond);

// 5,000 nodes and 10,000 chains of one to three premises: mostly
// entailments between earlier and later nodes, a few backwards (cycles).
void BM_DeriveSnapshot(benchmark::State& state) {
  std::mt19937 rng(5);
  constexpr int kNodes = 5000, kChains = 10000;
  std::vector<MergedNode> nodes;
  for (int n = 0; n < kNodes; ++n)
    nodes.push_back(MergedNode{.id = fmt::format("prop_{:08x}_{:08x}", n, rng()), .birth_chat = "chat" + std::to_string(n % 50)});
  std::vector<MergedChain> chains;
  for (int c = 0; c < kChains; ++c) {
    // Starts at 1, so that there is an earlier node to serve as premise and the remainder below
    // never divides by zero.
    const int conclusion = 1 + static_cast<int>(rng() % (kNodes - 1));
    MergedChain chain{.id = fmt::format("arg_{:08x}", c), .conclusion = nodes[conclusion].id};
    // Drawn anew at each test: the second premise is added with odds of 2 in 3, and the third,
    // after that, with 1 in 3.
    for (int p = 0; p < 1 + static_cast<int>(rng() % 3); ++p) {
      const bool backwards = rng() % 200 == 0;
      // For conclusion 100 a usual premise is one of 0 to 99, which cannot close a cycle. A
      // backwards one, about 1 in 200, is one of 100 to 4999, so it can even be the conclusion
      // itself.
      const int premise = backwards ? conclusion + static_cast<int>(rng() % (kNodes - conclusion))
                                    : static_cast<int>(rng() % conclusion);
      chain.premises.push_back(nodes[premise].id);
    }
    const auto roll = rng() % 10;
    // One roll decides all three: 0 to 6 entails, 7 and 8 support, 9 contradicts, or roughly 70,
    // 20 and 10 percent.
    chain.relation = roll < 7 ? Relation::Entails : roll < 9 ? Relation::Supports : Relation::Contradicts;
    chains.push_back(std::move(chain));
  }
  // The inputs are built once above, so generating them is not part of the time.
  for (auto _ : state) {
    auto snapshot = derive::snapshot(nodes, chains);
    benchmark::DoNotOptimize(snapshot);
  }
}
BENCHMARK(BM_DeriveSnapshot)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace veltrani::store

BENCHMARK_MAIN();
