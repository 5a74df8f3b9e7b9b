// Session store figures: load and save of a 4,000-message session file (the
// run script sets Python's json beside them), and the per-turn scans and
// projection over a 10,000-message transcript, which must stay linear.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/data_dir.h"
#include "core/fsio.h"
#include "core/json_dom.h"
#include "core/json_writer.h"
#include "store/session/compaction.h"
#include "store/session/locate.h"
#include "store/session/open_response.h"
#include "store/session/projection.h"
#include "store/session/scans.h"
#include "store/session/session_file.h"
#include "store/session/store.h"

namespace {

using namespace veltrani;
namespace fs = std::filesystem;

fs::path bench_dir() {
  const char* d = std::getenv("VELTRANI_SESSION_BENCH_DIR");
  if (d == nullptr) {
    std::fprintf(stderr, "VELTRANI_SESSION_BENCH_DIR is not set (use bench/session/run)\n");
    std::exit(2);
  }
  return d;
}

const store::ChatStore& chat_store() {
  static const core::DataDir data(bench_dir());
  static const store::ChatStore s(data);
  return s;
}

const store::SessionRecord& loaded(const char* id) {
  static std::map<std::string, store::SessionRecord> cache;
  auto it = cache.find(id);
  if (it == cache.end()) {
    auto o = chat_store().load(id);
    if (!o || o->loaded() == nullptr) {
      std::fprintf(stderr, "cannot load %s\n", id);
      std::exit(2);
    }
    it = cache.emplace(id, std::move(*o->loaded())).first;
  }
  return it->second;
}

// A cold load: each round's store is new, so nothing it kept from an
// earlier load answers (the store's own kept record is not a parse).
void BM_LoadSession(benchmark::State& state) {
  static const core::DataDir data(bench_dir());
  for (auto _ : state) {
    const store::ChatStore fresh(data);
    auto o = fresh.load("chat_bench4k");
    benchmark::DoNotOptimize(o);
  }
}
BENCHMARK(BM_LoadSession);

// The same through the file's whole document (parse_json, then the record
// read from it): the way loading went before it read the parse directly.
void BM_LoadSessionViaDocument(benchmark::State& state) {
  const auto path = bench_dir() / "chats" / "chat_bench4k.json";
  for (auto _ : state) {
    auto bytes = core::fsio::read_file(path);
    auto read = store::session_file::detail::read_via_document(*bytes, bytes->capacity() - bytes->size(), 1);
    benchmark::DoNotOptimize(read);
  }
}
BENCHMARK(BM_LoadSessionViaDocument);

// Reading the file and parsing it whole on one thread, as a load did
// before a long transcript was parsed and read in runs on a few threads.
void BM_LoadSessionWholeParse(benchmark::State& state) {
  const auto path = bench_dir() / "chats" / "chat_bench4k.json";
  for (auto _ : state) {
    auto bytes = core::fsio::read_file(path);
    bool parsed = core::with_json_dom(*bytes, bytes->capacity() - bytes->size(),
                                      [](simdjson::dom::element root) { benchmark::DoNotOptimize(root); });
    benchmark::DoNotOptimize(parsed);
  }
}
BENCHMARK(BM_LoadSessionWholeParse);

// The part of a load that no way of reading avoids: freeing the record
// (the loop of BM_LoadSession frees each record it loads).
void BM_LoadSessionFreeFloor(benchmark::State& state) {
  const auto& rec = loaded("chat_bench4k");
  for (auto _ : state) {
    state.PauseTiming();
    auto copy = std::make_unique<store::SessionRecord>(rec);
    state.ResumeTiming();
    copy.reset();
  }
}
BENCHMARK(BM_LoadSessionFreeFloor);

// The text a save writes, without the disk: what Python's json.dumps does.
void BM_SaveSession(benchmark::State& state) {
  const auto& rec = loaded("chat_bench4k");
  for (auto _ : state) {
    std::string text;
    core::JsonWriter writer(text, core::JsonWriter::Layout::Pretty);
    store::write_json(writer, rec, 1);
    benchmark::DoNotOptimize(writer.finish());
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_SaveSession);

// The same text by way of the record's document, as the compact dumps of
// the context estimate go: building and freeing the document is most of it.
void BM_SaveSessionViaDocument(benchmark::State& state) {
  const auto& rec = loaded("chat_bench4k");
  for (auto _ : state) {
    auto text = core::dump_pretty(store::to_json_with_version(rec, 1));
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_SaveSessionViaDocument);

void BM_SaveSessionToDisk(benchmark::State& state) {
  auto rec = loaded("chat_bench4k");
  rec.id = "chat_bench_saved";
  for (auto _ : state) {
    auto ok = chat_store().save(rec);
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_SaveSessionToDisk);

void BM_Projection(benchmark::State& state) {
  const auto& rec = loaded("chat_bench10k");
  for (auto _ : state) benchmark::DoNotOptimize(store::projection::project_for_model(rec));
}
BENCHMARK(BM_Projection);

// The same over 4,000 messages: the two together show the cost is linear.
void BM_Projection4k(benchmark::State& state) {
  const auto& rec = loaded("chat_bench4k");
  for (auto _ : state) benchmark::DoNotOptimize(store::projection::project_for_model(rec));
}
BENCHMARK(BM_Projection4k);

// The projection's two halves over 10,000 messages: building the list (its
// release left out of the timing), and the least any list of JSON values
// with this content can cost, a plain copy of the projected list and its
// release. Most of the projection's time is that floor: allocating and
// freeing the JSON nodes, not deciding what goes into them.
void BM_ProjectionBuild(benchmark::State& state) {
  const auto& rec = loaded("chat_bench10k");
  for (auto _ : state) {
    auto list = store::projection::project_for_model(rec);
    benchmark::DoNotOptimize(list);
    state.PauseTiming();
    list = {};
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ProjectionBuild);

void BM_ProjectionCopyFloor(benchmark::State& state) {
  const auto projected = store::projection::project_for_model(loaded("chat_bench10k"));
  for (auto _ : state) {
    std::vector<core::Json> copy(projected);
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_ProjectionCopyFloor);

void BM_ContextEstimateFallback(benchmark::State& state) {
  auto rec = loaded("chat_bench10k");
  store::UserMessage last;
  last.id = "msg_last";
  last.content = "no reply with usage after this";
  store::session::AssistantMessage reply;
  reply.id = "msg_last_reply";
  rec.messages.emplace_back(std::move(last));
  rec.messages.emplace_back(std::move(reply));
  for (auto _ : state) benchmark::DoNotOptimize(store::compaction::projected_context_estimate(rec, 4000));
}
BENCHMARK(BM_ContextEstimateFallback);

template <typename F>
void scan(benchmark::State& state, F&& f) {
  const auto& rec = loaded("chat_bench10k");
  for (auto _ : state) benchmark::DoNotOptimize(f(rec));
}
void BM_ScanPhase(benchmark::State& s) { scan(s, store::scans::phase); }
void BM_ScanPendingQuestion(benchmark::State& s) { scan(s, store::scans::pending_question); }
void BM_ScanProbeQuestionsPosed(benchmark::State& s) { scan(s, store::scans::probe_questions_posed); }
void BM_ScanActivePracticeProblem(benchmark::State& s) { scan(s, store::scans::active_practice_problem); }
void BM_ScanAwaitingGrade(benchmark::State& s) { scan(s, store::open_response::awaiting_grade); }
void BM_LocateLastMessage(benchmark::State& s) {
  scan(s, [](const store::SessionRecord& r) {
    const auto* u = r.messages.back().id() ? &r.messages.back() : &r.messages.front();
    store::Anchor a{std::string(*u->id()), "membrane", "", "", 0, 0};
    return store::annotations::locate_in_record(r, a);
  });
}
BENCHMARK(BM_ScanPhase);
BENCHMARK(BM_ScanPendingQuestion);
BENCHMARK(BM_ScanProbeQuestionsPosed);
BENCHMARK(BM_ScanActivePracticeProblem);
BENCHMARK(BM_ScanAwaitingGrade);
BENCHMARK(BM_LocateLastMessage);

}  // namespace

BENCHMARK_MAIN();
