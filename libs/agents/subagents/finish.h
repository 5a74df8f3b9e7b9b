// How a background job ends: `finish` closes a running job's record with
// its agent's outcome and queues the result marker; `abort_job` ends a
// running job at the learner's request and queues the abort marker;
// `failure_result` is the per-kind result that stands in for a failed
// job's, so that the tutor and the interface always find the keys they
// expect.
//
// A record is closed once: both act only on a record still "running",
// through one update of the whole record under its lock. Markers are
// queued after that lock is released (the wake pipeline's own lock comes
// first). Both do file work: call them on the blocking pool.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "agents/refusal.h"
#include "agents/subagents/deps.h"
#include "core/json.h"
#include "store/errors/store_error.h"

namespace veltrani::agents::subagents {

inline constexpr std::string_view kJobFailedError = "the job failed; its result explains what happened";

// research {brief "Research failed: {m}", sources []}; demo {title, html "",
// tested true, notes "FAILED: {m}"}; visual {svg "", notes}; pdf {path,
// question, brief "PDF failed: {m}", pagesRead [], pagesConsulted []};
// any other kind {error "{kind} failed: {m}"}.
core::Json failure_result(std::string_view kind, const core::Json& input, std::string_view message);

// Completed: "done", activity "finished". Failed: "error", activity
// "failed", the refusal's sentence and code, else the general failure and
// "job_failed". Then the result marker, with the same stamp. A record that
// is missing, unreadable or no longer running is left alone; a failed save
// is logged and queues nothing.
void finish(const SubagentDeps& deps, const std::string& job_id, const std::string& chat_id, JobOutcome outcome,
            const std::optional<Refusal>& refusal);

enum class AbortOutcome { NotFound, NotRunning, Aborted };

// NotFound for a missing or unreadable record, NotRunning for a finished
// one. A running record is saved as aborted first; only then is the job's
// token fired and the abort marker queued. A save that fails fires nothing
// and answers its error.
std::expected<AbortOutcome, store::StoreError> abort_job(const SubagentDeps& deps, const std::string& job_id);

}  // namespace veltrani::agents::subagents
