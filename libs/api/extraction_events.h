// The extraction pipeline's events as application events: the user
// interface re-reads its activity list on every pipeline event, and the
// session of a finished run (its record holds the run's usage). A
// forwarder that fell behind and lost events cannot say which runs they
// concerned, so it asks for one re-read of the activity list and goes on.
#pragma once

#include <functional>

#include "agents/extraction/pipeline.h"
#include "api/events.h"
#include "platform/rt/broadcast.h"
#include "platform/rt/cancellation.h"
#include "platform/rt/task.h"

namespace veltrani::api {

// Forwards until the pipeline's channel closes or `stop` fires.
rt::Task<void> forward_extraction_events(rt::BroadcastReceiver<agents::extraction::PipelineEvent> events,
                                         std::function<void(AppEvent)> emit, rt::CancellationToken stop);

}  // namespace veltrani::api
