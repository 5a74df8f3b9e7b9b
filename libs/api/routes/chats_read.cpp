// The session list, one session's read, and the loading every session
// route shares.
#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <unordered_set>
#include <utility>

#include "api/catalog.h"
#include "api/routes/chats.h"
#include "api/state.h"
#include "api/turns/titling.h"
#include "logging/log.h"
#include "platform/rt/blocking.h"
#include "store/graph/coverage.h"
#include "store/session/open_response.h"
#include "store/session/scans.h"

namespace veltrani::api {
namespace {

using routes::Reply;

constexpr std::string_view kLog = "veltrani_api::routes::chats";

// An absent value becomes an explicit null, so the key stays in the row and a client can tell "no
// time" from a missing field.
core::Json text_or_null(const std::optional<std::string>& text) { return text ? core::Json(*text) : core::Json(nullptr); }

// Builds one list row from two sources: the stored record, and the live turn registry for "busy"
// and "compacting", which the record does not hold. The tests compare whole rows as text, so the
// order of the keys is part of the result.
core::Json list_row(const AppState& state, const store::SessionRecord& record) {
  // Only the exact text "practice" counts. A kind such as "lecture" is shown as "teach", and an
  // open problem in it is not reported as pending.
  const bool practice = record.kind == "practice";
  return {
      {"id", record.id},
      {"title", record.title},
      {"createdAt", text_or_null(record.created_at)},
      {"updatedAt", text_or_null(record.updated_at)},
      {"kind", practice ? "practice" : "teach"},
      {"messageCount", record.messages.size()},
      {"phase", store::phase_name(store::scans::phase(record))},
      {"pendingQuestion", store::scans::pending_question(record).has_value()},
      {"pendingProblem", practice && store::scans::active_practice_problem(record).has_value()},
      {"settings", store::settings_value(record.settings)},
      {"busy", state.turns.busy(record.id)},
      {"compacting", state.turns.compacting(record.id)},
      {"attachmentsBytes", record.attachments_bytes},
  };
}

// Loads the listed sessions one after another and sorts the finished rows. A failed listing fails
// the request, while a failed load costs only its own row.
Reply list_sync(const AppState& state) {
  auto ids = state.chats->list_ids();
  if (!ids) return std::unexpected(ApiError::from_store(ids.error()));
  struct Row {
    std::string updated;  // a missing time sorts as the empty text, after every other
    core::Json json;
  };
  std::vector<Row> rows;
  rows.reserve(ids->size());
  for (const auto& id : *ids) {
    auto outcome = state.chats->load(id);
    // One corrupt file must not hide the other sessions, so the failure is logged with its id and
    // the loop goes on.
    if (!outcome) {
      logging::warn(kLog, "session row dropped from list", {{"chat", id}, {"error", outcome.error().message()}});
      continue;
    }
    const auto* record = outcome->view();
    // A load can succeed and still have no record to show. Such a session is left out without a
    // warning, unlike the failure above.
    if (record == nullptr) continue;
    rows.push_back({record->updated_at.value_or(""), list_row(state, *record)});
  }
  // The times are compared as text, which orders ISO times of one format correctly. The sort is
  // stable, so sessions with equal times keep the order list_ids gave them.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.updated > b.updated; });
  core::Json list = core::Json::array();
  for (auto& row : rows) list.push_back(std::move(row.json));
  return json_response(200, {{"chats", std::move(list)}});
}

// Answers with the learner's view of the record and adds what the record does not store: pricing,
// coverage and the live turn state.
Reply read_sync(const AppState& state, std::string_view id) {
  auto shared = chats::view_session(state, id);
  if (!shared) return std::unexpected(std::move(shared.error()));
  const store::SessionRecord& record = **shared;
  // learner_view edits its argument in place and the loaded record is shared and const, so the
  // edit is made on a copy.
  store::SessionRecord view = record;
  store::open_response::learner_view(view);
  core::Json out = store::to_json(view);
  // Pricing, and coverage below, are computed from the full record and not from the view, so what
  // the view hides cannot change the figures.
  out["pricing"] = chats::pricing_json(state, record);
  out["turnInFlight"] = state.turns.busy(record.id);
  // The key is present only while the session has a notice; it is not sent as null.
  if (auto notice = state.turns.notice(record.id)) out["turnError"] = std::move(*notice);
  out["compacting"] = state.turns.compacting(record.id);
  out["coverage"] = chats::coverage_json(state, record);
  // Keys the record leaves out when empty, which a client always finds.
  if (!out.contains("subject")) out["subject"] = nullptr;
  if (!out.contains("annotations")) out["annotations"] = core::Json::array();
  if (!out.contains("attachments")) out["attachments"] = core::Json::array();
  if (!out.contains("attachmentsBytes")) out["attachmentsBytes"] = 0;
  // Dumped here by hand so that a record that cannot be written as JSON becomes a 500 with the
  // reason.
  auto text = core::dump_compact(out);
  if (!text) return std::unexpected(ApiError::message(500, "record serialize failed: " + text.error().message()));
  return http::server::Response::text(200, std::move(*text), "application/json");
}

// Whole millionths of a dollar, as costs are kept: rounded half away from
// zero and held to the unsigned 64-bit range.
std::uint64_t micros_of(double dollars) {
  const double micros = std::round(dollars * 1'000'000.0);
  // Must come before the cast: converting a NaN or a number of -1 or less to an unsigned integer
  // is undefined.
  if (std::isnan(micros) || micros <= 0) return 0;
  // The literal is 2^64, which a double holds exactly. The largest 64-bit value itself does not
  // fit a double, so the test is "at or above 2^64" and everything below it can be cast.
  if (micros >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(micros);
}

}  // namespace

namespace chats {

namespace {

// An id the store refuses as unsafe gets the same answer as one that names no session, so a client
// sees a single 404 for both.
ApiError load_error(const store::StoreError& error) {
  if (error.is<store::StoreError::UnsafeId>()) return ApiError::unknown_session();
  return ApiError::from_store(error);
}

// A loaded session, or the answer for its absence or failure.
std::expected<store::LoadOutcome, ApiError> load_outcome(const AppState& state, std::string_view id) {
  auto outcome = state.chats->load(id);
  if (!outcome) return std::unexpected(load_error(outcome.error()));
  // Past this check an outcome has a record, which load_session relies on when it dereferences
  // without a check of its own.
  if (outcome->view() == nullptr) return std::unexpected(ApiError::unknown_session());
  return std::move(*outcome);
}

}  // namespace

// Asks the store only whether the session exists. No record is loaded, so a caller that needs one
// uses load_session or view_session.
std::expected<void, ApiError> check_session(const AppState& state, std::string_view id) {
  auto known = state.chats->probe(id);
  if (!known) return std::unexpected(load_error(known.error()));
  if (!*known) return std::unexpected(ApiError::unknown_session());
  return {};
}

// Gives the caller a record of its own to change. Changes to it reach the store only when the
// caller saves them.
std::expected<store::SessionRecord, ApiError> load_session(const AppState& state, std::string_view id) {
  auto outcome = load_outcome(state, id);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return std::move(*outcome->loaded());
}

// Gives shared, read-only access to the record, for readers such as read_sync that need no copy of
// their own.
std::expected<std::shared_ptr<const store::SessionRecord>, ApiError> view_session(const AppState& state,
                                                                                  std::string_view id) {
  auto outcome = load_outcome(state, id);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return std::move(*outcome).shared();
}

core::Json pricing_json(const AppState& state, const store::SessionRecord& record) {
  // Fetched once, so that all turns are priced from the same rows and the row pointers below stay
  // usable through the loop.
  const auto rows = state.engines->catalog();
  double total = 0;
  std::uint64_t unpriced = 0;
  for (const auto& turn : record.turns) {
    const agents::CatalogModel* row = nullptr;
    if (turn.model) {
      const std::string& stamp = *turn.model;
      // Split at the first colon: "claude-cli:opus" gives provider "claude-cli" and model "opus",
      // and any later colon stays in the model. A stamp without a colon finds no row.
      if (auto colon = stamp.find(':'); colon != std::string::npos) {
        const std::string_view provider(stamp.data(), colon), model = std::string_view(stamp).substr(colon + 1);
        row = catalog::find_row(rows, provider, model);
      }
    }
    // Counts turns, not steps. A turn whose model has a price but which has no steps is not
    // counted here; it adds zero to the total.
    if (row == nullptr || !row->prices) {
      ++unpriced;
      continue;
    }
    const auto& p = *row->prices;
    for (const auto& step : turn.steps) {
      // The terms in this order, for costs equal to the micro-dollar with
      // what other readers of the same record compute.
      const double sum = static_cast<double>(step.input_tokens.value_or(0)) * p.input +
                         static_cast<double>(step.output_tokens.value_or(0)) * p.output +
                         static_cast<double>(step.cache_read_tokens.value_or(0)) * p.cache_read +
                         static_cast<double>(step.cache_write_tokens.value_or(0)) * p.cache_write;
      // Prices are per million tokens, so the sum is in millionths of a dollar: 2,000 output
      // tokens at 15 give 30,000, or 0.03 dollars. Each step is rounded before it is added, so the
      // total is a sum of whole micro-dollars.
      total += static_cast<double>(micros_of(sum / 1'000'000.0)) / 1'000'000.0;
    }
  }
  return {{"totalUsd", total}, {"turns", record.turns.size()}, {"unpricedTurns", unpriced}};
}

// Compares the units the session offers for extraction with the coverage rows of the map, then
// adds the state of the extraction run.
core::Json coverage_json(const AppState& state, const store::SessionRecord& record) {
  std::vector<store::CoverageRow> rows;
  // A failed read leaves the rows empty: all units then count as uncovered and the last fold time
  // is null, but the session can still be read.
  if (auto read = state.graph->read_coverage()) rows = std::move(read->records);
  const auto units = store::coverage::extractable_units(record);
  const auto uncovered = store::coverage::uncovered_units(record, rows);
  // Holds views into the fingerprints of `uncovered`, which must therefore outlive this set
  // unchanged.
  std::unordered_set<std::string_view> open;
  std::uint64_t uncovered_tokens = 0;
  for (const auto& unit : uncovered) {
    open.insert(unit.fp);
    uncovered_tokens += unit.tokens;
  }
  std::uint64_t covered_tokens = 0;
  for (const auto& unit : units) {
    if (!open.contains(unit.fp)) covered_tokens += unit.tokens;
  }
  const std::string* last_folded = nullptr;
  for (const auto& row : rows) {
    // Looks at all rows of this session, even those whose fingerprint matches none of its present
    // units. The pointer refers into `rows`, which must not change until the reply is built.
    if (row.chat_id == record.id && (last_folded == nullptr || row.folded_at > *last_folded)) {
      last_folded = &row.folded_at;
    }
  }
  bool running = false;
  core::Json last_error = nullptr;
  // Without an extraction pipeline the session reads as not running and without an error.
  if (state.extraction) {
    for (const auto& status : state.extraction->statuses()) running = running || status.source == record.id;
    if (auto failure = state.extraction->last_failure(record.id)) {
      last_error = core::Json::object();
      last_error["at"] = failure->at;
      last_error["message"] = failure->message;
      last_error["code"] = failure->code ? core::Json(*failure->code) : core::Json(nullptr);
    }
  }
  return {
      {"totalMessages", units.size()},
      {"coveredCount", units.size() - uncovered.size()},
      {"uncoveredCount", uncovered.size()},
      {"coveredTokens", covered_tokens},
      {"uncoveredTokens", uncovered_tokens},
      {"running", running},
      {"lastFoldedAt", last_folded ? core::Json(*last_folded) : core::Json(nullptr)},
      {"lastError", std::move(last_error)},
  };
}

}  // namespace chats

namespace routes::chats {

// The listing reads every session from the store, so it runs on a blocking thread. The job holds
// its own share of the state.
rt::Task<Reply> list(Call& call) {
  auto job = [state = call.state] { return list_sync(*state); };
  co_return co_await rt::spawn_blocking(std::move(job));
}

rt::Task<Reply> read(Call& call) {
  auto job = [state = call.state, id = std::string(call.capture("id"))] {
    // The reply is built before titling is scheduled, so it does not wait for a new title, and a
    // failed read schedules nothing.
    auto reply = read_sync(*state, id);
    // A session whose tutor replied before titling could run gets its round.
    if (reply) titling::maybe_schedule(state, id);
    return reply;
  };
  co_return co_await rt::spawn_blocking(std::move(job));
}

}  // namespace routes::chats
}  // namespace veltrani::api
