// The job side of delivery. JobStoreLedger is the wake pipeline's delivery
// ledger: once a job's result or abort marker is in its session's
// transcript (or can never get there), the job record's delivery becomes
// "delivered". `recover` is the recovery sweep over the records an earlier
// run of the program left behind: an outcome still pending delivery is
// queued again, and a job still "running" without a task of this process
// is started again.
//
// A marker is a job's when its "details" hold the job id as the text
// "jobId"; every other marker means nothing to the ledger. The ledger runs
// under the pipeline's lock and takes the record's lock inside it (the one
// lock order); it never calls back into the pipeline.
#pragma once

#include <memory>
#include <string_view>

#include "agents/jobs/hooks.h"
#include "agents/jobs/pipeline.h"
#include "agents/subagents/abort_registry.h"
#include "agents/subagents/runner.h"
#include "store/jobs/store.h"

namespace veltrani::agents::jobs {

using subagents::JobRespawner;

class JobStoreLedger final : public DeliveryLedger {
 public:
  explicit JobStoreLedger(std::shared_ptr<const store::JobStore> store) : store_(std::move(store)) {}

  // Stamps the record's "updatedAt" and marks a delivery it has
  // "delivered", whatever its session, status or delivery was. A record
  // that cannot be read or saved is logged ("delivery ack load failed",
  // "delivery ack save failed"); a missing one is not.
  void mark_delivered(std::string_view session, const store::MarkerMessage& marker) override;

 private:
  std::shared_ptr<const store::JobStore> store_;
};

// Synchronous, with file work: call it on the blocking pool. Looks at every
// record once, in the store's order; a folder that cannot be listed ends it
// quietly. Jobs a task of this process runs are skipped.
void recover(const std::shared_ptr<WakePipeline>& pipeline, const store::JobStore& store,
             const subagents::AbortRegistry& aborts, JobRespawner& respawner);

}  // namespace veltrani::agents::jobs
