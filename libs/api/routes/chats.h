// The session routes: list and read, create and delete, settings and
// rename; and how every session route loads its session.
//
//   GET    /api/chats                 {"chats": [row, ...]}, newest first
//   POST   /api/chats                 {"id", "title"}
//   GET    /api/chats/{id}            the learner's view of the record with
//                                     "pricing", "turnInFlight", "turnError"?,
//                                     "compacting", "coverage"
//   PUT    /api/chats/{id}            {"title"} (set by the learner)
//   DELETE /api/chats/{id}?mode=      the session and all that is its own
//   PUT    /api/chats/{id}/settings   {"settings": {...} or null}
//
// Files are read and written on the blocking pool. A deletion holds the
// session's turn slot and compaction lock from its busy check to its
// answer, so no turn or compaction of the session runs across it. It stops
// the session's extraction run and waits for it to end, looking up to 100
// times (AppState::wind_down_step apart) before it gives up with 503
// "extraction_winding_down", and checks for running jobs again after that.
#pragma once

#include <expected>
#include <memory>
#include <string_view>

#include "api/error.h"
#include "api/routes/routes.h"
#include "core/json.h"
#include "store/session/record.h"

namespace veltrani::api {

class AppState;

namespace chats {

// The record; 404 "not_found" "unknown session" for a missing, too new or
// unsafe id; the store-error answer (500) for any other failure.
std::expected<store::SessionRecord, ApiError> load_session(const AppState& state, std::string_view id);
// The same, shared read-only with the store's other readers: no copy of
// the session, for callers that only read it.
std::expected<std::shared_ptr<const store::SessionRecord>, ApiError> view_session(const AppState& state,
                                                                                  std::string_view id);

// The answer view_session would give, without the record: for a file the
// store wrote itself, no parse.
std::expected<void, ApiError> check_session(const AppState& state, std::string_view id);

// {"totalUsd", "turns", "unpricedTurns"}: the record's turns priced at the
// live catalog's prices.
core::Json pricing_json(const AppState& state, const store::SessionRecord& record);

// {"totalMessages", "coveredCount", "uncoveredCount", "coveredTokens",
//  "uncoveredTokens", "running", "lastFoldedAt", "lastError"}: how much of
// the session the knowledge map holds.
core::Json coverage_json(const AppState& state, const store::SessionRecord& record);

}  // namespace chats

namespace routes::chats {

rt::Task<Reply> list(Call& call);
rt::Task<Reply> read(Call& call);
rt::Task<Reply> create(Call& call);
// The route of DELETE; `delete` is taken by the language.
rt::Task<Reply> delete_(Call& call);
rt::Task<Reply> put_settings(Call& call);
rt::Task<Reply> rename(Call& call);

}  // namespace routes::chats
}  // namespace veltrani::api
