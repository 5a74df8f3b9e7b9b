// The PDF-reading job's search and conversation on the 300-page fixture that
// pdf_bench writes:
//   BM_SearchFirstCall   a job's first pdf_search: every page's text read,
//                        then the line search
//   BM_SearchSecondCall  a later pdf_search of the same job (texts kept)
//   BM_ConversationOf14Turns  a whole job whose model renders 6 pages in
//                        each of its 14 turns; counter: the bytes of the
//                        images' base64
// `run` times `pdftotext file - | rg -i -n PATTERN` on the same file beside
// the first search in a process of its own, and reads the peak memory of a
// process that runs the 14-turn job beside one that only sets it up.
//   VELTRANI_PDF_BENCH_FILE=PATH [VELTRANI_PDF_BENCH_QUERY=theorem] pdf_reader_bench
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <string_view>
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

// The fixture as the attachment "doc.pdf" of the job's chat.
void attach_fixture(const Job& job, const char* file) {
  std::filesystem::create_directories(job.data.attachments_dir() / "chat_1");
  std::filesystem::copy_file(file, job.data.attachments_dir() / "chat_1" / "doc.pdf",
                             std::filesystem::copy_options::overwrite_existing);
}

// A whole job over "doc.pdf" whose model renders 6 pages in each of its 14
// turns; the bytes of the images' base64 that the model was sent, or why
// the job failed.
std::expected<std::size_t, std::string> conversation(Job& job) {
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
  if (outcome.failed) return std::unexpected(outcome.value.dump());
  // Every image once, however many of the 14 requests carry its message.
  std::unordered_set<const engine::Message*> seen;
  std::size_t images = 0;
  for (const auto& request : engine->requests()) {
    for (std::size_t i = 0; i < request.messages.size(); ++i) {
      const engine::Message* m = request.messages.shared(i).get();
      if (!seen.insert(m).second) continue;
      for (const auto& part : m->content) {
        if (const auto* img = std::get_if<engine::ImagePart>(&part)) images += img->data.size();
      }
    }
  }
  return images;
}

// Its time; its memory is measured by `run` as a process's peak (see main).
void BM_ConversationOf14Turns(benchmark::State& state) {
  const char* file = fixture_file(state);
  if (!file) return;
  Job job;
  attach_fixture(job, file);
  std::size_t images = 0;
  for (auto _ : state) {
    auto done = conversation(job);
    if (!done) {
      state.SkipWithError(done.error().c_str());
      return;
    }
    images = *done;
  }
  state.counters["image_base64_bytes"] = static_cast<double>(images);
}
BENCHMARK(BM_ConversationOf14Turns)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// One piece of work in a process of its own, for `run` to time the whole
// process or read its peak memory:
//   --once=search        a job's first pdf_search; the found lines on stdout
//   --once=conversation  the 14-turn job; the images' base64 bytes on stdout
//   --once=idle          the job set up as for the conversation, nothing run
int once(std::string_view what) {
  const char* file = std::getenv("VELTRANI_PDF_BENCH_FILE");
  if (file == nullptr) {
    std::fprintf(stderr, "VELTRANI_PDF_BENCH_FILE is not set\n");
    return 2;
  }
  Job job;
  if (auto why = job.deps->pdf->unavailable()) {
    std::fprintf(stderr, "%s\n", why->c_str());
    return 1;
  }
  if (what == "search") {
    auto out = search(job, reader_state(job, file));
    std::fwrite(out.text.data(), 1, out.text.size(), stdout);
    return out.is_error ? 1 : 0;
  }
  attach_fixture(job, file);
  if (what == "conversation") {
    auto images = conversation(job);
    if (!images) {
      std::fprintf(stderr, "%s\n", images.error().c_str());
      return 1;
    }
    std::printf("%zu\n", *images);
    return 0;
  }
  if (what == "idle") {
    std::printf("0\n");
    return 0;
  }
  std::fprintf(stderr, "unknown --once=%.*s\n", static_cast<int>(what.size()), what.data());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view arg = argv[i]; arg.starts_with("--once=")) return once(arg.substr(7));
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
