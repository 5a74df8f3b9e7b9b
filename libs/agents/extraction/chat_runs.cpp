/*
 * Takes one session from its stored record to merged batches. A token gate may decide whether a
 * run is worth starting; the run itself asks the pipeline for its engines, reads the record and
 * the coverage on a blocking thread, and plans batches from what is uncovered. It then registers
 * one status row per batch and awaits the batches in order, sharing one cancellation token and one
 * stage trace. The closing order matters: usage is saved, the failure note is set or cleared, and
 * the rows are deregistered last. Errors come back only from the steps before registration; batch
 * failures are counted in the stats instead.
 */
#include "agents/extraction/chat_runs.h"

#include <utility>
#include <vector>

#include "core/timefmt.h"
#include "logging/log.h"
#include "platform/rt/blocking.h"

namespace veltrani::agents::extraction {
namespace {

constexpr std::string_view kTarget = "veltrani_agents::extraction";

// What a run reads once at its start.
struct ChatSnapshot {
  std::shared_ptr<const store::SessionRecord> record;
  std::vector<store::ExtractableUnit> uncovered;
};

// Blocking reads, so callers run it through spawn_blocking. A load error is passed on unchanged,
// which keeps a missing session distinct from a store error for settle_early_failure.
std::expected<ChatSnapshot, ExtractError> read_snapshot(const ExtractionPipeline& pipeline,
                                                        const std::string& session_id) {
  auto record = pipeline.load_chat(session_id);
  if (!record) return std::unexpected(std::move(record.error()));
  auto rows = pipeline.graph()->read_coverage();
  if (!rows) return std::unexpected(ExtractError{ExtractError::Store{rows.error().message()}});
  // Computed before the return statement moves the record pointer out; the other way round, this
  // would dereference a moved-from pointer.
  auto uncovered = store::coverage::uncovered_units(**record, rows->records);
  return ChatSnapshot{std::move(*record), std::move(uncovered)};
}

core::Json stats_json(const RunStats& s) {
  core::Json out = core::Json::object();
  out["nodesAppended"] = s.nodes_appended;
  out["linksAppended"] = s.links_appended;
  out["chainsAppended"] = s.chains_appended;
  out["chainsDropped"] = s.chains_dropped;
  return out;
}

// Before registration a refusal or a store error becomes the session's
// failure and an announced "refused"; a missing session leaves no trace.
void settle_early_failure(ExtractionPipeline& pipeline, const std::string& session_id, const ExtractError& error) {
  if (const auto* refused = std::get_if<ExtractError::Refused>(&error.kind)) {
    pipeline.record_failure(session_id, refused->refusal.human(), std::string(refused->refusal.code()));
  } else if (const auto* store_error = std::get_if<ExtractError::Store>(&error.kind)) {
    pipeline.record_failure(session_id, store_error->message, std::nullopt);
  } else {
    return;
  }
  pipeline.emit(RunFinished{session_id, "refused"});
}

}  // namespace

std::string session_view(const store::coverage::Batch& batch) {
  std::string out;
  for (std::size_t i = 0; i < batch.units.size(); ++i) {
    const auto& unit = batch.units[i];
    // The separator goes before the second and later units, so the text ends without a newline and
    // an empty batch gives an empty string.
    if (i > 0) out += "\n\n";
    out += "TEACHER [" + unit.message_id + "]\n";
    for (std::size_t j = 0; j < unit.lines.size(); ++j) {
      if (j > 0) out += "\n";
      out += unit.lines[j];
    }
  }
  return out;
}

std::expected<std::shared_ptr<const store::SessionRecord>, ExtractError> ExtractionPipeline::load_chat(
    std::string_view session_id) const {
  auto outcome = chats_->load(session_id);
  if (!outcome) return std::unexpected(ExtractError{ExtractError::Store{outcome.error().message()}});
  // A load can succeed and still hold no record; that null becomes ChatNotFound here, so callers
  // may dereference the returned pointer unchecked.
  auto record = std::move(*outcome).shared();
  if (!record) return std::unexpected(ExtractError{ExtractError::ChatNotFound{}});
  return record;
}

// Adds one usage entry to the session file by load, change and save. Problems are logged and
// swallowed, so a failed append does not alter the outcome of the run.
void ExtractionPipeline::append_chat_run_usage(const std::string& session_id, const std::string& started_at,
                                               std::uint64_t started_ms, std::optional<core::Json> stats,
                                               const StageTrace& trace) const {
  store::RunUsage usage;
  usage.started_at = started_at;
  const std::uint64_t now_ms = core::timefmt::now_unix_millis();
  usage.at = core::timefmt::iso_from_unix_millis(now_ms);
  // The subtraction is unsigned, so a wall clock set back during the run would wrap to a huge
  // number. A start 60000 ms ahead of now gives 0.
  usage.duration_ms = now_ms >= started_ms ? now_ms - started_ms : 0;
  usage.stats = std::move(stats);
  usage.stages = trace.to_stages();

  // Held until the function returns, so load, push and save form one step for whoever takes the
  // same guard. The record is loaded afresh because the run's snapshot may be stale by now.
  auto lock = chats_->guard(session_id);
  auto outcome = chats_->load(session_id);
  if (!outcome) {
    logging::warn(kTarget, "run-usage append failed", {{"chat", session_id}, {"error", outcome.error().message()}});
    return;
  }
  store::SessionRecord* record = outcome->loaded();
  // The session was deleted while the run was going; saving here would bring its file back.
  if (!record) return;
  // The start stamp is the key of an entry: a second append with the same stamp leaves the first
  // one as it is.
  for (const auto& earlier : record->extractions) {
    if (earlier.started_at == started_at) return;
  }
  record->extractions.push_back(std::move(usage));
  if (auto saved = chats_->save(*record); !saved) {
    logging::warn(kTarget, "run-usage append failed", {{"chat", session_id}, {"error", saved.error().message()}});
  }
}

rt::Task<std::expected<RunStats, ExtractError>> run_chat_extraction(std::shared_ptr<ExtractionPipeline> pipeline,
                                                                    std::string session_id) {
  auto engines = pipeline->admit_stages();
  if (!engines) {
    ExtractError error{ExtractError::Refused{std::move(engines.error())}};
    settle_early_failure(*pipeline, session_id, error);
    co_return std::unexpected(std::move(error));
  }
  // Captures copies, the shared pointer included, so the job on the other thread does not depend
  // on this coroutine's variables.
  auto read = [pipeline, session_id] { return read_snapshot(*pipeline, session_id); };
  auto snapshot = co_await rt::spawn_blocking(std::move(read));
  if (!snapshot) {
    settle_early_failure(*pipeline, session_id, snapshot.error());
    co_return std::unexpected(std::move(snapshot.error()));
  }
  if (snapshot->uncovered.empty()) co_return RunStats{};

  const store::ResolvedSettings settings = pipeline->settings()->resolved();
  std::vector<store::coverage::Batch> batches =
      store::coverage::plan_batches(std::move(snapshot->uncovered), settings.extraction_chunk_tokens);
  // Refers into the snapshot, which stays in the coroutine frame for the whole run. Only the
  // uncovered units were moved out above.
  const store::SessionRecord& record = *snapshot->record;
  std::optional<std::string> discipline;
  if (record.subject) discipline = record.subject->discipline;

  // One stamp for the whole run: the rows carry it, and the usage entry is keyed by it.
  const std::string started_at = pipeline->next_started_at();
  // The rows and the batches get copies of this one token, so a cancel stops the whole run, not a
  // single part.
  rt::CancellationToken cancel;
  std::vector<std::shared_ptr<RunRow>> rows;
  rows.reserve(batches.size());
  for (std::size_t i = 0; i < batches.size(); ++i) {
    RunStatus status;
    status.source = session_id;
    status.title = record.title;
    status.started_at = started_at;
    status.kind = "chat";
    // Parts count from 1: two batches show as 1 of 2 and 2 of 2.
    status.part = static_cast<std::uint32_t>(i + 1);
    status.total = static_cast<std::uint32_t>(batches.size());
    rows.push_back(std::make_shared<RunRow>(std::move(status), cancel));
  }
  // Nothing has been written yet, so a refused registration can simply return zeros, with parts
  // still 0 although batches were planned.
  if (!pipeline->register_run(session_id, rows)) co_return RunStats{};

  const std::uint64_t started_ms = core::timefmt::now_unix_millis();
  RunStats stats;
  stats.parts = batches.size();
  StageTrace trace = StageTrace::create();
  // A failed batch turns this to "failed" and the loop goes on; a later success does not turn it
  // back. A later cancel does replace it with "aborted", while parts_failed keeps the count.
  std::string outcome = "done";
  std::optional<std::string> first_failure;

  for (std::size_t i = 0; i < batches.size(); ++i) {
    if (cancel.is_cancelled()) {
      outcome = "aborted";
      break;
    }
    const auto& batch = batches[i];
    std::string view = session_view(batch);
    std::set<std::string> passages;
    for (const auto& unit : batch.units) passages.insert(unit.message_id);
    std::vector<store::CoverageRow> coverage =
        store::coverage::rows_for_batch(session_id, batch, core::timefmt::now_iso());
    std::function<bool()> present = [chats = pipeline->chats(), session_id] { return chats->exists(session_id); };
    // The trace is passed by address. That holds because the batch is awaited here, with the frame
    // alive, and the batches run one at a time.
    auto result = co_await ExtractionPipeline::run_batch(pipeline, std::move(view), std::move(coverage), rows[i],
                                                         engines->extractor, engines->auditor, session_id,
                                                         std::move(present), &trace, cancel, std::move(passages),
                                                         discipline);
    if (result) {
      stats.parts_ok += 1;
      stats.nodes_appended += result->nodes_created;
      stats.links_appended += result->nodes_linked;
      stats.chains_appended += result->chains_added;
      stats.chains_dropped += result->chains_dropped;
      continue;
    }
    // The token is checked before the error is counted, because a cancelled batch also returns an
    // error and must not show up as a failed part.
    if (cancel.is_cancelled()) {
      logging::info(kTarget, "extraction aborted", {{"chat", session_id}, {"error", result.error()}});
      outcome = "aborted";
      break;
    }
    logging::error(kTarget, "batch failed", {{"chat", session_id}, {"part", i + 1}, {"error", result.error()}});
    stats.parts_failed += 1;
    if (!first_failure) first_failure = result.error();
    outcome = "failed";
  }

  std::optional<core::Json> stats_value;
  // Without one good batch the usage entry carries no stats at all, rather than a row of zeros.
  if (stats.parts_ok > 0) stats_value = stats_json(stats);
  // Only the trace is captured by reference; it outlives the job because the coroutine waits for
  // it below.
  auto append = [pipeline, session_id, started_at, started_ms, stats_value, &trace] {
    pipeline->append_chat_run_usage(session_id, started_at, started_ms, stats_value, trace);
  };
  co_await rt::spawn_blocking(std::move(append));

  // A run aborted before its first good batch takes neither branch, so an earlier failure stays on
  // record. One failed part is enough to record a failure, even if others succeeded.
  if (stats.parts_failed > 0) {
    pipeline->record_failure(session_id,
                             std::to_string(stats.parts_failed) + " of " + std::to_string(stats.parts) +
                                 " extraction part(s) failed: " + first_failure.value_or("unknown error"),
                             std::nullopt);
  } else if (stats.parts_ok > 0) {
    pipeline->clear_failure(session_id);
  }
  // Comes after the failure note as well as the usage, so whoever reacts to the end of the run
  // finds both up to date.
  pipeline->deregister(session_id, outcome);
  co_return stats;
}

rt::Task<std::expected<std::optional<RunStats>, ExtractError>> maybe_run_chat_extraction(
    std::shared_ptr<ExtractionPipeline> pipeline, std::string session_id) {
  const store::ResolvedSettings settings = pipeline->settings()->resolved();
  if (!settings.graph_enabled) co_return std::nullopt;
  // The budget is copied from the same settings value that is compared below, so both steps use
  // one number.
  auto read = [pipeline, session_id, enough = settings.extraction_chunk_tokens]()
      -> std::expected<std::optional<std::uint64_t>, ExtractError> {
    auto record = pipeline->load_chat(session_id);
    if (!record) return std::unexpected(std::move(record.error()));
    if ((*record)->is_practice()) return std::nullopt;
    auto rows = pipeline->graph()->read_coverage();
    if (!rows) return std::unexpected(ExtractError{ExtractError::Store{rows.error().message()}});
    return store::coverage::uncovered_tokens(**record, rows->records, enough);
  };
  auto tokens = co_await rt::spawn_blocking(std::move(read));
  if (!tokens) co_return std::unexpected(std::move(tokens.error()));
  // The budget itself is enough: with 500, a count of 499 stops here and 500 starts a run.
  if (!*tokens || **tokens < settings.extraction_chunk_tokens) co_return std::nullopt;
  auto ran = co_await run_chat_extraction(std::move(pipeline), std::move(session_id));
  if (!ran) co_return std::unexpected(std::move(ran.error()));
  // A value here means the gate let the run start, even if its stats are all zero; an empty
  // optional means it did not.
  co_return std::optional<RunStats>(*ran);
}

}  // namespace veltrani::agents::extraction
