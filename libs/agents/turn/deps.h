// What a turn is given besides its agent and record: the services it calls
// (TurnDeps) and where it saves the record at its end (RecordSink).
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "agents/turn/event.h"
#include "core/clock.h"
#include "core/random.h"
#include "engine/engine.h"
#include "engine/model.h"
#include "platform/rt/cancellation.h"
#include "platform/rt/channel.h"
#include "platform/rt/task.h"
#include "store/session/record.h"

namespace veltrani::agents {
class JobDispatcher;
}

namespace veltrani::agents::turn {

class SteerQueue;

// Where a turn's ids and timestamps come from: the system's clock and
// randomness unless a test fixes them.
struct Sources {
  const core::Clock* clock = nullptr;
  core::RandomSource* random = nullptr;

  const core::Clock& clock_or_system() const { return clock ? *clock : core::system_clock(); }
  core::RandomSource& random_or_system() const { return random ? *random : core::system_random(); }
};

struct TurnDeps {
  std::shared_ptr<const engine::Engine> engine;
  // Absent: job tools answer that dispatch is not wired.
  std::shared_ptr<JobDispatcher> dispatcher;
  std::shared_ptr<SteerQueue> steer;
  // Absent: events go nowhere; the turn runs the same.
  std::optional<rt::UnboundedChannel<TurnEvent>> events;
  rt::CancellationToken cancel;
  // Used for every request of the turn.
  std::optional<engine::ThinkingLevel> thinking;
  Sources sources;
};

// Where the record goes at the turn's end; the core implements it over the
// session store. Called exactly once per turn, after every change to the
// record. The turn is done with the record then: the sink may take it
// (move from it), so that a long session is not copied to be saved. The
// error's text becomes part of the turn's failure message.
class RecordSink {
 public:
  virtual ~RecordSink() = default;
  virtual rt::Task<std::expected<void, std::string>> save(store::SessionRecord& record) = 0;
};

}  // namespace veltrani::agents::turn
