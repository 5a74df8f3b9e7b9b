// SubagentRunner: the job dispatcher of tutoring turns and the re-spawner
// of the recovery sweep. `dispatch` turns a job tool call into a stored
// record (once per session and tool call) and starts the job's task
// without waiting for it; `respawn` starts the task again for a record a
// restart left unfinished.
//
// run_job is the frame around every agent: it registers the job's
// cancellation token for as long as the task lives, then loads the record
// (a record no longer "running" is never run again), admits the kind's
// model, builds the job context, runs the agent, and hands the outcome to
// `finish`, unless the learner aborted the job meanwhile (the abort has
// written the record and queued its own marker). A job aborted before its
// agent starts never asks a model. A kind without an agent here, and a model
// that cannot be admitted, end the job as failed through `finish`.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agents/subagents/deps.h"
#include "agents/tools/dispatch.h"
#include "core/json.h"
#include "core/random.h"
#include "platform/rt/task.h"

namespace veltrani::agents::subagents {

// Starts the task of an existing job record; checks nothing first.
class JobRespawner {
 public:
  virtual ~JobRespawner() = default;
  virtual void respawn(std::string_view job_id) = 0;
};

inline constexpr std::string_view kUnknownKind = "unknown job kind";

class SubagentRunner final : public JobDispatcher, public JobRespawner {
 public:
  // Job tasks run on `executor`; ids draw on `random`, which must outlive
  // the runner.
  SubagentRunner(std::shared_ptr<const SubagentDeps> deps, rt::Executor executor,
                 core::RandomSource& random = core::system_random())
      : deps_(std::move(deps)), executor_(std::move(executor)), random_(random) {}

  // File work: call on the blocking pool. Errors: "id mint failed: {error}",
  // or the store error's text of the first save.
  std::expected<std::string, std::string> dispatch(std::string_view kind, std::string_view chat_id,
                                                   std::string_view tool_call_id, core::Json input) override;
  void respawn(std::string_view job_id) override;

  const std::shared_ptr<const SubagentDeps>& deps() const { return deps_; }

 private:
  std::shared_ptr<const SubagentDeps> deps_;
  rt::Executor executor_;
  core::RandomSource& random_;
  // Lookup and first save of one dispatch at a time, so that one tool
  // call never becomes two jobs.
  std::mutex dispatch_mu_;
};

// One job's task. `input` given by dispatch; none on a respawn, which runs
// on the record's stored input (or null).
rt::Task<void> run_job(std::shared_ptr<const SubagentDeps> deps, std::string job_id, std::optional<core::Json> input);

}  // namespace veltrani::agents::subagents
