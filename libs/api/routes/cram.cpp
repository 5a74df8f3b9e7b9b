/*
 * Serves the five cram sheet routes as thin coroutines over the store, the generator and the
 * review code. Each handler copies what it needs out of the call, then hands store and file work
 * to a blocking thread so the event loop is not held up. Creation is the long path: parse the
 * body, prepare the facts, await the model, then save and announce the result. Errors travel as
 * unexpected values, and the first failing step ends the request with its own status.
 */
#include "api/routes/cram.h"

#include <memory>

#include "agents/cram.h"
#include "api/cram/create.h"
#include "api/cram/drill.h"
#include "api/events.h"
#include "api/review/live.h"
#include "api/review/request.h"
#include "api/state.h"
#include "logging/log.h"
#include "platform/rt/blocking.h"

namespace veltrani::api::routes::cram {

namespace build = api::cram;

namespace {

constexpr std::string_view kTarget = "veltrani_api::cram";

ApiError unknown_sheet() { return ApiError::coded(404, "not_found", "unknown cram sheet"); }

// Saves the generated sheet and answers with it.
rt::Task<Reply> keep(std::shared_ptr<AppState> state, std::shared_ptr<const store::CramSheet> sheet) {
  // The job shares ownership of the state and the sheet, so both outlive the request while the
  // blocking thread writes.
  auto save = [state, sheet] { return state->cram->save(*sheet); };
  auto saved = co_await rt::spawn_blocking(std::move(save));
  if (!saved) co_return std::unexpected(ApiError::from_store(saved.error()));
  // Announced only after the save succeeded, so a listener that reloads at once finds the sheet.
  state->events.emit(AppEvent::review_changed());
  co_return json_response(201, sheet->to_value());
}

}  // namespace

rt::Task<Reply> create(Call& call) {
  auto state = call.state;
  auto body = api::review::parse_body(call.raw_body());
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto exam_id = build::parse_exam_id(*body);
  if (!exam_id) co_return std::unexpected(std::move(exam_id.error()));
  auto minutes = build::parse_minutes(*body);
  if (!minutes) co_return std::unexpected(std::move(minutes.error()));

  // Prepare also does the refusals that need stored data, such as an unknown exam or a scope
  // without facts, so they cost no model call.
  auto job = [state, exam_id = std::move(*exam_id), minutes = *minutes] {
    return build::prepare(*state, exam_id, minutes);
  };
  auto prepared = co_await rt::spawn_blocking(std::move(job));
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));

  // A client that leaves takes the model call with it.
  rt::CancellationToken gone = call.request.peer_gone.value_or(rt::CancellationToken());
  auto generation = agents::cram::generate(prepared->engine, prepared->sheet_id, prepared->request, gone);
  auto generated = co_await std::move(generation);
  if (!generated) co_return std::unexpected(build::generation_failed(generated.error()));
  // A generation can still finish although the client has left; stopping here keeps an unread
  // sheet from being saved.
  if (gone.is_cancelled()) co_return std::unexpected(ApiError::message(499, "the client closed the connection"));
  if (generated->trimmed) {
    logging::info(kTarget, "cram sheet trimmed to the word cap after the retry", {{"sheet", prepared->sheet_id}});
  }
  auto sheet = std::make_shared<const store::CramSheet>(build::record(*prepared, *generated));
  co_return co_await keep(std::move(state), std::move(sheet));
}

rt::Task<Reply> list(Call& call) {
  auto state = call.state;
  auto job = [state] {
    core::Json sheets = core::Json::array();
    for (const auto& sheet : state->cram->list()) sheets.push_back(sheet.to_summary_value());
    return json_response(200, core::Json{{"sheets", std::move(sheets)}});
  };
  co_return co_await rt::spawn_blocking(std::move(job));
}

rt::Task<Reply> get(Call& call) {
  auto state = call.state;
  auto job = [state, id = std::string(call.capture("id"))]() -> Reply {
    auto sheet = state->cram->get(id);
    if (!sheet) return std::unexpected(unknown_sheet());
    return json_response(200, sheet->to_value());
  };
  co_return co_await rt::spawn_blocking(std::move(job));
}

rt::Task<Reply> remove(Call& call) {
  auto state = call.state;
  auto job = [state, id = std::string(call.capture("id"))]() -> Reply {
    // Two layers of result: the outer one is a store failure, the inner false means there was no
    // such sheet and becomes a 404 without an event.
    auto removed = state->cram->remove(id);
    if (!removed) return std::unexpected(ApiError::from_store(removed.error()));
    if (!*removed) return std::unexpected(unknown_sheet());
    state->events.emit(AppEvent::review_changed());
    return http::server::Response::empty(204);
  };
  co_return co_await rt::spawn_blocking(std::move(job));
}

rt::Task<Reply> drill(Call& call) {
  auto state = call.state;
  // Parsed before the sheet is looked up, so a malformed body gets 400 even for an unknown id.
  auto results = build::parse_results(call.json);
  if (!results) co_return std::unexpected(std::move(results.error()));
  const std::int64_t now = api::review::now_ms(*state);
  auto job = [state, id = std::string(call.capture("id")), results = std::move(*results), now]() -> Reply {
    auto demoted = build::drill(*state, id, results, now);
    if (!demoted) return std::unexpected(std::move(demoted.error()));
    // A count of 0 does not mean nothing was stored: got-it answers are kept on the sheet but
    // demote no fact.
    return json_response(200, core::Json{{"demoted", *demoted}});
  };
  co_return co_await rt::spawn_blocking(std::move(job));
}

}  // namespace veltrani::api::routes::cram
