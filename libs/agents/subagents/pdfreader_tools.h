// The four tools the PDF-reading agent offers its model over the one
// document of its job: a triage readout, page text, a line search and page
// images. They are not registry tools: each call updates the run's record
// of which pages the model has consulted and read, and a render's images
// travel to the model in a user message of their own after the tool
// results, so the agent executes the calls itself, one batch per reply.
//
// Every PDF engine call runs on the blocking pool through `blocking`, which
// turns anything the work throws into an error text, so no exception leaves
// a job.
#pragma once

#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "agents/subagents/job_ctx.h"
#include "core/fsio.h"
#include "core/json.h"
#include "engine/message.h"
#include "engine/tool.h"
#include "platform/rt/blocking.h"
#include "platform/rt/task.h"
#include "tools/pdf/engine.h"

namespace veltrani::agents::subagents::pdfreader {

inline constexpr std::size_t kSizeShortBelow = 11;
inline constexpr std::size_t kSizeMediumBelow = 41;
inline constexpr std::size_t kMaxPageLines = 100;
inline constexpr std::size_t kTextCap = 24000;
inline constexpr std::uint64_t kDefaultContext = 3;
inline constexpr std::size_t kMaxHits = 40;
inline constexpr std::size_t kMaxRenderPages = 6;
inline constexpr double kDefaultDpi = 150.0;
inline constexpr double kMinDpi = 72.0;
inline constexpr double kMaxDpi = 300.0;

// The run's state that the tools read and extend.
struct PdfReaderState {
  std::string path;  // trimmed, as the job input gave it
  std::string question;
  // What every engine call is given: the opened file (/proc/self/fd/N), so
  // that nothing swapped in at the path later is read instead.
  std::filesystem::path resolved;
  // The file as the learner's folder names it, for the texts that quote it.
  std::filesystem::path shown;
  std::shared_ptr<const core::UniqueFd> file;
  std::shared_ptr<tools::PdfEngine> pdf;
  std::uint32_t page_count = 0;
  std::set<std::uint32_t> consulted;
  std::set<std::uint32_t> read;
  // Every page's text, kept after the first search for the rest of the job.
  std::shared_ptr<const std::vector<tools::PageText>> all_text;
};

// What one reply's calls collect for the message after the tool results.
struct ToolBatch {
  std::vector<std::pair<std::uint32_t, std::string>> images;  // (page, base64 PNG)
  std::vector<std::string> notes;
};

struct CallResult {
  std::string text;
  bool is_error = false;
  bool operator==(const CallResult&) const = default;
};

// pdf_info, pdf_extract, pdf_search, pdf_render; built afresh on each call.
std::vector<engine::ToolDefinition> tool_defs();

// Standard base64 with "=" padding.
std::string base64(std::string_view bytes);

// `text` cut to its first `limit` Unicode scalar values; none when it fits.
std::optional<std::string> cut_scalars(std::string_view text, std::size_t limit);

// Runs `work` (returning std::expected<T, std::string>) on the blocking
// pool. The work's own error passes through; anything it throws becomes
// "background task failed: {what}".
template <class F>
auto blocking(F work) -> rt::Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  std::string failure;
  try {
    R out = co_await rt::spawn_blocking(std::move(work));
    co_return out;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown error";
  }
  co_return R(std::unexpect, "background task failed: " + failure);
}

// One call: writes "running {name}" to the job's activity, then executes.
rt::Task<CallResult> run_tool_call(std::shared_ptr<JobCtx> ctx, std::shared_ptr<PdfReaderState> state,
                                   std::shared_ptr<ToolBatch> batch, std::string name, core::Json arguments);

// The calls of one reply in order, then the messages to append: the tool
// results, and when the batch collected images or notes, one more user
// message holding "Page {n}:" and each image, then the notes.
rt::Task<std::vector<engine::Message>> run_batch(std::shared_ptr<JobCtx> ctx, std::shared_ptr<PdfReaderState> state,
                                                 std::vector<engine::ToolCall> calls);

}  // namespace veltrani::agents::subagents::pdfreader
