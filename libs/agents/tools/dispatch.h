// The tutor's background-job tools ("research", "demo", "visual", "pdf")
// and the JobDispatcher through which a turn starts such a job.
//
// A job tool never works inside the turn. DispatchTool is execution class 2:
// the turn loop hands the model's call (arguments repaired and validated
// against the tool's schema) to JobDispatcher::dispatch instead of running
// it, and the call resolves at once with the job's id; the result comes back
// later as a marker message in the session. DispatchTool's own execute is
// reached only through a wiring fault and answers an error.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "agents/tools/tools.h"
#include "core/json.h"

namespace veltrani::agents {

enum class JobKind : std::uint8_t { Research, Demo, Visual, Pdf };

// "research", "demo", "visual", "pdf": the tool's name and the job's kind.
std::string_view job_kind_name(JobKind kind);
std::optional<JobKind> parse_job_kind(std::string_view name);

// Starts the tutor's background jobs. The background-jobs subsystem
// implements it; the core hands one shared instance to every turn (a turn
// without one tells the model that dispatch is not wired).
//
// dispatch(kind, chat_id, tool_call_id, input):
// - `kind` is the job tool's name; `chat_id` the session whose turn made the
//   call; `tool_call_id` the model's id of the call; `input` the call's
//   arguments after the registry's repair and schema validation, stored
//   unchanged as the job's input.
// - Records the job and starts its work as a background task of its own
//   before returning; never waits for the work. It may write the job
//   record, so a caller on the executor runs it on the blocking pool.
// - Idempotent per (chat_id, tool_call_id): when a job already exists for
//   the pair, answers that job's id and starts nothing.
// - Answers the job id, or an error text when no job could be recorded (an
//   id could not be minted, the record could not be stored); then no job runs.
// - Safe to call from several turns at once.
//
// A "pdf" job's "path" reaches the dispatcher exactly as the model wrote it
// (for example "att_…/notes.pdf"). The implementation must open it only
// beneath that session's own attachments folder: refuse an absolute path, a
// ".." component and anything that leaves the folder (a symbolic link
// included), whatever the path says.
class JobDispatcher {
 public:
  virtual ~JobDispatcher() = default;
  virtual std::expected<std::string, std::string> dispatch(std::string_view kind, std::string_view chat_id,
                                                           std::string_view tool_call_id, core::Json input) = 0;
};

class DispatchTool final : public InstantTool {
 public:
  // The description: the kind's text, one space, the text common to all four.
  explicit DispatchTool(JobKind kind);

  JobKind kind() const { return kind_; }
  std::string_view name() const override { return job_kind_name(kind_); }
  std::string description() const override { return description_; }
  core::Json input_schema() const override;
  tools::ExecutionClass execution_class() const override { return tools::ExecutionClass::Job; }
  // The wiring error; starts nothing.
  tools::ToolOutcome run(const core::Json& args) override;

 private:
  std::string description_;
  JobKind kind_;
};

}  // namespace veltrani::agents
