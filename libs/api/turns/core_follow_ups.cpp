/*
 * Passes each follow-up call of a turn on to the subsystem that does the work. Every call first
 * locks the weak state pointer. Extraction, title and write-back give up when the state is gone,
 * and otherwise spawn a coroutine on its executor, so the caller goes on at once. The title and
 * write-back coroutines then move their work to the blocking pool.
 */
#include "api/turns/core_follow_ups.h"

#include "agents/extraction/chat_runs.h"
#include "api/review/writeback.h"
#include "api/state.h"
#include "api/turns/attachment_imports.h"
#include "api/turns/subjecting.h"
#include "api/turns/titling.h"
#include "logging/log.h"
#include "platform/rt/blocking.h"
#include "platform/rt/runtime.h"

namespace veltrani::api {

namespace {

// The job owns a reference to the state and its own session name, so both last until the blocking
// call returns, whoever else lets go of them.
rt::Task<void> write_back(std::shared_ptr<AppState> state, std::string session) {
  auto job = [state, session = std::move(session)] { review::writeback(*state, session); };
  co_await rt::spawn_blocking(std::move(job));
}

// A refusal is expected (no models set up yet) and so only informs; any
// other failure is an error.
rt::Task<void> extract_chat(std::shared_ptr<agents::extraction::ExtractionPipeline> pipeline, std::string session) {
  auto result = co_await agents::extraction::maybe_run_chat_extraction(pipeline, session);
  if (result) co_return;
  const auto& error = result.error();
  if (const auto* refused = std::get_if<agents::extraction::ExtractError::Refused>(&error.kind)) {
    logging::info("veltrani_api::turns", "extraction skipped honestly: " + refused->refusal.human(),
                  {{"chat", session}, {"code", refused->refusal.code()}});
    co_return;
  }
  logging::error("veltrani_api::turns", "extraction failed", {{"chat", session}, {"error", error.message()}});
}

rt::Task<void> title(std::shared_ptr<AppState> state, std::string session) {
  auto job = [state, session = std::move(session)] { titling::maybe_schedule(state, session); };
  co_await rt::spawn_blocking(std::move(job));
}

}  // namespace

void CoreFollowUps::warm_books(const store::SessionRecord& record) {
  subjecting::warm_books_if_needed(state_.lock(), record);
}

core::Json CoreFollowUps::queue_imports(const store::SessionRecord& saved,
                                        std::span<const chat::AttachmentPick> picks) {
  auto state = state_.lock();
  // Without a state nothing can be queued, and the caller still gets an array to work with.
  if (!state) return core::Json::array();
  return attach_import::queue(state, saved, picks);
}

void CoreFollowUps::schedule_subject(const store::SessionRecord& saved) {
  subjecting::maybe_schedule(state_.lock(), saved);
}

void CoreFollowUps::extract(std::string_view session) {
  auto state = state_.lock();
  if (!state || !state->extraction) return;
  // The session is copied because the view may end before the task runs. This task is handed the
  // pipeline alone, where the title and write-back tasks hold the whole state.
  rt::spawn(state->executor, extract_chat(state->extraction, std::string(session)));
}

void CoreFollowUps::schedule_title(std::string_view session) {
  auto state = state_.lock();
  if (!state) return;
  rt::spawn(state->executor, title(state, std::string(session)));
}

void CoreFollowUps::review_writeback(std::string_view session) {
  auto state = state_.lock();
  if (!state) return;
  rt::spawn(state->executor, write_back(state, std::string(session)));
}

}  // namespace veltrani::api
