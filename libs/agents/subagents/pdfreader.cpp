#include "agents/subagents/pdfreader.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "agents/subagents/agent_loop.h"
#include "agents/subagents/finish.h"
#include "agents/subagents/pdfreader_tools.h"
#include "core/data_dir.h"
#include "core/io_error.h"
#include "core/utf8.h"
#include "tools/fs/fs_config.h"

namespace veltrani::agents::subagents::pdfreader {

const std::string_view kSystemPrompt =
    "# PDF reader\n"
    "\n"
    "You read ONE of the learner's PDF files to answer one question, and return a standalone brief with page "
    "citations.\n"
    "\n"
    "Always start with `pdf_info` \u2014 triage before reading. Then strategy by size:\n"
    "- Short (\u226410 pages): extract everything; render the math- or image-heavy pages.\n"
    "- Medium (\u226440 pages): extract the promising pages; render the flagged ones.\n"
    "- Long: search first, then extract or render only the hits \u2014 never read front-to-back.\n"
    "\n"
    "Render at 150 DPI by default; go higher only for dense figures. Pages whose extracted text is garbled, or that "
    "are math- or diagram-heavy, must be READ VISUALLY with `pdf_render` before you draw conclusions from them.\n"
    "\n"
    "Never fabricate: every claim in your brief carries its page citation, and a page you did not consult "
    "contributes nothing. If the document does not answer the question, say so.\n"
    "\n"
    "Your FINAL message is the brief: a direct answer to the question, claims with per-claim page citations, and a "
    "closing 'Pages consulted: \u2026' line.";

const std::string_view kNudge =
    "You are finishing without having consulted a single page \u2014 your brief would be invention. Triage with "
    "pdf_info and consult at least the relevant pages (extract, search, or render) first.";

namespace {

using core::Json;

std::string trimmed(const Json& input, std::string_view key) {
  if (!input.is_object()) return {};
  auto it = input.find(key);
  if (it == input.end() || !it->is_string()) return {};
  return std::string(core::utf8::trim(it->get_ref<const std::string&>()));
}

JobOutcome failed(std::string_view message, const Json& input) {
  return JobOutcome{failure_result("pdf", input, message), true};
}

Json page_list(const std::set<std::uint32_t>& pages) {
  Json out = Json::array();
  for (auto p : pages) out.push_back(p);
  return out;
}

JobOutcome success(const PdfReaderState& state, std::string brief) {
  Json out = Json::object();
  out["path"] = state.path;
  out["question"] = state.question;
  out["brief"] = std::move(brief);
  out["pagesRead"] = page_list(state.read);
  out["pagesConsulted"] = page_list(state.consulted);
  return JobOutcome{std::move(out), false};
}

struct Located {
  std::filesystem::path shown;
  std::shared_ptr<const core::UniqueFd> file;
};

// The file beneath the session's own attachments folder, opened there and
// checked through the descriptor, so what is checked is what is read.
std::expected<Located, std::string> locate(const std::optional<std::filesystem::path>& attachments,
                                           const std::string& chat_id, const std::string& path) {
  if (!attachments) return std::unexpected(std::string(tools::kNothingAttachedText));
  if (!core::datadir::is_safe_file_id(chat_id)) return std::unexpected(std::string("the session id is not usable as a path"));
  const tools::FsConfig config(*attachments / chat_id);
  auto resolved = config.resolve(path);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  const std::string shown = resolved->path().string();
  // Non-blocking, so that a pipe placed there cannot hold the job.
  auto fd = resolved->open(O_RDONLY | O_NONBLOCK);
  if (!fd) {
    const int err = fd.error().code;
    // A link swapped in after the check that now leads out.
    if (err == EXDEV || err == ELOOP) return std::unexpected(tools::outside_attachments_text(path));
    return std::unexpected(fmt::format("cannot read {}: {}", shown, fd.error().message()));
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) {
    return std::unexpected(fmt::format("cannot read {}: {}", shown, core::IoError{errno, {}}.message()));
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(fmt::format("{} is not a regular file", shown));
  if (st.st_size == 0) return std::unexpected(fmt::format("{} is empty", shown));
  return Located{shown, std::make_shared<const core::UniqueFd>(std::move(*fd))};
}

}  // namespace

rt::Task<JobOutcome> run(std::shared_ptr<JobCtx> ctx, slots::EngineHandle engine, core::Json input) {
  auto state = std::make_shared<PdfReaderState>();
  state->path = trimmed(input, "path");
  state->question = trimmed(input, "question");
  if (state->path.empty() || state->question.empty()) co_return failed("the dispatch carried no path/question", input);

  auto find = [attachments = ctx->deps().attachments, chat_id = ctx->chat_id(), path = state->path] {
    return locate(attachments, chat_id, path);
  };
  auto located = co_await rt::spawn_blocking(std::move(find));
  if (!located) co_return failed(located.error(), input);
  state->shown = std::move(located->shown);
  state->file = std::move(located->file);
  state->resolved = fmt::format("/proc/self/fd/{}", state->file->get());
  state->pdf = ctx->deps().pdf;
  if (!state->pdf) co_return failed("no PDF engine is available", input);

  auto probe = [pdf = state->pdf, path = state->resolved]() -> std::expected<bool, std::string> {
    auto ok = pdf->probe(path);
    if (!ok) return std::unexpected(std::move(ok.error()));
    return true;
  };
  auto probed = co_await blocking(std::move(probe));
  if (!probed) co_return failed(probed.error(), input);
  auto read_info = [pdf = state->pdf, path = state->resolved] { return pdf->info(path); };
  auto info = co_await blocking(std::move(read_info));
  if (!info) co_return failed(info.error(), input);
  state->page_count = info->page_count;

  const engine::EngineIdentity identity = engine->identity();
  const std::string label = identity.provider + ":" + identity.model;
  const std::vector<engine::ToolDefinition> defs = tool_defs();
  engine::MessageList conversation;
  conversation.push_back(engine::Message::user_text("File: " + state->path + "\nQuestion: " + state->question));
  std::string last_text;
  bool nudged = false;

  for (std::uint32_t turn = 0;; ++turn) {
    if (turn >= kTurnCap) {
      if (state->consulted.empty() || core::utf8::trim(last_text).empty()) {
        co_return failed(fmt::format("the {}-iteration limit was reached before an honest brief existed", kTurnCap),
                         input);
      }
      co_return success(*state, last_text + "\n(The iteration limit was reached.)");
    }
    engine::TurnRequest request;
    request.model = identity.model;
    request.messages = conversation;
    request.tools = defs;
    request.system = std::string(kSystemPrompt);
    request.cancel = ctx->cancel();
    std::shared_ptr<const engine::Engine> model = engine;
    agent_loop::ModelStep step = co_await agent_loop::call_model(std::move(model), std::move(request));
    if (step.usage) {
      std::string step_label = label;
      co_await ctx->fold_usage(std::move(step_label), std::move(*step.usage));
    }
    if (step.end) {
      if (std::holds_alternative<agent_loop::Cancelled>(*step.end)) co_return failed("aborted", input);
      co_return failed(std::get<agent_loop::Failed>(*step.end).message, input);
    }

    engine::message::AssistantMessage& reply = *step.reply;
    std::string text = reply.text();
    if (!core::utf8::trim(text).empty()) last_text = text;
    std::vector<engine::ToolCall> calls;
    for (const auto& part : reply.content) {
      if (const auto* call = std::get_if<engine::ToolCall>(&part)) calls.push_back(*call);
    }
    engine::Message assistant;
    assistant.role = engine::Role::Assistant;
    assistant.content = std::move(reply.content);
    conversation.push_back(std::move(assistant));

    if (reply.stop_reason == engine::StopReason::ToolUse && !calls.empty()) {
      auto messages = co_await run_batch(ctx, state, std::move(calls));
      for (auto& m : messages) conversation.push_back(std::move(m));
      if (ctx->cancel().is_cancelled()) co_return failed("aborted", input);
      continue;
    }
    if (!state->consulted.empty()) co_return success(*state, std::move(text));
    if (nudged) co_return failed("finished twice without consulting any page of the document", input);
    nudged = true;
    conversation.push_back(engine::Message::user_text(kNudge));
  }
}

}  // namespace veltrani::agents::subagents::pdfreader
