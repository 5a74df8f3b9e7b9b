// The demonstration agent: the body of a job of kind "demo". From a title
// and a brief it has a model build one self-contained interactive HTML page
// with two tools of its own (write_demo, run_demo) through the sub-agent
// loop, then applies a gate in code: no page leaves the job unless its
// final text passed a clean run in the hidden page. Success:
// {"title", "html", "tested": true, "notes"}.
//
// Where no verification runner exists (the headless server) every run_demo
// answers the unavailable text and the gate fails the job honestly.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agents/slots.h"
#include "agents/subagents/deps.h"
#include "agents/subagents/job_ctx.h"
#include "agents/subagents/verify.h"
#include "agents/tools/tools.h"
#include "core/json.h"
#include "platform/rt/task.h"

namespace veltrani::agents::subagents::demo {

extern const std::string_view kSystemPrompt;
inline constexpr std::uint32_t kTurnBudget = 24;
inline constexpr std::size_t kReportEntries = 10;

// Shared by the two tools and the gate; the mutex is held only while the
// fields are read or written, never across a verification run.
struct DemoState {
  std::mutex mu;
  std::optional<std::string> html;
  // The copy the last successful run verified, and whether it ran clean.
  std::optional<std::string> tested_html;
  bool tested_clean = false;
};

// The report as the model and a failure text show it; lists capped at 10.
std::string format_report(const VerifyReport& report);

class WriteDemoTool final : public InstantTool {
 public:
  explicit WriteDemoTool(std::shared_ptr<DemoState> state) : state_(std::move(state)) {}
  std::string_view name() const override { return "write_demo"; }
  std::string description() const override;
  core::Json input_schema() const override;
  tools::ToolOutcome run(const core::Json& args) override;

 private:
  std::shared_ptr<DemoState> state_;
};

class RunDemoTool final : public tools::Tool {
 public:
  RunDemoTool(std::shared_ptr<DemoState> state, std::shared_ptr<VerifyRunner> runner)
      : state_(std::move(state)), runner_(std::move(runner)) {}
  std::string_view name() const override { return "run_demo"; }
  std::string description() const override;
  core::Json input_schema() const override;
  std::chrono::milliseconds timeout() const override { return std::chrono::seconds(30); }
  rt::Task<tools::ToolOutcome> execute(core::Json args, tools::ToolContext ctx) override;

 private:
  std::shared_ptr<DemoState> state_;
  std::shared_ptr<VerifyRunner> runner_;
};

rt::Task<JobOutcome> run(std::shared_ptr<JobCtx> ctx, slots::EngineHandle engine, core::Json input);

}  // namespace veltrani::agents::subagents::demo
