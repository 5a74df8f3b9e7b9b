/*
 * Runs one admitted turn and settles it. execute_turn prepares the record and agent, then awaits
 * the turn loop while two companion tasks feed the TurnHandle: one applies the loop's events, the
 * other publishes streamed text. The loop saves through TurnSink, whose failure flag decides
 * afterwards which notices, follow-ups and reports are made. Settling keeps a fixed order:
 * companions joined, error frames, follow-ups, release of the slot, then the wake report.
 * execute_turn_supervised wraps all this and ends the stream itself when an exception cuts the
 * turn short.
 */
#include "api/turns/execute.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <utility>

#include "agents/agents.h"
#include "agents/steer.h"
#include "api/state.h"
#include "api/turns/compaction.h"
#include "api/turns/follow_ups.h"
#include "api/turns/uniquify.h"
#include "api/turns/wake.h"
#include "core/timefmt.h"
#include "logging/log.h"
#include "platform/rt/blocking.h"
#include "platform/rt/runtime.h"
#include "platform/rt/sleep.h"

namespace veltrani::api {

namespace {

constexpr std::string_view kTarget = "veltrani_api::turns";
constexpr std::string_view kTiming = "veltrani::timing";
constexpr auto kFlushEvery = std::chrono::milliseconds(100);

using agents::turn::TurnEvent;
using agents::turn::TurnOutcome;

// Saves the turn's record with the held-back replies back in place.
class TurnSink final : public agents::turn::RecordSink {
 public:
  // `held` are the failed replies taken out for a retry and `cut` is the index they were taken
  // from; for any other turn `held` is empty and the record is saved as it comes.
  TurnSink(std::shared_ptr<store::ChatStore> chats, std::vector<store::StoredMessage> held, std::size_t cut)
      : chats_(std::move(chats)), held_(std::move(held)), cut_(cut) {}

  // Takes the turn's record: it becomes the store's kept record, read by
  // the follow-ups without a parse.
  rt::Task<std::expected<void, std::string>> save(store::SessionRecord& record) override {
    // Leaves the caller's record moved from, so execute_turn must read nothing from it once the
    // turn loop has saved.
    store::SessionRecord taken = std::move(record);
    if (!held_.empty()) {
      // Messages the turn added lie behind the cut, so the held replies go back before them: with
      // a cut of 1 and five messages, two held replies land at 1 and 2 and the old 1 to 4 become 3
      // to 6. The clamp keeps the insertion inside a record that ended up shorter than the cut.
      auto at = taken.messages.begin() + static_cast<std::ptrdiff_t>(std::min(cut_, taken.messages.size()));
      taken.messages.insert(at, std::make_move_iterator(held_.begin()), std::make_move_iterator(held_.end()));
      held_.clear();
    }
    auto chats = chats_;
    auto write = [chats, taken = std::move(taken)]() mutable { return chats->save_carrying(std::move(taken)); };
    auto saved = co_await rt::spawn_blocking(std::move(write));
    if (saved) co_return std::expected<void, std::string>{};
    // Once set, the flag stays set: a later save that succeeds does not clear it, and the turn
    // settles as unsaved.
    failed_.store(true, std::memory_order_release);
    co_return std::unexpected(saved.error().message());
  }

  bool failed() const { return failed_.load(std::memory_order_acquire); }

 private:
  std::shared_ptr<store::ChatStore> chats_;
  std::vector<store::StoredMessage> held_;
  std::size_t cut_;
  std::atomic<bool> failed_{false};
};

TurnEndKind end_kind(agents::turn::TurnEndKind kind) {
  switch (kind) {
    case agents::turn::TurnEndKind::Completed: return TurnEndKind::Completed;
    case agents::turn::TurnEndKind::Question: return TurnEndKind::Question;
    case agents::turn::TurnEndKind::Failed: return TurnEndKind::Failed;
  }
  // Reached only by a value outside the enumerators, which then counts as a failure.
  return TurnEndKind::Failed;
}

void apply_event(TurnHandle& handle, const TurnEvent& event) {
  namespace ev = agents::turn::event;
  if (std::holds_alternative<ev::Start>(event)) {
    handle.start();
  } else if (const auto* text = std::get_if<ev::TextDelta>(&event)) {
    handle.text_delta(text->text);
  } else if (const auto* thinking = std::get_if<ev::ThinkingDelta>(&event)) {
    handle.thinking_delta(thinking->text);
  } else if (const auto* window = std::get_if<ev::ContextWindow>(&event)) {
    handle.context_window(window->tokens);
  } else if (const auto* appended = std::get_if<ev::MessageAppended>(&event)) {
    handle.finished_message(appended->message);
  } else if (const auto* end = std::get_if<ev::End>(&event)) {
    handle.end(end_kind(end->kind), end->failure);
  }
}

// Handles one event at a time, so frames keep the loop's order. It ends when the channel is closed
// and drained, which lets a close followed by a join prove that every event was applied.
rt::Task<void> forward_events(rt::UnboundedChannel<TurnEvent> events, std::shared_ptr<TurnHandle> handle) {
  for (;;) {
    auto event = co_await events.recv();
    if (!event) break;
    apply_event(*handle, *event);
  }
}

rt::Task<void> flush_partials(std::shared_ptr<TurnHandle> handle, rt::CancellationToken stop) {
  for (;;) {
    bool elapsed = co_await rt::sleep_for(kFlushEvery, stop);
    // False means the stop token fired before the time was up. No last flush is needed here: text
    // still unpublished goes out ahead of the next settled frame.
    if (!elapsed) break;
    handle->flush_partial();
  }
}

// Ends the companions on every way out of the turn task, its crash too:
// the event channel is closed (the forwarder drains it and ends) and the
// flusher's token fires.
struct Companions {
  rt::UnboundedChannel<TurnEvent> events;
  rt::CancellationToken flusher_stop;
  rt::JoinHandle forwarder;
  rt::JoinHandle flusher;

