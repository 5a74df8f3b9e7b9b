// The PDF-reading agent: the body of a job of kind "pdf". It answers one
// question about one PDF the learner attached to the session and returns a
// standalone brief with the pages read and consulted:
// {"path", "question", "brief", "pagesRead", "pagesConsulted"}.
//
// The file is found only beneath the session's own attachments folder and
// read through the descriptor opened there. The agent runs its own
// conversation (14 model calls at most) with the four tools of
// pdfreader_tools.h, and refuses a brief from a conversation that never
// consulted a page: it nudges the model once, then fails the job.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "agents/slots.h"
#include "agents/subagents/deps.h"
#include "agents/subagents/job_ctx.h"
#include "core/json.h"
#include "platform/rt/task.h"

namespace veltrani::agents::subagents::pdfreader {

extern const std::string_view kSystemPrompt;
extern const std::string_view kNudge;
inline constexpr std::uint32_t kTurnCap = 14;

rt::Task<JobOutcome> run(std::shared_ptr<JobCtx> ctx, slots::EngineHandle engine, core::Json input);

}  // namespace veltrani::agents::subagents::pdfreader
