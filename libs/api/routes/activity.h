// The activity view: what runs in the background right now, and a way to
// stop any of it.
//
//   GET  /api/activity        {"jobs": [...], "extractions": [...],
//                              "graphRevision"}
//   POST /api/activity/abort  {"kind": "job" | "extraction" | "turn", "id"}
//                             answered {"ok": true} or a refusal
//
// A listed job is its record as stored, followed by "sessionTitle",
// "costUsd" and "contextLimit"; only running jobs are listed, in the job
// store's order. Costs and context windows come from the live model
// catalog, read once per request. Each extraction part in flight is one
// row {"id", "chatId", "part", "title", "phase", "startedAt"}.
//
// The abort's id is checked before its kind: trimmed, it must be a safe
// file id, else 400 "id is required" whatever the kind.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "agents/engine_provider.h"
#include "api/routes/routes.h"
#include "core/json.h"
#include "store/jobs/record.h"

namespace veltrani::api {

class AppState;

namespace activity {

// What a job's usage has cost so far, in dollars, at the catalog's prices
// for the model its "model" names ("{provider}:{model id}"): whole
// millionths, rounded half away from zero. None without usage, without
// "totals", or when the model is unknown or has no prices. A token count
// that is not a non-negative integer counts as 0.
std::optional<double> job_cost_usd(std::span<const agents::CatalogModel> catalog,
                                   const std::optional<core::Json>& usage);
std::optional<double> job_cost_usd(const AppState& state, const std::optional<core::Json>& usage);

// The context window of the model a job's usage names; none when the
// catalog does not know it or gives no window.
std::optional<std::uint64_t> context_limit(std::span<const agents::CatalogModel> catalog,
                                           const std::optional<core::Json>& usage);
std::optional<std::uint64_t> context_limit(const AppState& state, const std::optional<core::Json>& usage);

// The running jobs among `records`, in their order, each as its stored
// JSON with "sessionTitle", "costUsd" and "contextLimit" set (null when
// unknown). A key the record already carries under one of those names
// keeps its place. A session that is missing, too new or unreadable gives
// a null title. Reads session files: call it on the blocking pool.
std::vector<core::Json> job_activity_entries(const AppState& state, std::vector<store::JobRecord> records);

}  // namespace activity

namespace routes::activity {

rt::Task<Reply> feed(Call& call);
rt::Task<Reply> abort(Call& call);

}  // namespace routes::activity
}  // namespace veltrani::api
