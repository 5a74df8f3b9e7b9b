// The figure agent: the body of a job of kind "visual". The model authors
// one static SVG through three tools of the agent's own (write, edit,
// render); every render goes back to it as an image, and the agent will not
// accept a figure the model has not looked at since its last change: it
// renders the figure itself and gives the model another turn instead.
// Success: {"svg", "notes"}.
//
// It runs its own conversation (8 model calls at most) rather than the
// generic loop, because the tools change the agent's own state.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agents/slots.h"
#include "agents/subagents/deps.h"
#include "agents/subagents/job_ctx.h"
#include "agents/subagents/verify.h"
#include "core/json.h"
#include "engine/tool.h"
#include "platform/rt/task.h"

namespace veltrani::agents::subagents::visual {

extern const std::string_view kSystemPrompt;
// Shown with every render the model gets to see.
extern const std::string_view kRenderText;
inline constexpr std::uint32_t kTurnBudget = 8;

// write_svg, edit_svg, render_svg.
std::vector<engine::ToolDefinition> tool_defs();

// The native renderer (on the blocking pool), else the verification
// runner's screenshot; neither: both reasons in one text. A missing
// renderer or runner counts as unavailable.
rt::Task<std::expected<RenderedPng, std::string>> render_current(std::shared_ptr<SvgRenderer> renderer,
                                                                 std::shared_ptr<VerifyRunner> runner,
                                                                 std::string svg);

// A hint for an edit whose text was not found: a line break, a heading and
// the SVG lines around the first one holding the first 12 characters of
// the edit's first non-blank line; empty when that key is 3 bytes or
// shorter or occurs nowhere.
std::string nearby_snippet(std::string_view svg, std::string_view find);

rt::Task<JobOutcome> run(std::shared_ptr<JobCtx> ctx, slots::EngineHandle engine, core::Json input);

}  // namespace veltrani::agents::subagents::visual
