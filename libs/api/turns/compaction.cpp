/*
 * Shrinks a session's transcript when its estimated size passes what the model can take. The gate
 * takes the session's lock, loads the record and settings on the blocking pool and compares
 * estimate with limit. Above the limit it picks the start of the kept tail, has the turn's own
 * engine write a summary, and applies and saves the result on the pool. Reasons for not storing
 * travel back as text in std::expected and end in the log.
 */
#include "api/turns/compaction.h"

#include <algorithm>

#include "agents/turn/wire.h"
#include "api/state.h"
#include "core/ids.h"
#include "core/timefmt.h"
#include "logging/log.h"
#include "platform/rt/blocking.h"
#include "store/session/compaction.h"
#include "store/session/projection.h"

namespace veltrani::api {

namespace compaction {

const std::string_view kSystemPrompt =
    "You are compacting a long learning conversation so it fits the model's context. Write a dense, factual summary "
    "of everything important so far: what the learner wants, what they already know (with evidence), what has been "
    "taught, quiz results, open questions, plan state, and any unfinished business. Write only the summary text "
    "\u2014 no preamble, no headings about being a summary.";

std::uint64_t limit(std::uint64_t threshold, std::optional<std::uint64_t> context_window) {
  if (!context_window) return threshold;
  // The values are unsigned, so a window below the headroom would wrap to a huge budget; it
  // becomes 0 and is then raised to 1. A window of 48,000 leaves 32,000.
  std::uint64_t budget = std::max<std::uint64_t>(*context_window > kHeadroom ? *context_window - kHeadroom : 0, 1);
  return std::min(threshold, budget);
}

std::optional<std::string> kept_tail_start(const store::SessionRecord& record) {
  std::uint64_t total = 0;
  std::optional<std::string> kept;
  for (auto it = record.messages.rbegin(); it != record.messages.rend(); ++it) {
    // Each message is rounded down on its own, and one that cannot be dumped counts as 0. Three
    // messages of 50,040 bytes count 12,510 each: the newest stays below the mark, the second
    // brings 25,020 and ends the walk there.
    auto json = core::dump_compact(it->to_json());
    total += (json ? json->size() : 0) / 4;
    // Set before the mark is tested, so the message that crosses it belongs to the tail. If that
    // message has no id, the newer one already kept is the answer.
    if (auto id = it->id()) kept = std::string(*id);
    if (total > kTailTokens - 1 && kept) break;
  }
  return kept;
}

}  // namespace compaction

namespace {

constexpr std::string_view kTarget = "veltrani_api::turns";

// Names for the log's reason. The return after the switch covers a value outside the enumerators.
std::string_view outcome_name(store::CompactionOutcome::Kind kind) {
  switch (kind) {
    case store::CompactionOutcome::Applied: return "Applied";
    case store::CompactionOutcome::SkippedNoAdvance: return "SkippedNoAdvance";
    case store::CompactionOutcome::DiscardedEmptySummary: return "DiscardedEmptySummary";
    case store::CompactionOutcome::UnknownKeptId: return "UnknownKeptId";
  }
  return "Unknown";
}

// The summary's text, or why there is none to store.
rt::Task<std::expected<std::string, std::string>> summarize(const store::SessionRecord& record,
                                                            std::shared_ptr<const PreparedConversation> prepared) {
  engine::TurnRequest request;
  request.model = prepared->model;
  auto messages = agents::turn::wire::to_engine_messages(store::projection::project_for_model(record));
  // The request to summarize goes last, after the projected conversation, so the model answers it
  // rather than the learner's last message.
  messages.push_back(engine::Message::user_text(compaction::kUserText));
  request.messages = std::move(messages);
  request.system = std::string(compaction::kSystemPrompt);
  request.conversation_key = record.id;
  auto stream = prepared->engine->start_turn(std::move(request));
  std::string summary;
  // Reads until the stream ends, or leaves at the first failure. A stream that ends without Done
  // gives an empty summary, which is left to apply_compaction to judge.
  for (;;) {
    auto event = co_await stream.next();
    if (!event) break;
    if (const auto* done = std::get_if<engine::event::Done>(&*event)) {
      summary = done->message.text();
    } else if (const auto* failed = std::get_if<engine::event::Failed>(&*event)) {
      co_return std::unexpected("compaction summary failed: " + failed->error);
    }
  }
  co_return summary;
}

// Everything after the flag is set; the reason when nothing was stored.
rt::Task<std::expected<void, std::string>> compact(std::shared_ptr<AppState> state, store::SessionRecord record,
                                                   std::uint64_t estimate,
                                                   std::shared_ptr<const PreparedConversation> prepared) {
  // Looked for before the model is called, so a record without a single message id costs no call.
  auto kept = compaction::kept_tail_start(record);
  if (!kept) co_return std::unexpected(std::string("no keepable boundary message"));
  auto summary = co_await summarize(record, prepared);
  if (!summary) co_return std::unexpected(std::move(summary.error()));

  auto id = core::ids::mint_id("cmp");
  store::CompactionRequest request{id ? std::move(*id) : std::string("cmp"), std::move(*summary), std::move(*kept),
                                   estimate, prepared->provider + ":" + prepared->model, core::timefmt::now_iso()};
  // Mutable because it changes its own copy of the record and moves out of it. The copy is saved
  // only when the outcome is Applied; otherwise the change is dropped with the lambda.
  auto apply = [state, record = std::move(record), request = std::move(request)]() mutable
      -> std::expected<void, std::string> {
    auto outcome = store::compaction::apply_compaction(record, std::move(request));
    if (outcome.kind != store::CompactionOutcome::Applied) return std::unexpected(std::string(outcome_name(outcome.kind)));
    if (auto saved = state->chats->save_carrying(std::move(record)); !saved) return std::unexpected(saved.error().message());
    return {};
  };
  co_return co_await rt::spawn_blocking(std::move(apply));
}

}  // namespace

rt::Task<void> compaction_gate(std::shared_ptr<AppState> state, std::string session,
                               std::shared_ptr<const PreparedConversation> prepared) {
  auto lock = state->turns.compaction_lock(session);
  // Held until the coroutine ends. Declared after the lock it belongs to, so it is released before
  // that handle goes.
  auto guard = co_await lock->lock();

  auto read = [state, session] {
    auto outcome = state->chats->load(session);
    std::shared_ptr<const store::SessionRecord> record;
    if (outcome) record = std::move(*outcome).shared();
    return std::pair(std::move(record), state->resolved_settings());
  };
  auto [record, settings] = co_await rt::spawn_blocking(std::move(read));
  // A failed load and a session with nothing loaded both end here, with no event and no log entry.
  if (!record) co_return;

  std::uint64_t estimate = store::compaction::projected_context_estimate(*record, compaction::kOverheadReserve);
  std::uint64_t limit =
      compaction::limit(settings.compaction_threshold_tokens, prepared->engine->capabilities().context_window);
  // An estimate equal to the limit still fits.
  if (estimate <= limit) co_return;

  // The flag is set before the event and cleared before the closing one, so a listener that asks
  // on hearing either finds the matching state.
  state->turns.set_compacting(session, true);
  state->events.emit(AppEvent::compaction_changed(session, true));
  std::expected<void, std::string> done;
  try {
    // The loaded record is shared and const, so compact gets a copy it may change.
    done = co_await compact(state, store::SessionRecord(*record), estimate, prepared);
  } catch (...) {
    // The caller was dropped half-way: the flag must not stay set.
    state->turns.set_compacting(session, false);
    state->events.emit(AppEvent::compaction_changed(session, false));
    throw;
  }
  state->turns.set_compacting(session, false);
  state->events.emit(AppEvent::compaction_changed(session, false));
  if (done) {
    state->events.emit(AppEvent::record_changed(session));
  } else {
    logging::info(kTarget, "compaction skipped", {{"chat", session}, {"error", done.error()}});
  }
}

}  // namespace veltrani::api
