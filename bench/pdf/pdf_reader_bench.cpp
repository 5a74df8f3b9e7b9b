// The PDF-reading job's search and conversation on the 300-page fixture that
// pdf_bench writes:
//   BM_SearchFirstCall   a job's first pdf_search: every page's text read,
//                        then the line search
//   BM_SearchSecondCall  a later pdf_search of the same job (texts kept)
//   BM_ConversationOf14Turns  a whole job whose model renders 6 pages in
//                        each of its 14 turns; counters: the bytes the
//                        conversation holds (each message counted once,
//                        however many requests share it) over the bytes of
//                        the images' base64
// `run` times `pdftotext file - | rg -i -n PATTERN` on the same file.
//   VELTRANI_PDF_BENCH_FILE=PATH [VELTRANI_PDF_BENCH_QUERY=theorem] pdf_reader_bench
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <unordered_set>

#include "agents/subagents/job_ctx.h"
#include "agents/subagents/pdfreader.h"
#include "agents/subagents/pdfreader_tools.h"
#include "core/data_dir.h"
#include "core/timefmt.h"
#include "fakes/scripted_engine.h"
#include "platform/rt/runtime.h"
#include "store/jobs/store.h"
#include "tools/pdf/engine.h"

namespace {

using namespace veltrani;
using namespace veltrani::agents::subagents;

// A data folder with one running job of kind "pdf" in chat "chat_1".
struct Job {
  Job() {
    std::filesystem::create_directories(root);
    deps->attachments = data.attachments_dir();
    deps->jobs = std::make_shared<store::JobStore>(data);
    deps->pdf = tools::pdf::default_engine();
    (void)deps->jobs->save(store::JobRecord::create("job_b", "pdf", "chat_1", "call_1", core::timefmt::now_iso()));
    ctx = std::make_shared<JobCtx>("job_b", "chat_1", deps, rt::CancellationToken());
  }
  ~Job() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  std::filesystem::path root = std::filesystem::temp_directory_path() /
                               ("veltrani-pdf-reader-bench-" + std::to_string(::getpid()));
  core::DataDir data{root};
  std::shared_ptr<SubagentDeps> deps = std::make_shared<SubagentDeps>();
  std::shared_ptr<JobCtx> ctx;
  rt::Runtime runtime{2, 2};
};

const char* fixture_file(benchmark::State& state) {
  const char* file = std::getenv("VELTRANI_PDF_BENCH_FILE");
  if (file == nullptr) state.SkipWithError("VELTRANI_PDF_BENCH_FILE is not set");
  return file;
}

std::string query() {
  const char* q = std::getenv("VELTRANI_PDF_BENCH_QUERY");
  return q ? q : "theorem";
}

std::shared_ptr<pdfreader::PdfReaderState> reader_state(const Job& job, const char* file) {
  auto s = std::make_shared<pdfreader::PdfReaderState>();
  s->path = "300-pages.pdf";
  s->resolved = file;
  s->pdf = job.deps->pdf;
  s->page_count = 300;
  return s;
}

pdfreader::CallResult search(Job& job, const std::shared_ptr<pdfreader::PdfReaderState>& s) {
  return job.runtime.block_on(pdfreader::run_tool_call(job.ctx, s, std::make_shared<pdfreader::ToolBatch>(),
                                                       "pdf_search", core::Json{{"query", query()}}));
}

void BM_SearchFirstCall(benchmark::State& state) {
  const char* file = fixture_file(state);
  if (!file) return;
  Job job;
  for (auto _ : state) {
    auto s = reader_state(job, file);
    auto out = search(job, s);
    if (out.is_error) {
      state.SkipWithError(out.text.c_str());
      return;
    }
    benchmark::DoNotOptimize(out.text.size());
  }
}
BENCHMARK(BM_SearchFirstCall)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SearchSecondCall(benchmark::State& state) {
  const char* file = fixture_file(state);
  if (!file) return;
  Job job;
  auto s = reader_state(job, file);
  if (search(job, s).is_error) {
    state.SkipWithError("the first search failed");
    return;
  }
  for (auto _ : state) {
    auto out = search(job, s);
    benchmark::DoNotOptimize(out.text.size());
  }
}
BENCHMARK(BM_SearchSecondCall)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ConversationOf14Turns(benchmark::State& state) {
  const char* file = fixture_file(state);
  if (!file) return;
  Job job;
  std::filesystem::create_directories(job.data.attachments_dir() / "chat_1");
  std::filesystem::copy_file(file, job.data.attachments_dir() / "chat_1" / "doc.pdf",
                             std::filesystem::copy_options::overwrite_existing);
  double held = 0;
  double images = 0;
  for (auto _ : state) {
    auto engine = std::make_shared<fakes::ScriptedEngine>(job.runtime.executor());
    for (int turn = 0; turn < 14; ++turn) {
      engine::message::AssistantMessage m;
      if (turn == 0) m.content.emplace_back(engine::TextPart{"Reading the pages."});
      const std::uint32_t first = 1 + turn * 6;
      m.content.emplace_back(engine::ToolCall{"c" + std::to_string(turn), "pdf_render",
                                              core::Json{{"pages", fmt::format("{}-{}", first, first + 5)}}});
      m.stop_reason = engine::StopReason::ToolUse;
      engine->enqueue(fakes::ScriptedTurn{{engine::event::Done{std::move(m)}}});
    }
    auto outcome = job.runtime.block_on(
        pdfreader::run(job.ctx, engine, core::Json{{"path", "doc.pdf"}, {"question", "What is proved?"}}));
    if (outcome.failed) {
      state.SkipWithError(outcome.value.dump().c_str());
      return;
    }
    // Every message once, however many of the 14 requests carry it.
    std::unordered_set<const engine::Message*> seen;
    held = 0;
    images = 0;
    for (const auto& request : engine->requests()) {
      for (std::size_t i = 0; i < request.messages.size(); ++i) {
        const engine::Message* m = request.messages.shared(i).get();
        if (!seen.insert(m).second) continue;
        for (const auto& part : m->content) {
          if (const auto* t = std::get_if<engine::TextPart>(&part)) held += t->text.size();
          if (const auto* img = std::get_if<engine::ImagePart>(&part)) {
            held += img->data.size();
            images += img->data.size();
          }
          if (const auto* r = std::get_if<engine::ToolResult>(&part)) {
            for (const auto& c : r->content) {
              if (const auto* t = std::get_if<engine::TextPart>(&c)) held += t->text.size();
            }
          }
        }
      }
    }
  }
  state.counters["conversation_bytes"] = held;
  state.counters["image_base64_bytes"] = images;
  state.counters["ratio"] = images > 0 ? held / images : 0;
}
BENCHMARK(BM_ConversationOf14Turns)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
