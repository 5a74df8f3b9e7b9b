/*
 * Answers two requests: what is running in the background, and stop one piece of it. The feed
 * reads the job store, sessions, catalog, extraction rows and graph revision in one synchronous
 * function on the blocking pool, and the pricing helpers add title, cost and context window to the
 * running jobs. The abort validates the id, then hands it to the job, extraction or turn machinery
 * according to the kind. Only the job branch leaves the handler's thread of control for the
 * blocking pool, because its outcome depends on a record being saved.
 */
#include "api/routes/activity.h"

#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "agents/subagents/finish.h"
#include "api/catalog.h"
#include "api/state.h"
#include "core/data_dir.h"
#include "core/utf8.h"
#include "platform/rt/blocking.h"

namespace veltrani::api {
namespace activity {
namespace {

// The catalog row of the model a usage names, split at its first ":".
const agents::CatalogModel* model_of(std::span<const agents::CatalogModel> catalog,
                                     const std::optional<core::Json>& usage) {
  // A result other than null also proves that `usage` holds an object; job_cost_usd relies on that
  // when it looks up "totals" without checking again.
  if (!usage || !usage->is_object()) return nullptr;
  auto model = usage->find("model");
  if (model == usage->end() || !model->is_string()) return nullptr;
  const std::string_view stamp = model->get_ref<const std::string&>();
  // Only the first colon separates, because a model id may contain colons itself:
  // "openai-compat:org:half" gives the provider "openai-compat" and the id "org:half".
  const auto colon = stamp.find(':');
  if (colon == std::string_view::npos) return nullptr;
  return catalog::find_row(catalog, stamp.substr(0, colon), stamp.substr(colon + 1));
}

// 12.0, -5, "7" and absence all count as no tokens.
double tokens(const core::Json& totals, std::string_view key) {
  auto it = totals.find(key);
  if (it == totals.end()) return 0;
  // Unsigned is tested first because a count above the signed range would turn negative if read as
  // int64. The signed branch serves JSON built in memory, where a plain int such as 1000 is stored
  // as signed.
  if (it->is_number_unsigned()) return static_cast<double>(it->get<std::uint64_t>());
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<double>(it->get<std::int64_t>());
  return 0;
}

// Rounds half away from zero, so 0.5 becomes 1. NaN and anything not above zero give 0, and values
// from 2^64 upwards stop at the largest uint64, because casting a double outside the target's
// range is undefined behaviour.
std::uint64_t whole_micros(double micros) {
  const double rounded = std::round(micros);
  if (std::isnan(rounded) || rounded <= 0) return 0;
  if (rounded >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(rounded);
}

// An empty title counts as none, so the feed shows null and not "".
std::optional<std::string> session_title(const AppState& state, const std::string& chat_id) {
  auto outcome = state.chats->load(chat_id);
  if (!outcome) return std::nullopt;
  const auto* record = outcome->view();
  if (record == nullptr || record->title.empty()) return std::nullopt;
  return record->title;
}

template <class T>
core::Json or_null(const std::optional<T>& value) {
  return value ? core::Json(*value) : core::Json(nullptr);
}

}  // namespace

// Prices are dollars per million tokens, so tokens times price is already in millionths of a
// dollar: 1000 input tokens at 3 give 3000, returned as 0.003. A known price with empty "totals"
// gives 0, which is different from no cost at all.
std::optional<double> job_cost_usd(std::span<const agents::CatalogModel> catalog,
                                   const std::optional<core::Json>& usage) {
  const auto* row = model_of(catalog, usage);
  if (row == nullptr || !row->prices) return std::nullopt;
  auto totals = usage->find("totals");
  if (totals == usage->end() || !totals->is_object()) return std::nullopt;
  const auto& p = *row->prices;
  // The terms in this order, so that every reader of a usage arrives at the
  // same millionth.
  double m = ((tokens(*totals, "inputTokens") * p.input + tokens(*totals, "outputTokens") * p.output) +
              tokens(*totals, "cacheReadTokens") * p.cache_read) +
             tokens(*totals, "cacheWriteTokens") * p.cache_write;
  // Not a no-op in floating point: dividing and multiplying can each round the last bit, which can
  // decide a value lying close to a half millionth. Dropping the step could make this result
  // differ from that of another reader that goes through dollars.
  m = (m / 1'000'000.0) * 1'000'000.0;
  return static_cast<double>(whole_micros(m)) / 1'000'000.0;
}

std::optional<double> job_cost_usd(const AppState& state, const std::optional<core::Json>& usage) {
  // The rows are held in a local because the inner overload works on a span and on pointers into
  // it; they must outlive the call.
  const auto rows = state.engines->catalog();
  return job_cost_usd(rows, usage);
}

std::optional<std::uint64_t> context_limit(std::span<const agents::CatalogModel> catalog,
                                           const std::optional<core::Json>& usage) {
  const auto* row = model_of(catalog, usage);
  return row ? row->context_window : std::nullopt;
}

std::optional<std::uint64_t> context_limit(const AppState& state, const std::optional<core::Json>& usage) {
  const auto rows = state.engines->catalog();
  return context_limit(rows, usage);
}

std::vector<core::Json> job_activity_entries(const AppState& state, std::vector<store::JobRecord> records) {
  // Building the catalog resolves keys and settings: once for the whole list.
  const auto rows = state.engines->catalog();
  std::vector<core::Json> out;
  for (auto& record : records) {
    // Skipped before the session is loaded, so finished jobs cost no file read.
    if (record.status != store::JobStatus::Running) continue;
    // Title, cost and limit are taken from the typed record, never from keys of the same name in
    // its JSON.
    const auto title = session_title(state, record.chat_id);
    const auto cost = job_cost_usd(rows, record.usage);
    const auto limit = context_limit(rows, record.usage);
    core::Json entry = store::to_json(record);
    if (!entry.is_object()) entry = core::Json::object();
    // Assignment keeps a carried key of the same name where it stands.
    entry["sessionTitle"] = or_null(title);
    entry["costUsd"] = or_null(cost);
    entry["contextLimit"] = or_null(limit);
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace activity

namespace routes::activity {
namespace {

using agents::subagents::AbortOutcome;

// A job list that cannot be read fails the whole feed; no partial body with only the extractions
// is sent.
std::expected<core::Json, ApiError> feed_sync(const AppState& state) {
  auto records = state.jobs->list();
  if (!records) return std::unexpected(ApiError::from_store(records.error()));
  core::Json jobs = core::Json::array();
  for (auto& entry : api::activity::job_activity_entries(state, std::move(*records))) jobs.push_back(std::move(entry));
  core::Json extractions = core::Json::array();
  for (const auto& status : state.extraction->statuses()) extractions.push_back(agents::extraction::activity_view(status));
  core::Json body = core::Json::object();
  body["jobs"] = std::move(jobs);
  body["extractions"] = std::move(extractions);
  body["graphRevision"] = state.graph->revision();
  return body;
}

// Absent, non-text and empty members all come back as "", so a missing kind is later refused as
// the unknown kind "".
std::string text_member(const core::Json& body, std::string_view key) {
  if (!body.is_object()) return {};
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Reply ok() { return json_response(200, {{"ok", true}}); }

// State and id are taken by value so that they live in the coroutine's frame across the
// suspension. The blocking closure holds its own copies of the id and the dependencies for the
// same reason.
rt::Task<Reply> stop_job(std::shared_ptr<AppState> state, std::string id) {
  auto deps = state->subagent_deps;
  auto stop = [deps, id] { return agents::subagents::abort_job(*deps, id); };
  auto outcome = co_await rt::spawn_blocking(std::move(stop));
  // A record that still says "running" would be started again after a
  // restart: an abort that could not be saved is a failure, not a success.
  if (!outcome) co_return std::unexpected(ApiError::from_store(outcome.error()));
  switch (*outcome) {
    // The announcement is made only here, since the other outcomes changed no job.
    case AbortOutcome::Aborted:
      state->events.emit(AppEvent::jobs_changed(std::nullopt));
      co_return ok();
    case AbortOutcome::NotRunning:
      co_return std::unexpected(ApiError::coded(409, "not_running", "the job's computation already finished"));
    case AbortOutcome::NotFound:
      break;
  }
  co_return std::unexpected(ApiError::coded(404, "not_found", "no such job"));
}

}  // namespace

rt::Task<Reply> feed(Call& call) {
  // Capturing the shared pointer keeps the state alive while the pool thread reads from it.
  auto read = [state = call.state] { return feed_sync(*state); };
  auto body = co_await rt::spawn_blocking(std::move(read));
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return json_response(200, *body);
}

rt::Task<Reply> abort(Call& call) {
  const std::string kind = text_member(call.json, "kind");
  // The lookup is guarded by is_object and contains, so a body that is an array, or lacks the id,
  // ends in the 400 below.
  const core::Json* given = call.json.is_object() && call.json.contains("id") ? &call.json["id"] : nullptr;
  const std::string id = given && given->is_string() ? std::string(core::utf8::trim(given->get_ref<const std::string&>()))
                                                     : std::string();
  // The feed's extraction row ids, such as "chat_t#1", do not pass this check. An extraction is
  // aborted by its source, the row's "chatId", which stops all its parts together.
  if (id.empty() || !core::datadir::is_safe_file_id(id)) {
    co_return std::unexpected(ApiError::message(400, "id is required"));
  }
  auto state = call.state;
  if (kind == "job") co_return co_await stop_job(std::move(state), id);
  if (kind == "extraction") {
    // Whether a run was in flight is not the learner's concern.
    (void)state->extraction->abort_source(id);
    co_return ok();
  }
  if (kind == "turn") {
    auto turn = state->turns.get(id);
    if (!turn) co_return std::unexpected(ApiError::coded(409, "not_running", "no turn is running"));
    // Only signals the turn's token; the reply does not wait for the turn to wind down.
    turn->cancel().cancel();
    co_return ok();
  }
  co_return std::unexpected(ApiError::message(400, "unknown abort kind " + core::utf8::debug_quoted(kind)));
}

}  // namespace routes::activity
}  // namespace veltrani::api
