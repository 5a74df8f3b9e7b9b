/*
 * Awaits pipeline events in a loop and passes matching application events to a callback.
 */
#include "api/extraction_events.h"

#include <utility>

namespace veltrani::api {

rt::Task<void> forward_extraction_events(rt::BroadcastReceiver<agents::extraction::PipelineEvent> events,
                                         std::function<void(AppEvent)> emit, rt::CancellationToken stop) {
  for (;;) {
    auto event = co_await events.recv(stop);
    if (!event) {
      // After a lag the channel can still be read, so the loop goes on; another error, such as a
      // closed channel, ends the task.
      if (event.error().kind != rt::RecvError::Lagged) co_return;
      emit(AppEvent::activity_changed());
      continue;
    }
    emit(AppEvent::activity_changed());
    if (const auto* finished = std::get_if<agents::extraction::RunFinished>(&*event)) {
      emit(AppEvent::record_changed(finished->source));
    }
  }
}

}  // namespace veltrani::api