  // On the normal way out execute_turn has already done both steps, so this repeats them; after an
  // exception it is the only thing that ends the two tasks.
  ~Companions() {
    events.close();
    flusher_stop.cancel();
  }
};

// Starts from a fresh load, since the turn's own record was given away on saving. It ends quietly
// when the load fails or yields no record, when compaction is not allowed for it, or when no model
// is admitted.
rt::Task<void> compact_in_background(std::shared_ptr<AppState> state, std::string session) {
  auto load = [state, session] { return state->chats->load(session); };
  auto loaded = co_await rt::spawn_blocking(std::move(load));
  if (!loaded || loaded->view() == nullptr) co_return;
  const store::SessionRecord& record = *loaded->view();
  if (!background_compaction_allowed(*state, record)) co_return;
  auto admitted = admit_strong(*state, record.settings, EnginePurpose::Background);
  if (!admitted) co_return;
  auto prepared = std::make_shared<const PreparedConversation>(std::move(*admitted));
  co_await compaction_gate(state, session, std::move(prepared));
}

rt::Task<void> apply_parked(std::shared_ptr<AppState> state, std::string session) {
  // Taken only after release has unregistered the turn; an empty result saves the trip to the
  // blocking pool.
  auto parked = state->turns.take_parked(session);
  if (parked.empty()) co_return;
  auto apply = [state, session, parked = std::move(parked)]() mutable {
    apply_parked_dismissals(*state, session, std::move(parked));
  };
  co_await rt::spawn_blocking(std::move(apply));
}

// The end every turn shares, crashed or not: the slot goes first, so that
// nothing parked after the take is stranded and an input sent on "done" is
// admitted; then the parked dismissals (not after a crash), "turn-settled"
// and "done".
rt::Task<void> release(std::shared_ptr<AppState> state, std::shared_ptr<TurnHandle> handle, bool parked) {
  const std::string& session = handle->session_id();
  state->turns.unregister(session, *handle);
  if (parked) co_await apply_parked(state, session);
  state->events.emit(AppEvent::turn_settled(session));
  handle->push_settled("done", core::Json::object());
  // Set last, because execute_turn_supervised reads it after a crash to tell whether "done" still
  // has to be sent.
  handle->mark_finished();
}

}  // namespace

// For user, failed, failed, user with `appended` 1, `end` starts at 3 and stays there because
// entry 2 is a reply; `first` walks from 3 to 1 and stops at the user entry, giving {1, 3}.
std::pair<std::size_t, std::size_t> failed_run(const store::SessionRecord& record, std::size_t appended) {
  // The clamp keeps the unsigned subtraction from wrapping when `appended` exceeds the transcript;
  // `end` is then 0 and the run empty.
  std::size_t end = record.messages.size() - std::min(appended, record.messages.size());
  // Past the trailing entries that are not replies, as the retry check reads.
  while (end > 0 && record.messages[end - 1].assistant() == nullptr) --end;
  std::size_t first = end;
  while (first > 0) {
    const auto* reply = record.messages[first - 1].assistant();
    if (reply == nullptr || !reply->generation_failed()) break;
    --first;
  }
  return {first, end};
}

// The record is used in place inside `start`, which the supervisor shares, so what the turn sets
// there can still be read after a crash.
rt::Task<TurnOutcome> execute_turn(std::shared_ptr<AppState> state, std::shared_ptr<TurnStart> start) {
  auto handle = start->handle;
  const std::string session = handle->session_id();
  store::SessionRecord& record = start->record;

  state->events.emit(AppEvent::turn_started(session));
  state->turns.clear_notice(session);

  std::vector<store::StoredMessage> held;
  std::size_t cut = record.messages.size();
  if (start->retry) {
    auto [first, last] = failed_run(record, start->appended);
    auto from = record.messages.begin() + static_cast<std::ptrdiff_t>(first);
    auto to = record.messages.begin() + static_cast<std::ptrdiff_t>(last);
    // Moves the replies out first and then erases the emptied entries. With {1, 3} of four
    // messages the model sees entries 0 and 3, and the cut is 1.
    held.assign(std::make_move_iterator(from), std::make_move_iterator(to));
    record.messages.erase(from, to);
    cut = first;
  }

  auto engine = UniquifyEngine::wrap(start->prepared.engine, record, state->executor);
  auto read_settings = [state] { return state->resolved_settings(); };
  auto settings = co_await rt::spawn_blocking(std::move(read_settings));
  auto identity = engine->identity();
  bool images = engine->capabilities().supports_images();
  state->follow_ups->warm_books(record);
  auto agent = agents::build_agent({record, settings, state->agent_hooks, identity, images});
  auto steer = state->wake->register_live_run(session);
  // Recorded at once, so that a crash from here on settles this run; until then the supervisor
  // finds it null and only schedules a pump.
  start->live_run = steer;

  // The tasks are given the channel, handle and token but not the Companions object, so this
  // coroutine is its sole owner and an unwinding exception runs its destructor.
  auto companions = std::make_shared<Companions>();
  companions->forwarder = rt::spawn_joinable(state->executor, forward_events(companions->events, handle));
  companions->flusher = rt::spawn_joinable(state->executor, flush_partials(handle, companions->flusher_stop));

  TurnSink sink(state->chats, std::move(held), cut);
  TurnOutcome outcome;
  {
    agents::turn::TurnDeps deps;
    deps.engine = engine;
    deps.dispatcher = state->subagents;
    deps.steer = steer;
    deps.events = companions->events;
    deps.cancel = handle->cancel();
    deps.thinking = start->prepared.thinking;
    outcome = co_await agents::turn::run_turn(agent, deps, record, sink);
  }

  const auto settling = std::chrono::steady_clock::now();
  // Closing and joining the forwarder first puts every frame of the loop, "turn-finished"
  // included, ahead of the "error", "reconnect-required" and "done" frames pushed below.
  companions->events.close();
  co_await companions->forwarder.join();
  companions->flusher_stop.cancel();
  co_await companions->flusher.join();

  const bool save_failed = sink.failed();
  const bool failed = outcome.end.kind == agents::turn::TurnEndKind::Failed;
  if (save_failed) {
    // A failed turn's own message, when it has one, tells more than the general notice that the
    // reply was not saved.
    std::string notice = failed && !outcome.end.message.empty() ? outcome.end.message : std::string(kUnsavedNotice);
    state->turns.set_notice(session, notice);
    handle->push_error(notice);
  }
  if (failed && outcome.end.failure == engine::FailureKind::Auth) {
    // Awaited before the release, since "done" must stay the last frame and the reconnect frame
    // has to come before it.
    auto reconnect = co_await state->follow_ups->after_auth_failure(start->prepared.provider);
    if (reconnect) handle->push_reconnect_required(*reconnect);
  }
  auto settle_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - settling);
  logging::debug(kTiming, "turn.settled",
                 {{"chat", session}, {"settle_ms", settle_ms.count()},
                  {"probe_concluded_now", outcome.probe_concluded_in_turn}});
  if (outcome.probe_concluded_in_turn) {
    state->wake->enqueue(session, agents::steer::probe_handoff_marker(session, core::timefmt::now_iso()));
  }
  // These calls get only the session name and rely on the stored record, so a turn that was not
  // saved starts none of them.
  if (!save_failed) {
    state->follow_ups->extract(session);
    state->follow_ups->schedule_title(session);
    state->follow_ups->review_writeback(session);
  }
  co_await release(state, handle, true);
  // After a failed save no steers are reported as taken, as the record that held them was not
  // stored. Otherwise the list is copied, because `outcome` is still returned.
  SettleReport report{save_failed ? std::vector<std::string>{} : outcome.steers_taken, save_failed, steer};
  state->wake->settle(session, std::move(report));
  if (!save_failed) rt::spawn(state->executor, compact_in_background(state, session));
  co_return outcome;
}

// The handlers only note the error text, because C++ does not allow co_await inside a catch block;
// the clean-up that awaits follows after them.
rt::Task<std::optional<TurnOutcome>> execute_turn_supervised(std::shared_ptr<AppState> state,
                                                             std::shared_ptr<TurnStart> start) {
  auto handle = start->handle;
  std::string error;
  try {
    auto outcome = co_await execute_turn(state, start);
    co_return outcome;
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = "unknown error";
  }
  const std::string& session = handle->session_id();
  logging::error(kTarget, "turn task crashed", {{"chat", session}, {"error", error}});
  if (handle->finished()) co_return std::nullopt;  // it had settled: nothing is left to end
  state->turns.set_notice(session, std::string(kCrashNotice));
  handle->push_error(kCrashNotice);
  co_await release(state, handle, false);
  if (start->live_run) {
    // No steers are listed and the run is reported as unsaved, the same form a failed save takes.
    SettleReport report{{}, true, start->live_run};
    state->wake->settle(session, std::move(report));
  } else {
    // It crashed before it registered: it holds no marker, yet what waited
    // while it held the slot needs a pass.
    state->wake->schedule_pump(session);
  }
  co_return std::nullopt;
}

}  // namespace veltrani::api
