/*
 * Each turn takes the next script under the shared lock, runs the test's hook outside it, and then
 * posts a coroutine to the executor that feeds the script's events into a channel whose other end
 * the caller holds. As it sends, the coroutine builds up the message streamed so far, so that the
 * Done or Failed it adds at the end can carry it. The state sits behind a shared pointer, which
 * lets the const start_turn move the script position forward.
 */
#include "fakes/scripted_engine.h"

#include <boost/asio/post.hpp>

#include "platform/rt/runtime.h"

namespace veltrani::fakes {
namespace {

using engine::EngineEvent;
namespace event = engine::event;

// Deltas of one kind in a row grow the last part, and a change of kind opens a new one: text "Hel"
// then "lo" gives a single part "Hello", while text, thinking, text gives three. Other events
// leave the message as it is.
void absorb(const EngineEvent& e, engine::message::AssistantMessage& message) {
  if (const auto* t = std::get_if<event::TextDelta>(&e)) {
    if (message.content.empty() || !std::holds_alternative<engine::TextPart>(message.content.back())) {
      message.content.emplace_back(engine::TextPart{});
    }
    std::get<engine::TextPart>(message.content.back()).text += t->text;
  } else if (const auto* th = std::get_if<event::ThinkingDelta>(&e)) {
    if (message.content.empty() || !std::holds_alternative<engine::ThinkingPart>(message.content.back())) {
      message.content.emplace_back(engine::ThinkingPart{});
    }
    std::get<engine::ThinkingPart>(message.content.back()).text += th->text;
  }
}

rt::Task<void> play(std::optional<ScriptedTurn> turn, rt::CancellationToken cancel, engine::EventSender tx) {
  EngineEvent started = event::Started{};
  const bool listening = co_await tx.send(std::move(started));
  if (!listening) co_return;
  engine::message::AssistantMessage streamed;
  if (!turn) {
    EngineEvent failed = event::Failed{streamed, "no scripted turn left", engine::FailureKind::Other};
    co_await tx.send(std::move(failed));
    co_return;
  }
  for (auto& e : turn->events) {
    if (cancel.is_cancelled()) break;
    // The terminal check and absorb both have to read the event before the send moves it away.
    const bool terminal = engine::is_terminal(e);
    absorb(e, streamed);
    const bool sent = co_await tx.send(std::move(e));
    if (!sent || terminal) co_return;
  }
  if (turn->close_without_terminal && !cancel.is_cancelled()) co_return;
  if (turn->hang && !cancel.is_cancelled()) co_await cancel.cancelled();
  EngineEvent last;
  if (cancel.is_cancelled()) {
    last = event::Failed{std::move(streamed), "request was aborted", engine::FailureKind::Aborted};
  } else {
    streamed.stop_reason = engine::StopReason::Stop;
    last = event::Done{std::move(streamed)};
  }
  co_await tx.send(std::move(last));
}

}  // namespace

ScriptedEngine::ScriptedEngine(rt::Executor executor, engine::EngineIdentity identity)
    : executor_(std::move(executor)), identity_(std::move(identity)) {}

void ScriptedEngine::enqueue(ScriptedTurn turn) {
  std::lock_guard lock(state_->mutex);
  state_->turns.push_back(std::move(turn));
}

void ScriptedEngine::on_turn_start(std::function<void(std::size_t)> hook) {
  std::lock_guard lock(state_->mutex);
  state_->on_start = std::move(hook);
}

void ScriptedEngine::keep_requests(bool keep) {
  std::lock_guard lock(state_->mutex);
  state_->keep = keep;
}

std::vector<engine::TurnRequest> ScriptedEngine::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

engine::EngineEventStream ScriptedEngine::start_turn(engine::TurnRequest request) const {
  std::optional<ScriptedTurn> turn;
  std::function<void(std::size_t)> on_start;
  std::size_t number = 0;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->keep) state_->requests.push_back(request);
    number = state_->started++;
    // The position moves only when a script is left, so a turn that found none does not swallow a
    // script queued later.
    if (state_->next < state_->turns.size()) turn = state_->turns[state_->next++];
    on_start = state_->on_start;
  }
  // The lock is released by now, so the hook may call enqueue or requests without deadlocking on
  // the non-recursive mutex.
  if (on_start) on_start(number);
  auto [sender, stream] = engine::event::event_channel(256);
  auto task = play(std::move(turn), request.cancel, std::move(sender));
  boost::asio::post(executor_, [ex = executor_, task = std::move(task)]() mutable { rt::spawn(ex, std::move(task)); });
  return std::move(stream);
}

}  // namespace veltrani::fakes
