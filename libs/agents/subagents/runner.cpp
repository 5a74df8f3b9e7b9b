#include "agents/subagents/runner.h"

#include <exception>
#include <utility>

#include "agents/slots.h"
#include "agents/subagents/finish.h"
#include "agents/subagents/job_ctx.h"
#include "agents/subagents/demo.h"
#include "agents/subagents/pdfreader.h"
#include "agents/subagents/researcher.h"
#include "agents/subagents/visual.h"
#include "core/ids.h"
#include "core/timefmt.h"
#include "logging/log.h"
#include "platform/rt/blocking.h"
#include "platform/rt/task_local.h"

namespace veltrani::agents::subagents {

namespace {

constexpr std::string_view kTarget = "veltrani_agents::jobs";

using Agent = rt::Task<JobOutcome> (*)(std::shared_ptr<JobCtx>, slots::EngineHandle, core::Json);

// The kinds this build runs; a dispatched kind without an agent ends as
// failed with the unknown-kind message.
Agent agent_for(std::string_view kind) {
  if (kind == "research") return &researcher::run;
  if (kind == "demo") return &demo::run;
  if (kind == "visual") return &visual::run;
  if (kind == "pdf") return &pdfreader::run;
  return nullptr;
}

struct Admission {
  std::expected<slots::EngineHandle, Refusal> engine;
};

rt::Task<void> close_job(std::shared_ptr<const SubagentDeps> deps, std::string job_id, std::string chat_id,
                         JobOutcome outcome, std::optional<Refusal> refusal) {
  auto close = [deps, job_id = std::move(job_id), chat_id = std::move(chat_id), outcome = std::move(outcome),
                refusal = std::move(refusal)]() mutable {
    finish(*deps, job_id, chat_id, std::move(outcome), refusal);
  };
  co_await rt::spawn_blocking(std::move(close));
}

// The agent's outcome; a crash of the agent fails the job rather than
// leaving its record running.
rt::Task<JobOutcome> run_agent(Agent agent, std::shared_ptr<JobCtx> ctx, slots::EngineHandle engine,
                               core::Json input, std::string kind) {
  std::string crash;
  try {
    auto outcome = co_await agent(std::move(ctx), std::move(engine), input);
    co_return outcome;
  } catch (const std::exception& e) {
    crash = e.what();
  } catch (...) {
    crash = "unknown error";
  }
  logging::error(kTarget, "job agent crashed", {{"kind", kind}, {"error", crash}});
  co_return JobOutcome{failure_result(kind, input, "the job crashed: " + crash), true};
}

}  // namespace

std::expected<std::string, std::string> SubagentRunner::dispatch(std::string_view kind, std::string_view chat_id,
                                                                 std::string_view tool_call_id, core::Json input) {
  std::string id;
  {
    std::lock_guard lock(dispatch_mu_);
    // A lookup that fails is no reason to refuse the call: a fresh job.
    if (auto found = deps_->jobs->find_by_tool_call(chat_id, tool_call_id); found && *found) return (*found)->id;
    const std::string now = core::timefmt::now_iso();
    auto minted = core::ids::mint_id("job", random_);
    if (!minted) return std::unexpected("id mint failed: " + minted.error().message());
    id = std::move(*minted);
    store::JobRecord record =
        store::JobRecord::create(id, std::string(kind), std::string(chat_id), std::string(tool_call_id), now);
    record.input = input;
    record.activity = "queued";
    if (auto saved = deps_->jobs->save(record); !saved) return std::unexpected(saved.error().message());
  }
  rt::spawn_scoped(executor_, run_job(deps_, id, std::optional<core::Json>(std::move(input))));
  return id;
}

void SubagentRunner::respawn(std::string_view job_id) {
  rt::spawn_scoped(executor_, run_job(deps_, std::string(job_id), std::nullopt));
}

rt::Task<void> run_job(std::shared_ptr<const SubagentDeps> deps, std::string job_id, std::optional<core::Json> input) {
  // Live from here until the task's frame goes, however it goes. Registered
  // before the record is read: an abort saved before the read finds the
  // record closed, and one saved after it finds the token to fire.
  AbortRegistry::Registration live(deps->aborts, job_id);
  const rt::CancellationToken token = live.token();

  auto load = [deps, job_id] { return deps->jobs->load(job_id); };
  auto loaded = co_await rt::spawn_blocking(std::move(load));
  if (!loaded) {
    logging::warn(kTarget, "run_job: job record unreadable", {{"job", job_id}, {"error", loaded.error().message()}});
    co_return;
  }
  if (!*loaded) {
    logging::warn(kTarget, "run_job: no such job record", {{"job", job_id}});
    co_return;
  }
  const store::JobRecord& record = **loaded;
  if (record.status != store::JobStatus::Running || token.is_cancelled()) co_return;
  const std::string kind = record.kind;
  const std::string chat_id = record.chat_id;
  core::Json job_input = input ? std::move(*input) : record.input.value_or(core::Json(nullptr));

  const Agent agent = agent_for(kind);
  const auto role = slots::role_for_job_kind(kind);
  if (agent == nullptr || !role) {
    JobOutcome unknown{failure_result(kind, job_input, kUnknownKind), true};
    std::optional<Refusal> no_refusal;
    co_await close_job(deps, job_id, chat_id, std::move(unknown), std::move(no_refusal));
    co_return;
  }

  auto admit = [deps, role = *role] {
    const store::ResolvedSettings settings = deps->settings->resolved();
    return Admission{slots::admit_role(*deps->engines, settings, role)};
  };
  Admission admitted = co_await rt::spawn_blocking(std::move(admit));
  if (!admitted.engine) {
    std::optional<Refusal> refusal = std::move(admitted.engine.error());
    JobOutcome refused{failure_result(kind, job_input, refusal->human()), true};
    co_await close_job(deps, job_id, chat_id, std::move(refused), std::move(refusal));
    co_return;
  }

  auto ctx = std::make_shared<JobCtx>(job_id, chat_id, deps, token);
  std::string starting = "starting";
  co_await ctx->activity(std::move(starting));
  // Aborted while the model was admitted: the learner pays for no call.
  if (token.is_cancelled()) co_return;
  JobOutcome outcome = co_await run_agent(agent, ctx, std::move(*admitted.engine), std::move(job_input), kind);
  ctx.reset();
  // Aborted meanwhile: the abort wrote the record and queued its marker.
  if (token.is_cancelled()) co_return;
  std::optional<Refusal> no_refusal;
  co_await close_job(deps, job_id, chat_id, std::move(outcome), std::move(no_refusal));
}

}  // namespace veltrani::agents::subagents
