// run_turn: one tutoring turn, from the session record the caller prepared
// to the saved record.
//
// The loop projects the record for the model, streams the engine's reply,
// repairs and stores it, and runs the reply's tool calls one after another,
// step after step, until an end rule fires:
//   - Question: a learner-facing tool posed something (after the rest of
//     that reply's calls ran);
//   - Completed: the reply asked for no tool call (or stopped for a reason
//     other than tool use), or a step that asked to stop (the probe's
//     conclusion; the plan's presentation in a planning turn) showed the
//     learner something;
//   - Failed: the engine failed, its stream ended without a terminal
//     event, the turn was cancelled before a new step, or the final save
//     failed.
// Steering queued for the turn is taken in at its start and between steps.
// At the end it stores a plan tree changed during the turn, appends the
// plan block, records the turn's usage, and saves the record once through
// the sink. It never fails: every failure becomes a Failed end.
//
// Everything runs on the caller's task; the agent, deps, record and sink are
// borrowed until the returned task completes, and the task must be awaited
// to its end (never abandoned): cancel the deps' token to stop a turn, and
// it ends, saved, soon after.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agents/turn/agent.h"
#include "agents/turn/deps.h"
#include "agents/turn/event.h"
#include "engine/message.h"
#include "platform/rt/task.h"
#include "store/session/record.h"
#include "store/session/usage.h"

namespace veltrani::agents::turn {

inline constexpr std::string_view kStreamVanished = "the engine stream ended without a terminal event";
inline constexpr std::string_view kAborted = "request was aborted";

struct TurnEnd {
  TurnEndKind kind = TurnEndKind::Completed;
  // Failed only.
  std::string message;
  engine::FailureKind failure = engine::FailureKind::Other;

  static TurnEnd completed() { return {}; }
  static TurnEnd question() { return {TurnEndKind::Question, {}, engine::FailureKind::Other}; }
  static TurnEnd failed(std::string message, engine::FailureKind kind) {
    return {TurnEndKind::Failed, std::move(message), kind};
  }
};

struct TurnOutcome {
  TurnEnd end;
  // The ids of the messages the turn appended, in order.
  std::vector<std::string> message_ids;
  // The steering markers the turn took from its queue, when the save
  // succeeded; else the same ids in steers_unsaved (they count as not taken).
  std::vector<std::string> steers_taken;
  std::vector<std::string> steers_unsaved;
  // The "plan_init" call that last succeeded in the turn.
  std::optional<std::string> plan_call_id;
  // Present when the turn stored a reply.
  std::optional<store::TurnUsage> usage;
  bool probe_concluded_in_turn = false;
};

rt::Task<TurnOutcome> run_turn(const BuiltAgent& agent, const TurnDeps& deps, store::SessionRecord& record,
                               RecordSink& sink);

}  // namespace veltrani::agents::turn
