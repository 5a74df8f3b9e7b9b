/*
 * Schedules and runs title rounds, and keeps the registry that holds each session to one at a
 * time. maybe_schedule does the quick checks, marks the session in the registry and hands copies
 * of the texts to run as a spawned task. run then goes through admit, the model calls and
 * write_title, with the store work sent through spawn_blocking. The mark must be given back where
 * another round may follow: by admit on a refusal, by round_failed on a first failure, by
 * write_title on a store error. A titled session keeps its mark.
 */
#include "api/turns/titling.h"

#include <optional>
#include <utility>

#include "agents/slots.h"
#include "api/state.h"
#include "api/turns/wake.h"
#include "logging/log.h"
#include "platform/rt/blocking.h"
#include "platform/rt/runtime.h"
#include "platform/rt/sleep.h"
#include "store/session/store.h"

namespace veltrani::api {

namespace {

constexpr std::string_view kLog = "veltrani_api::titling";

// Consent and the cheap model, or none once the session was released.
agents::slots::EngineHandle admit(const std::shared_ptr<AppState>& state, const std::string& session) {
  ApiConsentGate gate;
  gate.arm(state);
  if (!gate.background_allowed(session)) {
    // Released before the line is logged: whoever reads it may start again.
    state->titles->release(session);
    logging::info(kLog, "title generation skipped: background use is off", {{"chat", session}});
    return nullptr;
  }
  auto engine = agents::slots::admit_role(*state->engines, state->resolved_settings(), agents::slots::Role::Titler);
  // Neither refusal goes through round_failed, so it does not count as a failed round: once a
  // model is set up, the next maybe_schedule may start one.
  if (!engine) {
    state->titles->release(session);
    logging::info(kLog, engine.error().human(), {{"chat", session}, {"code", engine.error().code()}});
    return nullptr;
  }
  return std::move(*engine);
}

// Whether the session still exists with its prompt-derived title.
bool still_untitled(const AppState& state, const std::string& session) {
  // A load error counts like a missing record: the round stops calling the model for a session it
  // may be unable to write.
  auto outcome = state.chats->load(session);
  if (!outcome) return false;
  const auto* record = outcome->view();
  return record != nullptr && record->title_source == store::TitleSource::Prompt;
}

// Gives one step of the title usage. run calls it for unusable answers too, since their tokens
// were spent as well.
store::CallUsage usage_of(const engine::message::AssistantMessage& reply) {
  store::CallUsage u;
  u.input_tokens = reply.usage.input_tokens;
  u.output_tokens = reply.usage.output_tokens;
  u.cache_read_tokens = reply.usage.cache_read_tokens;
  u.cache_write_tokens = reply.usage.cache_write_tokens;
  return u;
}

// The locked write of the usage and, when it still may, the title. True
// when the title was written.
bool write_title(const std::shared_ptr<AppState>& state, const std::string& session, const std::string& model,
                 const std::vector<store::CallUsage>& steps, const std::optional<std::string>& title) {
  // Works on the record that update hands over, not on what run saw earlier, so a rename saved
  // while the model was answering is noticed here.
  auto change = [&](store::SessionRecord& record) -> std::expected<bool, store::StoreError> {
    // Set ahead of both early returns, and returning false does not hold back the save: after a
    // rename the file has the learner's title and this usage. The assignment replaces the steps of
    // an earlier round.
    store::StageUsage usage;
    usage.model = model;
    usage.steps = steps;
    record.title_usage = std::move(usage);
    if (!title) {
      logging::warn(kLog, "title model answer unusable on every try; title kept", {{"chat", session}});
      return false;
    }
    if (record.title_source != store::TitleSource::Prompt) {
      logging::info(kLog, "generated title dropped: the learner renamed", {{"chat", session}});
      return false;
    }
    record.title = *title;
    // The new source makes later maybe_schedule calls return early, even after a restart has
    // emptied the registry.
    record.title_source = store::TitleSource::Generated;
    return true;
  };
  auto written = state->chats->update(session, change);
  if (!written) {
    // A passing I/O error must not end titling for the session.
    state->titles->release(session);
    logging::info(kLog, "title save failed; title kept", {{"chat", session}, {"error", written.error().message()}});
    return false;
  }
  return written->value_or(false);
}

}  // namespace

bool TitleRegistry::try_start(std::string_view session) {
  std::lock_guard lock(in_flight_mu_);
  // Check and mark happen under one lock, so of two callers arriving together only one gets true.
  return in_flight_.emplace(session).second;
}

void TitleRegistry::release(std::string_view session) {
  std::lock_guard lock(in_flight_mu_);
  if (auto it = in_flight_.find(session); it != in_flight_.end()) in_flight_.erase(it);
}

void TitleRegistry::round_failed(std::string_view session) {
  std::uint32_t count = 0;
  {
    // This lock ends with the block, before release takes in_flight_mu_, so the two mutexes are
    // never held together.
    std::lock_guard lock(failures_mu_);
    auto it = failures_.find(session);
    if (it == failures_.end()) it = failures_.emplace(std::string(session), 0).first;
    count = ++it->second;
  }
  // At count 1 the mark goes and another round may start; at count 2 it stays, and try_start
  // returns false while it does. Nothing resets the count.
  if (count == 1) release(session);
}

bool TitleRegistry::in_flight(std::string_view session) const {
  std::lock_guard lock(in_flight_mu_);
  return in_flight_.contains(session);
}

namespace titling {

void maybe_schedule(const std::shared_ptr<AppState>& state, std::string_view session) {
  if (!state || !state->titles || !state->titles->enabled()) return;
  auto outcome = state->chats->load(session);
  if (!outcome) return;
  const auto* record = outcome->view();
  if (record == nullptr || record->title_source != store::TitleSource::Prompt) return;
  auto context = agents::titles::title_context(*record);
  if (!context) return;
  // Taken after every other check: a return between marking and spawning would leave the session
  // marked with no round to release it.
  if (!state->titles->try_start(session)) return;
  // run takes its strings by value because the task outlives this call and the caller's view of
  // the id.
  rt::spawn(state->executor, run(state, std::string(session), std::move(context->opening), std::move(context->reply)));
}

rt::Task<void> run(std::shared_ptr<AppState> state, std::string session, std::string opening, std::string reply) {
  auto admit_job = [state, session] { return admit(state, session); };
  auto engine = co_await rt::spawn_blocking(std::move(admit_job));
  // admit has already released the session and logged the reason.
  if (!engine) co_return;
  const auto identity = engine->identity();
  const std::string model = identity.provider + ":" + identity.model;

  const auto delays = state->titles->retry_delays();
  std::vector<store::CallUsage> steps;
  std::optional<std::string> title;
  // Delays of {1ms, 1ms} give three attempts: the first at once, the second after delays[0], the
  // third after delays[1]. An empty list gives one attempt.
  for (std::size_t attempt = 1; attempt <= delays.size() + 1; ++attempt) {
    if (attempt >= 2) {
      const bool waited = co_await rt::sleep_for(delays[attempt - 2], state->cancel);
      if (!waited) break;
      auto check = [state, session] { return still_untitled(*state, session); };
      const bool untitled = co_await rt::spawn_blocking(std::move(check));
      // Leaving here without a title still counts as a failed round below, and usage gathered so
      // far is still written.
      if (!untitled) break;
    }
    auto call = agents::titles::generate_title(engine, agents::titles::TitleContext{opening, reply}, session);
    auto answer = co_await std::move(call);
    if (!answer) {
      logging::warn(kLog, "title generation call failed",
                    {{"chat", session}, {"attempt", attempt}, {"error", answer.error().message}});
      // A failed call adds no step: one failure, one unusable answer and one title make two steps
      // for three calls.
      continue;
    }
    steps.push_back(usage_of(answer->reply));
    if (answer->title) {
      title = std::move(answer->title);
      break;
    }
    logging::info(kLog, "title model answer unusable", {{"chat", session}, {"attempt", attempt}});
  }

  // Counted before the write, so a session can already be released while its usage is still being
  // saved.
  if (!title) state->titles->round_failed(session);
  if (steps.empty()) {
    logging::warn(kLog, "title generation failed on every try; title kept", {{"chat", session}});
    co_return;
  }
  auto write_job = [state, session, model, steps = std::move(steps), title] {
    return write_title(state, session, model, steps, title);
  };
  const bool written = co_await rt::spawn_blocking(std::move(write_job));
  // A write of usage alone is not announced; only a new title is.
  if (written) {
    state->events.emit(AppEvent::chats_changed());
    state->events.emit(AppEvent::record_changed(session));
  }
}

}  // namespace titling
}  // namespace veltrani::api
