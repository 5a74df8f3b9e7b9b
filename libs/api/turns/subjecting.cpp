/*
 * Guesses a new session's subject in a spawned task and saves it, and can fetch the book list
 * ahead of need. maybe_schedule filters the saved record and claims the session with try_start;
 * run then goes through admission, the book list, one model call, the write and the events. The
 * claim lives in state->subjects: a refusal in admit releases it, while a failed call or save
 * keeps it, so the session is not tried again in this run.
 */
#include "api/turns/subjecting.h"

#include <optional>
#include <utility>
#include <vector>

#include "agents/slots.h"
#include "agents/subjects.h"
#include "api/state.h"
#include "api/turns/wake.h"
#include "logging/log.h"
#include "platform/rt/blocking.h"
#include "platform/rt/runtime.h"
#include "store/session/store.h"

namespace veltrani::api::subjecting {

namespace {

constexpr std::string_view kLog = "veltrani_api::subjects";

// Consent and the cheap model; none (the session released) when either
// refuses.
agents::slots::EngineHandle admit(const std::shared_ptr<AppState>& state, const std::string& session) {
  ApiConsentGate gate;
  gate.arm(state);
  if (!gate.background_allowed(session)) {
    logging::info(kLog, "subject inference skipped: background use is off", {{"chat", session}});
    state->subjects->release(session);
    return nullptr;
  }
  auto engine =
      agents::slots::admit_role(*state->engines, state->resolved_settings(), agents::slots::Role::SubjectInferrer);
  if (!engine) {
    logging::info(kLog, "subject inference skipped: " + engine.error().human(),
                  {{"chat", session}, {"code", engine.error().code()}});
    state->subjects->release(session);
    return nullptr;
  }
  return std::move(*engine);
}

store::CallUsage usage_of(const engine::message::AssistantMessage& reply) {
  store::CallUsage u;
  u.input_tokens = reply.usage.input_tokens;
  u.output_tokens = reply.usage.output_tokens;
  u.cache_read_tokens = reply.usage.cache_read_tokens;
  u.cache_write_tokens = reply.usage.cache_write_tokens;
  return u;
}

// The locked write; true when the inferred subject was written.
bool write_subject(AppState& state, const std::string& session, store::StageUsage usage, store::Subject subject) {
  auto change = [&](store::SessionRecord& record) -> std::expected<bool, store::StoreError> {
    // Set before the check below, because the call has been paid for whichever subject wins.
    // Returning false still saves the record with this usage; it only tells the caller that the
    // subject was not taken.
    record.subject_usage = std::move(usage);
    // Decided on the record as it is at the write, since the learner may have chosen a subject
    // while the model was answering.
    if (record.subject && record.subject->source == store::SubjectSource::User) {
      logging::info(kLog, "inferred subject dropped: the learner chose one", {{"chat", session}});
      return false;
    }
    record.subject = std::move(subject);
    return true;
  };
  auto written = state.chats->update(session, change);
  if (!written) {
    logging::info(kLog, "subject save failed; subject left unset",
                  {{"chat", session}, {"error", written.error().message()}});
    return false;
  }
  // An update that succeeds without a value counts as not written, so no events follow.
  return written->value_or(false);
}

// Takes the state by value: nobody awaits this task, so it must keep the state alive itself.
rt::Task<void> warm(std::shared_ptr<AppState> state) {
  auto fetch = state->subjects->books(tool_fetch(state->agent_hooks.openstax));
  auto fetched = co_await std::move(fetch);
  if (!fetched) {
    logging::info(kLog, "book list warm-up failed; prompts use derived titles", {{"error", fetched.error()}});
  }
}

}  // namespace

void maybe_schedule(const std::shared_ptr<AppState>& state, const store::SessionRecord& saved) {
  if (!state || !state->subjects || !state->subjects->enabled()) return;
  if (saved.subject) return;
  if (!agents::subjects::is_first_learner_message(saved)) return;
  auto message = agents::subjects::first_learner_message(saved);
  if (!message) return;
  // Comes last because it takes the claim; a record refused by an earlier check must not use it
  // up.
  if (!state->subjects->try_start(saved.id)) return;
  // The id is copied into the task, which may outlive the saved record.
  rt::spawn(state->executor, run(state, saved.id, std::move(*message)));
}

rt::Task<void> run(std::shared_ptr<AppState> state, std::string session, std::string message) {
  auto admit_job = [state, session] { return admit(state, session); };
  auto engine = co_await rt::spawn_blocking(std::move(admit_job));
  if (!engine) co_return;
  const auto identity = engine->identity();

  std::vector<agents::subjects::Book> books;
  auto fetch = state->subjects->books(tool_fetch(state->agent_hooks.openstax));
  auto listed = co_await std::move(fetch);
  if (listed) {
    for (auto& entry : *listed) books.push_back({std::move(entry.id), std::move(entry.title)});
  } else {
    // Not fatal: books stays empty and the model is still asked.
    logging::info(kLog, "subject inference runs without the book list", {{"chat", session}, {"error", listed.error()}});
  }

  auto call = agents::subjects::infer_subject(engine, message, std::move(books), session);
  auto answer = co_await std::move(call);
  if (!answer) {
    logging::info(kLog, "subject inference failed; subject left unset",
                  {{"chat", session}, {"error", answer.error().message}});
    co_return;
  }

  store::StageUsage usage;
  // Joined as provider and model, for example "scripted:scripted-model".
  usage.model = identity.provider + ":" + identity.model;
  usage.steps.push_back(usage_of(answer->reply));
  store::Subject subject;
  subject.discipline = std::move(answer->outcome.discipline);
  subject.book = std::move(answer->outcome.book);
  subject.kind = answer->outcome.general ? store::SubjectKind::General : store::SubjectKind::Course;
  subject.source = store::SubjectSource::Inferred;
  // The lambda is not mutable, so its captures are const and write_subject receives copies of
  // them.
  auto write_job = [state, session, usage = std::move(usage), subject = std::move(subject)] {
    return write_subject(*state, session, usage, subject);
  };
  const bool written = co_await rt::spawn_blocking(std::move(write_job));
  // Announced only after the save, so that a listener who reloads finds the new subject.
  if (written) {
    state->events.emit(AppEvent::chats_changed());
    state->events.emit(AppEvent::record_changed(session));
  }
}

void warm_books_if_needed(const std::shared_ptr<AppState>& state, const store::SessionRecord& record) {
  if (!state || !state->subjects) return;
  // Any cached list is enough; only an empty cache leads to a fetch.
  if (state->subjects->cache->has_list()) return;
  if (!record.subject || !record.subject->book) return;
  rt::spawn(state->executor, warm(state));
}

}  // namespace veltrani::api::subjecting
