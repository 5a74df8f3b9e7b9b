// Creating, deleting, renaming a session and choosing its model.
#include <algorithm>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "agents/extraction/pipeline.h"
#include "agents/slots.h"
#include "agents/steer.h"
#include "api/catalog.h"
#include "api/routes/chats.h"
#include "api/state.h"
#include "api/turns/admission.h"
#include "core/ids.h"
#include "core/timefmt.h"
#include "core/utf8.h"
#include "platform/rt/blocking.h"
#include "platform/rt/sleep.h"

namespace veltrani::api {
namespace {

using routes::Reply;

constexpr std::size_t kMaxPropositions = 64;

const std::string* string_member(const core::Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// The "graph-context" marker of a practice session started from the map:
// the picked propositions and the entailments among them, by name.
std::expected<std::optional<store::StoredMessage>, ApiError> graph_context(const AppState& state,
                                                                         const core::Json& body, const std::string& now) {
  const core::Json* context = body.is_object() && body.contains("graphContext") ? &body["graphContext"] : nullptr;
  if (context == nullptr || !context->is_object() || !context->contains("propositions")) return std::nullopt;
  const core::Json& picked = (*context)["propositions"];
  if (!picked.is_array()) return std::nullopt;

  std::vector<agents::steer::Proposition> propositions;
  for (std::size_t i = 0; i < picked.size() && i < kMaxPropositions; ++i) {
    const auto* id = string_member(picked[i], "id");
    const auto* name = string_member(picked[i], "name");
    const auto* statement = string_member(picked[i], "statement");
    if (id == nullptr || name == nullptr || statement == nullptr || core::utf8::trim(*id).empty()) continue;
    propositions.push_back({*id, *name, *statement});
  }
  if (propositions.empty()) return std::nullopt;

  std::unordered_map<std::string_view, std::string_view> names;
  for (const auto& p : propositions) names.insert_or_assign(p.id, p.name);
  std::vector<agents::steer::Chain> chains;
  if (auto merged = state.graph->read_chains_merged()) {
    for (const auto& chain : *merged) {
      if (chain.relation != store::Relation::Entails || !names.contains(chain.conclusion)) continue;
      if (!std::ranges::all_of(chain.premises, [&](const std::string& p) { return names.contains(p); })) continue;
      agents::steer::Chain kept;
      for (const auto& premise : chain.premises) kept.premises.emplace_back(names.at(premise));
      kept.conclusion = std::string(names.at(chain.conclusion));
      chains.push_back(std::move(kept));
    }
  }
  auto id = core::ids::mint_id("msg");
  if (!id) return std::unexpected(mint_failed(id.error()));
  return std::optional<store::StoredMessage>(agents::steer::graph_context_marker(std::move(*id), propositions, chains, now));
}

Reply create_sync(AppState& state, const core::Json& body) {
  const auto* title_text = string_member(body, "title");
  std::string title = store::session::derive_title(title_text ? *title_text : "");
  if (title.empty()) title = "untitled";
  auto id = core::ids::mint_id("chat");
  if (!id) return std::unexpected(mint_failed(id.error()));
  const std::string now = core::timefmt::now_iso();
  auto record = store::SessionRecord::create(std::move(*id), title, now);
  if (const auto* kind = string_member(body, "kind"); kind && *kind == "practice") record.kind = "practice";

  const auto strong = state.resolved_settings().strong_slot;
  if (strong && strong->is_object()) {
    if (auto settings = store::SessionModelSettings::from_json(*strong)) record.settings = std::move(*settings);
  }
  auto marker = graph_context(state, body, now);
  if (!marker) return std::unexpected(std::move(marker.error()));
  if (*marker) record.messages.push_back(std::move(**marker));

  if (auto saved = state.chats->save(record); !saved) return std::unexpected(ApiError::from_store(saved.error()));
  state.events.emit(AppEvent::chats_changed());
  return json_response(200, {{"id", record.id}, {"title", record.title}});
}

// --- Deletion -------------------------------------------------------------

// The session's turn slot, held for the whole deletion: a turn, a wake or
// a review start of the session is refused meanwhile. A reader that found
// the claim as if it were a turn is told it is over.
class SlotClaim {
 public:
  SlotClaim(AppState& state, std::string id, std::shared_ptr<TurnHandle> handle)
      : state_(state), id_(std::move(id)), handle_(std::move(handle)) {}
  SlotClaim(const SlotClaim&) = delete;
  SlotClaim& operator=(const SlotClaim&) = delete;
  ~SlotClaim() {
    handle_->push_settled("done", core::Json::object());
    handle_->mark_finished();
    state_.turns.unregister(id_, *handle_);
  }

 private:
  AppState& state_;
  std::string id_;
  std::shared_ptr<TurnHandle> handle_;
};

// The session closed to extraction for the whole deletion: a run that
// would start behind the wait for the one in flight (a follow-up of the
// last turn) could otherwise write map rows for a session that is gone.
class ExtractionClosed {
 public:
  ExtractionClosed(std::shared_ptr<agents::extraction::ExtractionPipeline> pipeline, std::string id)
      : pipeline_(std::move(pipeline)), id_(std::move(id)) {
    (void)pipeline_->close_source(id_);
  }
  ExtractionClosed(const ExtractionClosed&) = delete;
  ExtractionClosed& operator=(const ExtractionClosed&) = delete;
  ~ExtractionClosed() { pipeline_->reopen_source(id_); }

 private:
  std::shared_ptr<agents::extraction::ExtractionPipeline> pipeline_;
  std::string id_;
};

// What a deletion removed; a count that could not be read is unknown
// (null), never everything.
struct Counts {
  std::optional<std::uint64_t> coverage_rows;
  std::optional<std::uint64_t> nodes;
  std::optional<std::uint64_t> chains;
};

core::Json removed(std::optional<std::uint64_t> before, std::optional<std::uint64_t> after) {
  if (!before || !after) return nullptr;
  return *before > *after ? *before - *after : 0;
}

core::Json count_or_null(std::optional<std::uint64_t> n) { return n ? core::Json(*n) : core::Json(nullptr); }

Counts count_map(const store::GraphStore& graph, std::string_view chat) {
  Counts counts;
  if (auto rows = graph.read_coverage()) {
    counts.coverage_rows = std::ranges::count(rows->records, chat, &store::CoverageRow::chat_id);
  }
  if (auto nodes = graph.read_nodes_merged()) counts.nodes = nodes->size();
  if (auto chains = graph.read_chains_merged()) counts.chains = chains->size();
  return counts;
}

// 409 naming the session's running jobs that a task of this core still
// runs; a listing that fails counts as no jobs.
std::optional<ApiError> jobs_running(const AppState& state, const std::string& id) {
  auto records = state.jobs->list_for_chat(id);
  if (!records) return std::nullopt;
  core::Json ids = core::Json::array();
  for (const auto& r : *records) {
    if (r.status == store::JobStatus::Running && state.aborts->is_live(r.id)) ids.push_back(r.id);
  }
  if (ids.empty()) return std::nullopt;
  ApiError busy = ApiError::coded(409, "jobs_running", "background jobs are running");
  busy.body["jobIds"] = std::move(ids);
  return busy;
}

constexpr int kWindDownLooks = 100;

bool extraction_in_flight(const AppState& state, std::string_view id) {
  for (const auto& status : state.extraction->statuses()) {
    if (status.source == id) return true;
  }
  return false;
}

// Whether the session's run, already told to stop, ended within the looks
// allowed; the task sleeps between them, holding no thread.
rt::Task<bool> extraction_wound_down(std::shared_ptr<AppState> state, std::string id) {
  for (int look = 0; look < kWindDownLooks; ++look) {
    if (!extraction_in_flight(*state, id)) co_return true;
    const rt::Duration step = state->wind_down_step;
    co_await rt::sleep_for(step);
  }
  co_return false;
}

Reply delete_sync(AppState& state, const std::string& id, const std::string& mode, std::uint64_t attachments_bytes) {
  const Counts before = count_map(*state.graph, id);
  if (auto done = state.graph->delete_session(id, mode == "delete-nodes"); !done) {
    return std::unexpected(ApiError::from_store(done.error()));
  }
  // The session's job records go before its file; queued wake results after
  // it, once that store is part of the core.
  auto jobs_removed = state.jobs->delete_for_chat(id);
  if (!jobs_removed) return std::unexpected(ApiError::from_store(jobs_removed.error()));
  if (auto done = state.chats->remove(id); !done) return std::unexpected(ApiError::from_store(done.error()));
  // Its attachment folder goes after the file; a folder that stays is
  // unreachable without the record, so the deletion stands.
  (void)state.attachments->remove_session(id);
  state.turns.discard_chat(id);
  // A pass that finds the session gone lets go of what waited for it.
  state.wake->schedule_pump(id);
  const Counts after = count_map(*state.graph, id);
  state.events.emit(AppEvent::chats_changed());
  core::Json stats = {
      {"coverageRows", count_or_null(before.coverage_rows)},
      {"nodesRemoved", removed(before.nodes, after.nodes)},
      {"chainsRemoved", removed(before.chains, after.chains)},
  };
  return json_response(200, {
                                {"ok", true},
                                {"mode", mode},
                                {"stats", std::move(stats)},
                                {"jobsRemoved", *jobs_removed},
                                {"attachmentsBytes", attachments_bytes},
                                {"graphRevision", state.graph->revision()},
                            });
}

// --- Settings and title ----------------------------------------------------

constexpr std::string_view kLevelNames = "off, minimal, low, medium, high, xhigh, max";

std::optional<engine::ThinkingLevel> level_named(std::string_view name) {
  for (auto level : {engine::ThinkingLevel::Off, engine::ThinkingLevel::Minimal, engine::ThinkingLevel::Low,
                     engine::ThinkingLevel::Medium, engine::ThinkingLevel::High, engine::ThinkingLevel::XHigh,
                     engine::ThinkingLevel::Max}) {
    if (engine::to_string(level) == name) return level;
  }
  return std::nullopt;
}

Reply put_settings_sync(AppState& state, std::string_view id, const core::Json& body) {
  auto record = chats::load_session(state, id);
  if (!record) return std::unexpected(std::move(record.error()));
  if (!body.is_object()) return std::unexpected(ApiError::message(400, "the body must be the complete settings object"));
  const auto rows = state.engines->catalog();
  auto row_of = [&](std::string_view provider, std::string_view model) {
    return catalog::find_row(rows, provider, model);
  };

  std::optional<store::session::ModelRef> model;
  if (auto it = body.find("model"); it != body.end() && !it->is_null()) {
    const auto* provider = string_member(*it, "provider");
    const auto* model_id = string_member(*it, "id");
    const std::string p = provider ? *provider : "", m = model_id ? *model_id : "";
    if (row_of(p, m) == nullptr) {
      std::string supported;
      for (const auto& row : rows) supported += (supported.empty() ? "" : ", ") + row.provider + ":" + row.id;
      return std::unexpected(ApiError::message(400, "unknown model " + p + ":" + m + "; supported: " + supported));
    }
    model = store::session::ModelRef{p, m};
  }

  std::optional<engine::ThinkingLevel> level;
  if (const auto* name = string_member(body, "thinkingLevel")) {
    level = level_named(*name);
    if (!level) {
      return std::unexpected(ApiError::message(
          400, "unknown thinking level " + core::utf8::debug_quoted(*name) + "; supported: " + std::string(kLevelNames)));
    }
    // Brought into what the model takes: the one chosen here, else the one
    // the session's turns would use now.
    std::optional<store::session::ModelRef> target = model;
    if (!target) {
      if (auto spec = agents::slots::resolve_conversation(state.resolved_settings(), record->settings)) {
        target = store::session::ModelRef{spec->model.provider, spec->model.id};
      }
    }
    const auto* row = target ? row_of(target->provider, target->id) : nullptr;
    if (row != nullptr && !row->thinking_levels.empty()) level = catalog::clamp_level(*level, row->thinking_levels);
  }

  std::optional<store::SessionModelSettings> settings;
  if (model || level) {
    settings.emplace();
    settings->model = model;
    if (level) settings->thinking_level = std::string(engine::to_string(*level));
  }
  auto updated = state.chats->update(id, [&](store::SessionRecord& r) -> std::expected<void, store::StoreError> {
    r.settings = settings;
    return {};
  });
  if (!updated) return std::unexpected(ApiError::from_store(updated.error()));
  if (!*updated) return std::unexpected(ApiError::unknown_session());
  return json_response(200, {{"settings", store::settings_value(settings)}});
}

Reply rename_sync(AppState& state, std::string_view id, const core::Json& body) {
  const auto* title = string_member(body, "title");
  const std::string trimmed = title ? std::string(core::utf8::trim(*title)) : std::string();
  if (trimmed.empty()) return std::unexpected(ApiError::message(400, "title must be non-empty after trim"));
  if (auto record = chats::load_session(state, id); !record) return std::unexpected(std::move(record.error()));
  auto updated = state.chats->update(id, [&](store::SessionRecord& r) -> std::expected<void, store::StoreError> {
    r.title = trimmed;
    r.title_source = store::TitleSource::User;
    return {};
  });
  if (!updated) return std::unexpected(ApiError::from_store(updated.error()));
  if (!*updated) return std::unexpected(ApiError::unknown_session());
  state.events.emit(AppEvent::chats_changed());
  return json_response(200, {{"title", trimmed}});
}

}  // namespace

namespace routes::chats {

rt::Task<Reply> create(Call& call) {
  auto job = [state = call.state, body = std::move(call.json)] { return create_sync(*state, body); };
  co_return co_await rt::spawn_blocking(std::move(job));
}

rt::Task<Reply> delete_(Call& call) {
  std::optional<std::string> mode;
  for (const auto& [key, value] : call.query) {
    if (key != "mode") continue;
    // One value per key, as for every query of the core.
    if (mode) co_return http::server::Response::text(400, "the query string is malformed");
    mode = value;
  }
  if (mode != "preserve-graph" && mode != "delete-nodes") {
    co_return std::unexpected(
        ApiError::coded(400, "bad_mode", "mode is required: preserve-graph or delete-nodes"));
  }
  auto state = call.state;
  const std::string id(call.capture("id"));
  auto load = [state, id] { return api::chats::load_session(*state, id); };
  auto record = co_await rt::spawn_blocking(std::move(load));
  if (!record) co_return std::unexpected(std::move(record.error()));

  auto handle = state->turns.try_register(id);
  if (!handle) co_return std::unexpected(ApiError::coded(409, "turn_in_flight", "a turn is running"));
  SlotClaim claim(*state, id, std::move(handle));
  auto check_jobs = [state, id] { return jobs_running(*state, id); };
  auto busy = co_await rt::spawn_blocking(check_jobs);
  if (busy) co_return std::unexpected(std::move(*busy));
  // A run still merging would write the session's traces back into the map
  // after they were removed: it stops, and it ends, before anything goes,
  // and no other starts until the deletion is over.
  ExtractionClosed closed(state->extraction, id);
  const bool wound_down = co_await extraction_wound_down(state, id);
  if (!wound_down) {
    co_return std::unexpected(ApiError::coded(503, "extraction_winding_down",
                                              "the session's extraction run is still winding down; retry shortly"));
  }
  // A compaction of the session that already runs finishes first; none
  // starts while the deletion holds the lock.
  auto compaction = state->turns.compaction_lock(id);
  auto held = co_await compaction->lock();
  // A job may have started while the deletion waited.
  busy = co_await rt::spawn_blocking(check_jobs);
  if (busy) co_return std::unexpected(std::move(*busy));

  auto remove = [state, id, mode = *mode, bytes = record->attachments_bytes] {
    return delete_sync(*state, id, mode, bytes);
  };
  co_return co_await rt::spawn_blocking(std::move(remove));
}

rt::Task<Reply> put_settings(Call& call) {
  auto job = [state = call.state, id = std::string(call.capture("id")), body = std::move(call.json)] {
    return put_settings_sync(*state, id, body);
  };
  co_return co_await rt::spawn_blocking(std::move(job));
}

rt::Task<Reply> rename(Call& call) {
  auto job = [state = call.state, id = std::string(call.capture("id")), body = std::move(call.json)] {
    return rename_sync(*state, id, body);
  };
  co_return co_await rt::spawn_blocking(std::move(job));
}

}  // namespace routes::chats
}  // namespace veltrani::api
