// The extraction routes of the map: starting a session's extraction by
// hand, the runs in flight, and what past runs cost.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <utility>

#include "agents/extraction/chat_runs.h"
#include "agents/slots.h"
#include "api/catalog.h"
#include "api/review/session_cache.h"
#include "api/routes/graph.h"
#include "api/state.h"
#include "core/utf8.h"
#include "logging/log.h"
#include "platform/rt/blocking.h"
#include "platform/rt/runtime.h"

namespace veltrani::api::routes::graph {
namespace {

constexpr std::string_view kLog = "veltrani_api::routes::graph";

// Asked only once no price was found, so a catalog row with prices is charged in dollars even for
// these providers.
bool subscription_provider(std::string_view provider) {
  return provider == "chatgpt-subscription" || provider == "claude-cli";
}

// Running totals over the sessions' and the sources' runs, filled by account and price_stage.
struct Tally {
  double extraction_usd = 0;
  double audit_usd = 0;
  // This and subscription count stages: one run whose extractor and auditor both lack a price adds
  // 2.
  std::uint64_t unpriced = 0;
  std::uint64_t subscription = 0;
  // The start stamp is kept beside the finished JSON as the key for sorting.
  struct Row {
    std::string started_at;
    core::Json json;
  };
  std::vector<Row> rows;
};

// Adds one stage to exactly one place: its dollars, the unpriced count or the subscription count.
// A stage that is absent or made no calls adds to none of them.
void price_stage(const std::optional<store::StageUsage>& stage, std::span<const agents::CatalogModel> catalog,
                 double& dollars, Tally& tally) {
  if (!stage || stage->steps.empty()) return;
  if (!stage->model) {
    ++tally.unpriced;
    return;
  }
  const std::string& stamp = *stage->model;
  // Split at the first colon, so a model id may contain colons itself: "a:b:c" is provider "a" and
  // model "b:c".
  const auto colon = stamp.find(':');
  if (colon == std::string::npos) {
    ++tally.unpriced;
    return;
  }
  const std::string_view provider(stamp.data(), colon);
  const std::string_view model = std::string_view(stamp).substr(colon + 1);
  const auto* row = catalog::find_row(catalog, provider, model);
  if (row != nullptr && row->prices) {
    for (const auto& step : stage->steps) {
      // Each call is rounded to whole millionths before it is added, so a stage's sum is the sum
      // of its rounded calls: 3,000,000 micros add 3.0 dollars.
      dollars += static_cast<double>(step_micros(step, *row->prices)) / 1'000'000.0;
    }
    return;
  }
  if (subscription_provider(provider)) {
    ++tally.subscription;
  } else {
    ++tally.unpriced;
  }
}

// Every run gets a row, even one without stages that costs nothing. Values the run lacks are
// written as null, so a row has the same keys in each case.
void account(const store::RunUsage& run, const std::string& source, std::span<const agents::CatalogModel> catalog,
             Tally& tally) {
  if (run.stages) {
    price_stage(run.stages->extractor, catalog, tally.extraction_usd, tally);
    price_stage(run.stages->auditor, catalog, tally.audit_usd, tally);
  }
  core::Json row = core::Json::object();
  row["source"] = source;
  row["startedAt"] = run.started_at;
  row["at"] = run.at ? core::Json(*run.at) : core::Json(nullptr);
  row["durationMs"] = run.duration_ms ? core::Json(*run.duration_ms) : core::Json(nullptr);
  row["stats"] = run.stats ? *run.stats : core::Json(nullptr);
  tally.rows.push_back({run.started_at, std::move(row)});
}

// Checks the request in order and admits both stages; the session id on
// success.
std::expected<std::string, ApiError> admit_extraction(const AppState& state, const core::Json& body) {
  const core::Json* chat = nullptr;
  if (body.is_object()) {
    if (auto it = body.find("chatId"); it != body.end()) chat = &*it;
  }
  // A missing, non-string or blank chatId all end up as an empty view and get the same answer; "
  // chat_a " is looked up as "chat_a".
  const std::string_view trimmed = chat && chat->is_string() ? core::utf8::trim(chat->get_ref<const std::string&>())
                                                             : std::string_view();
  if (trimmed.empty()) return std::unexpected(ApiError::message(400, "chatId is required"));
  std::string id(trimmed);
  // exists refuses unsafe ids, so nothing taken from the body reaches a
  // path unchecked.
  if (!state.chats->exists(id)) return std::unexpected(ApiError::unknown_session());
  // A second run for a session is turned away before the settings are read, so the 409 comes even
  // if the models have become unusable since.
  for (const auto& run : state.extraction->statuses()) {
    if (run.source == id) {
      return std::unexpected(ApiError::coded(409, "extraction_running",
                                             "an extraction run is already in flight for this session"));
    }
  }
  const auto settings = state.resolved_settings();
  // Only the admission matters here: the run admits its own engines.
  for (auto role : {agents::slots::Role::Extractor, agents::slots::Role::Auditor}) {
    // The extractor is asked first and the first refusal ends the loop, so if both stages are
    // refused the client sees the extractor's reason.
    auto admitted = agents::slots::admit_role(*state.engines, settings, role);
    if (!admitted) {
      ApiError refused;
      refused.status = 503;
      refused.body = admitted.error().envelope();
      return std::unexpected(std::move(refused));
    }
  }
  return id;
}

// Runs detached from the request, so it takes its arguments by value to keep them in its own
// frame. The client has had its answer by then, which leaves the log as the place for a failure.
rt::Task<void> manual_extraction(std::shared_ptr<agents::extraction::ExtractionPipeline> pipeline,
                                 std::string session) {
  auto result = co_await agents::extraction::run_chat_extraction(pipeline, session);
  if (result) co_return;
  logging::warn(kLog, "manual extraction failed", {{"chat", session}, {"error", result.error().message()}});
}

}  // namespace

// Prices are dollars per million tokens, so tokens times price is already a number of millionths
// of a dollar: 100,000 output tokens at 15 give 1,500,000 micros, or 1.50 dollars. Missing counts
// are taken as 0, halves round away from zero, and the result is held within the range of uint64.
std::uint64_t step_micros(const store::CallUsage& step, const engine::Pricing& prices) {
  double sum = static_cast<double>(step.output_tokens.value_or(0)) * prices.output;
  sum += static_cast<double>(step.input_tokens.value_or(0)) * prices.input;
  sum += static_cast<double>(step.cache_read_tokens.value_or(0)) * prices.cache_read;
  sum += static_cast<double>(step.cache_write_tokens.value_or(0)) * prices.cache_write;
  const double micros = std::round(sum / 1'000'000.0 * 1'000'000.0);
  // Held before the cast: a double at or beyond 2^64 has no uint64 value.
  if (std::isnan(micros) || micros <= 0) return 0;
  if (micros >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(micros);
}

// Goes through the sessions' runs, then the imported sources', into one tally. If either store
// can't be listed or read the whole summary fails with 500, since partial totals would look like
// real ones.
std::expected<core::Json, ApiError> cost_summary(const AppState& state,
                                                 std::span<const agents::CatalogModel> catalog) {
  Tally tally;
  auto ids = state.chats->list_ids();
  if (!ids) return std::unexpected(ApiError::message(500, ids.error().message()));
  const auto runs = state.review_sessions->runs(*state.chats, *ids);
  for (const auto& id : *ids) {
    // A listed session with no entry among the runs is passed over; it isn't an error.
    auto found = runs->find(id);
    if (found == runs->end()) continue;
    for (const auto& run : found->second) account(run, id, catalog, tally);
  }
  auto sources = state.graph->read_sources();
  if (!sources) return std::unexpected(ApiError::message(500, sources.error().message()));
  for (const auto& [id, entry] : *sources) {
    for (const auto& run : entry.extractions) account(run, id, catalog, tally);
  }
  // Newest first. The stamps are compared as text, which matches their order in time as long as
  // they share one fixed-width format. Equal stamps keep the order they were added in, sessions
  // before sources.
  std::ranges::stable_sort(tally.rows, [](const Tally::Row& a, const Tally::Row& b) {
    return a.started_at > b.started_at;
  });
  core::Json recent = core::Json::array();
  // Only the list is cut to 20; the dollars and counts cover every run. The JSON is moved out, so
  // the rows can't be used after this.
  for (std::size_t i = 0; i < tally.rows.size() && i < 20; ++i) recent.push_back(std::move(tally.rows[i].json));

  core::Json stages = core::Json::object();
  stages["extraction"] = {{"usd", tally.extraction_usd}};
  stages["audit"] = {{"usd", tally.audit_usd}};
  core::Json out = core::Json::object();
  out["stages"] = std::move(stages);
  out["unpricedRuns"] = tally.unpriced;
  out["subscriptionRuns"] = tally.subscription;
  out["recent"] = std::move(recent);
  return out;
}

rt::Task<Reply> extract(Call& call) {
  // The checks read the stores, so they run on the blocking pool. The job owns the body and its
  // own hold on the state.
  auto job = [state = call.state, body = std::move(call.json)] { return admit_extraction(*state, body); };
  auto admitted = co_await rt::spawn_blocking(std::move(job));
  if (!admitted) co_return std::unexpected(std::move(admitted.error()));
  auto run = manual_extraction(call.state->extraction, std::move(*admitted));
  // The run goes on by itself, and the 202 says only that it was admitted and started; progress
  // shows in status.
  rt::spawn(call.state->executor, std::move(run));
  co_return json_response(202, {{"started", true}});
}

rt::Task<Reply> status(Call& call) {
  core::Json runs = core::Json::array();
  for (const auto& row : call.state->extraction->statuses()) runs.push_back(agents::extraction::map_view(row));
  co_return json_response(200, {{"runs", std::move(runs)}});
}

rt::Task<Reply> costs(Call& call) {
  auto job = [state = call.state]() -> Reply {
    // Taken anew for each request, so past runs are priced at today's catalog. The local must live
    // until cost_summary returns, which only gets a view of it.
    const auto catalog = state->engines->catalog();
    auto summary = cost_summary(*state, catalog);
    if (!summary) return std::unexpected(std::move(summary.error()));
    return json_response(200, *summary);
  };
  co_return co_await rt::spawn_blocking(std::move(job));
}

}  // namespace veltrani::api::routes::graph
