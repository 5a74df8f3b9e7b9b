/*
 * Closes job records, by completion or by the learner's abort, and tells the job's session about
 * it. Both paths change the record inside one JobStore::update call whose callback declines when
 * the status is no longer Running, so whichever comes first wins and the other queues nothing. The
 * marker is built from the record the update hands back, and only after a successful save.
 */
#include "agents/subagents/finish.h"

#include "agents/steer.h"
#include "core/timefmt.h"
#include "logging/log.h"

namespace veltrani::agents::subagents {

namespace {

constexpr std::string_view kTarget = "veltrani_agents::jobs";

// A string found under the key is kept even when empty; a missing key, another type or a
// non-object input gives the fallback. For the demo title, "" stays "" while 3 becomes "demo".
std::string input_text(const core::Json& input, std::string_view key, std::string_view fallback) {
  if (input.is_object()) {
    auto it = input.find(key);
    if (it != input.end() && it->is_string()) return it->get<std::string>();
  }
  return std::string(fallback);
}

// The result pointer aims into `r`, so the record must outlive the returned reference.
steer::JobRef job_ref(const store::JobRecord& r) {
  return {r.id, r.kind, r.tool_call_id, r.result ? &*r.result : nullptr};
}

}  // namespace

core::Json failure_result(std::string_view kind, const core::Json& input, std::string_view message) {
  const std::string m(message);
  core::Json out = core::Json::object();
  if (kind == "research") {
    out["brief"] = "Research failed: " + m;
    out["sources"] = core::Json::array();
  } else if (kind == "demo") {
    out["title"] = input_text(input, "title", "demo");
    out["html"] = "";
    out["tested"] = true;
    out["notes"] = "FAILED: " + m;
  } else if (kind == "visual") {
    out["svg"] = "";
    out["notes"] = "FAILED: " + m;
  } else if (kind == "pdf") {
    out["path"] = input_text(input, "path", "");
    out["question"] = input_text(input, "question", "");
    out["brief"] = "PDF failed: " + m;
    out["pagesRead"] = core::Json::array();
    out["pagesConsulted"] = core::Json::array();
  } else {
    out["error"] = std::string(kind) + " failed: " + m;
  }
  return out;
}

void finish(const SubagentDeps& deps, const std::string& job_id, const std::string& chat_id, JobOutcome outcome,
            const std::optional<Refusal>& refusal) {
  const std::string stamp = core::timefmt::now_iso();
  auto done = deps.jobs->update(job_id, [&](store::JobRecord& r) {
    // Tested inside the update, so that no abort can slip in between the check and the write.
    if (r.status != store::JobStatus::Running) return false;
    if (outcome.failed) {
      std::string error = refusal ? refusal->human() : std::string(kJobFailedError);
      std::string code = refusal ? std::string(refusal->code()) : std::string("job_failed");
      r.result = outcome.value;
      r.complete_with_error(std::move(error), std::move(code), stamp);
      r.activity = "failed";
    } else {
      r.complete_with_result(outcome.value, stamp);
      r.activity = "finished";
    }
    return true;
  });
  if (!done) {
    // Still "running" on disk: the recovery sweep runs the job again.
    if (done.error().saving) {
      logging::warn(kTarget, "job completion save failed", {{"job", job_id}, {"error", done.error().error.message()}});
    }
    return;
  }
  // False for a missing record as well as for one already closed, so the record may be read only
  // past this line.
  if (!done->saved) return;
  deps.steering->queue(chat_id, steer::job_result_marker(job_ref(*done->record), stamp));
}

std::expected<AbortOutcome, store::StoreError> abort_job(const SubagentDeps& deps, const std::string& job_id) {
  const std::string stamp = core::timefmt::now_iso();
  auto done = deps.jobs->update(job_id, [&](store::JobRecord& r) {
    if (r.status != store::JobStatus::Running) return false;
    r.abort_by_learner(stamp);
    return true;
  });
  if (!done) {
    if (!done.error().saving) return AbortOutcome::NotFound;
    logging::warn(kTarget, "abort save failed", {{"job", job_id}, {"error", done.error().error.message()}});
    return std::unexpected(std::move(done.error().error));
  }
  // Asked before `saved`, or a missing record would be reported as NotRunning.
  if (!done->record) return AbortOutcome::NotFound;
  if (!done->saved) return AbortOutcome::NotRunning;
  // The answer is ignored: a job left over from an earlier run has no live token, yet its abort
  // counts.
  deps.aborts->fire(job_id);
  const store::JobRecord& record = *done->record;
  deps.steering->queue(record.chat_id, steer::job_abort_marker(job_ref(record), stamp));
  return AbortOutcome::Aborted;
}

}  // namespace veltrani::agents::subagents
