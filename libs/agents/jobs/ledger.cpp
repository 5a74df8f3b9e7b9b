/*
 * Connects job records with the wake pipeline in both directions. When the pipeline reports a
 * marker as delivered, the job id in the marker's details leads to the record that gets stamped.
 * The recovery sweep goes the other way: it rebuilds markers from records whose delivery is still
 * pending and enqueues them, and respawns running jobs that have neither a result nor a live task.
 */
#include "agents/jobs/ledger.h"

#include <string>

#include "agents/steer.h"
#include "core/timefmt.h"
#include "logging/log.h"

namespace veltrani::agents::jobs {

namespace {

constexpr std::string_view kTarget = "veltrani_agents::jobs";

// The returned pointer refers into `marker` and is valid only as long as the marker is.
const std::string* job_id_of(const store::MarkerMessage& marker) {
  if (!marker.details || !marker.details->is_object()) return nullptr;
  auto it = marker.details->find("jobId");
  if (it == marker.details->end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

steer::JobRef job_ref(const store::JobRecord& r) {
  // The result is passed as a pointer into the record, so `r` must outlive the ref.
  return {r.id, r.kind, r.tool_call_id, r.result ? &*r.result : nullptr};
}

}  // namespace

void JobStoreLedger::mark_delivered(std::string_view, const store::MarkerMessage& marker) {
  const std::string* job = job_id_of(marker);
  if (job == nullptr) return;
  const std::string now = core::timefmt::now_iso();
  auto done = store_->update(*job, [&now](store::JobRecord& r) {
    r.mark_delivered(now);
    return true;
  });
  if (!done) {
    logging::warn(kTarget, done.error().saving ? "delivery ack save failed" : "delivery ack load failed",
                  {{"job", *job}, {"error", done.error().error.message()}});
  }
}

void recover(const std::shared_ptr<WakePipeline>& pipeline, const store::JobStore& store,
             const subagents::AbortRegistry& aborts, JobRespawner& respawner) {
  auto records = store.list();
  if (!records) return;
  const ChatProbe& probe = *pipeline->hooks().probe;
  for (const store::JobRecord& r : *records) {
    // This check comes first, so a live job is skipped even when its delivery is pending.
    if (aborts.is_live(r.id)) continue;
    if (r.delivery && r.delivery->status == store::DeliveryStatus::Pending) {
      const std::string now = core::timefmt::now_iso();
      store::MarkerMessage marker = r.delivery->kind == store::DeliveryKind::Abort
                                        ? steer::job_abort_marker(job_ref(r), now)
                                        : steer::job_result_marker(job_ref(r), now);
      // No check of the session is needed here: enqueue acknowledges the marker itself when the
      // session is gone.
      pipeline->enqueue(r.chat_id, std::move(marker));
      continue;
    }
    if (r.status != store::JobStatus::Running || r.result) continue;
    if (!probe.chat_exists(r.chat_id)) continue;
    if (probe.turn_in_flight(r.chat_id)) continue;
    logging::info(kTarget, "crash recovery: re-spawning orphaned job", {{"job", r.id}});
    respawner.respawn(r.id);
  }
}

}  // namespace veltrani::agents::jobs
