// Draining an engine's event stream in tests.
#pragma once

#include <vector>

#include "engine/stream.h"
#include "platform/rt/runtime.h"

namespace veltrani::fakes {

// Every event until the stream ends, taken on `runtime`.
inline std::vector<engine::EngineEvent> collect_events(const rt::Runtime& runtime, engine::EngineEventStream stream) {
  return runtime.block_on([](engine::EngineEventStream rx) -> rt::Task<std::vector<engine::EngineEvent>> {
    std::vector<engine::EngineEvent> events;
    for (;;) {
      auto event = co_await rx.next();
      if (!event) break;
      events.push_back(std::move(*event));
    }
    co_return events;
  }(std::move(stream)));
}

// Every event until the stream ends; `cancel` fires as soon as the first
// text delta arrives, so a test cancels exactly while a stream is open.
inline std::vector<engine::EngineEvent> collect_cancelling_at_text(const rt::Runtime& runtime,
                                                                   engine::EngineEventStream stream,
                                                                   rt::CancellationToken cancel) {
  return runtime.block_on(
      [](engine::EngineEventStream rx, rt::CancellationToken token) -> rt::Task<std::vector<engine::EngineEvent>> {
        std::vector<engine::EngineEvent> events;
        for (;;) {
          auto event = co_await rx.next();
          if (!event) break;
          if (std::holds_alternative<engine::event::TextDelta>(*event)) token.cancel();
          events.push_back(std::move(*event));
        }
        co_return events;
      }(std::move(stream), std::move(cancel)));
}

}  // namespace veltrani::fakes
