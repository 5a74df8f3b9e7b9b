/*
 * Keeps the shared state of extraction runs: the claimed sources with their live rows, the closed
 * sources, the last failures and the events that announce changes. A run claims its source with
 * register_run, reports through set_phase and update_row_usage, and frees the source with
 * deregister. abort_source cancels tokens but leaves the rows in place, so an aborted run still
 * has to deregister. Claims and closes share one mutex, so neither can slip past the other.
 * admit_stages turns the current settings into the two engines a run needs, or into one refusal.
 */
#include "agents/extraction/pipeline.h"

#include <algorithm>

#include "agents/slots.h"
#include "core/timefmt.h"

namespace veltrani::agents::extraction {

std::string_view phase_text(RunPhase phase) {
  switch (phase) {
    case RunPhase::Queued: return "queued";
    case RunPhase::Extracting: return "extracting";
    case RunPhase::Waiting: return "waiting";
    case RunPhase::Auditing: return "auditing";
    case RunPhase::Merging: return "merging";
  }
  // Reached when the value matches no enumerator, such as a number cast to RunPhase. With no
  // default label above, compilers can warn about a phase added without a text.
  return "queued";
}

namespace {

// The part number keeps the rows of one run apart: part 2 of "chat_a" becomes "chat_a#2".
std::string row_id(const RunStatus& s) { return s.source + "#" + std::to_string(s.part); }

// A single-part run shows its bare title; part 2 of 3 of "notes.md" becomes "notes.md 2/3".
std::string row_title(const RunStatus& s) {
  if (s.total <= 1) return s.title;
  return s.title + " " + std::to_string(s.part) + "/" + std::to_string(s.total);
}

// Copies rather than moves, because the run goes on adding to the accumulator after each report.
store::StageUsage stage_usage(const StageAccumulator& acc) {
  store::StageUsage u;
  u.model = acc.model;
  u.steps = acc.steps;
  u.extra = acc.extra;
  return u;
}

}  // namespace

// Takes no lock, so for a live row pass a copy from statuses() or hold the row's mutex. Usage that
// was never reported stays in the object as null instead of being left out.
core::Json map_view(const RunStatus& s) {
  core::Json out = core::Json::object();
  out["id"] = row_id(s);
  out["chatId"] = s.source;
  out["title"] = row_title(s);
  out["phase"] = phase_text(s.phase);
  out["startedAt"] = s.started_at;
  out["usage"] = s.usage;
  return out;
}

// Unlike map_view, this carries the part as a number and leaves the usage out. The locking rule is
// the same.
core::Json activity_view(const RunStatus& s) {
  core::Json out = core::Json::object();
  out["id"] = row_id(s);
  out["chatId"] = s.source;
  out["part"] = s.part;
  out["title"] = row_title(s);
  out["phase"] = phase_text(s.phase);
  out["startedAt"] = s.started_at;
  return out;
}

store::Stages StageTrace::to_stages() const {
  store::Stages stages;
  stages.extractor = stage_usage(extractor);
  stages.auditor = stage_usage(auditor);
  return stages;
}

std::string ExtractError::message() const {
  struct Visit {
    std::string operator()(const Refused& r) const { return r.refusal.human(); }
    std::string operator()(const AlreadyRunning&) const { return "this source already has an extraction run in flight"; }
    std::string operator()(const ChatNotFound&) const { return "chat not found"; }
    std::string operator()(const Store& s) const { return s.message; }
  };
  // Visit needs an overload for each alternative of kind; one added without it stops this line
  // from compiling.
  return std::visit(Visit{}, kind);
}

std::shared_ptr<ExtractionPipeline> ExtractionPipeline::create(std::shared_ptr<const store::GraphStore> graph,
                                                               std::shared_ptr<const store::ChatStore> chats,
                                                               std::shared_ptr<const EngineProvider> engines,
                                                               std::shared_ptr<const SettingsSource> settings,
                                                               std::shared_ptr<const GraphMapSource> map_source) {
  return std::make_shared<ExtractionPipeline>(std::move(graph), std::move(chats), std::move(engines),
                                              std::move(settings), std::move(map_source));
}

// The permits and the start counter belong to the instance, so the stage limits and the uniqueness
// of stamps hold within one pipeline, not across two.
ExtractionPipeline::ExtractionPipeline(std::shared_ptr<const store::GraphStore> graph,
                                       std::shared_ptr<const store::ChatStore> chats,
                                       std::shared_ptr<const EngineProvider> engines,
                                       std::shared_ptr<const SettingsSource> settings,
                                       std::shared_ptr<const GraphMapSource> map_source)
    : graph_(std::move(graph)),
      chats_(std::move(chats)),
      engines_(std::move(engines)),
      settings_(std::move(settings)),
      map_source_(std::move(map_source)),
      extract_permits_(std::make_shared<rt::Semaphore>(kExtractPermits)),
      audit_permits_(std::make_shared<rt::Semaphore>(kAuditPermits)),
      events_(kEventCapacity) {}

// Both checks and the claim happen under one lock, so two callers racing for a source can't both
// win.
bool ExtractionPipeline::register_run(const std::string& source, std::vector<std::shared_ptr<RunRow>> rows) {
  std::lock_guard lock(runs_mu_);
  if (closed_.contains(source)) return false;
  auto it = runs_.find(source);
  // An entry with no rows does not hold the source; the assignment below replaces it.
  if (it != runs_.end() && !it->second.empty()) return false;
  runs_[source] = std::move(rows);
  return true;
}

// Leaves closed_ alone: a source closed during its run stays closed after the run is released.
void ExtractionPipeline::deregister(const std::string& source, std::string_view outcome) {
  {
    std::lock_guard lock(runs_mu_);
    if (auto it = runs_.find(source); it != runs_.end()) runs_.erase(it);
  }
  emit(RunFinished{source, std::string(outcome)});
}

bool ExtractionPipeline::close_source(std::string_view source) {
  {
    std::lock_guard lock(runs_mu_);
    // The mark goes in before the abort. A run that registered earlier is found and cancelled
    // below, and one that comes later is refused; in the opposite order a run could register
    // between the two steps and escape both. The lock is released first because abort_source takes
    // the same non-recursive mutex.
    closed_.emplace(source);
  }
  return abort_source(source);
}

void ExtractionPipeline::reopen_source(std::string_view source) {
  std::lock_guard lock(runs_mu_);
  // Erases through the iterator to take away a single close. Erasing by key would drop all equal
  // entries of the multiset and undo nested closes at once.
  if (auto it = closed_.find(source); it != closed_.end()) closed_.erase(it);
}

// Returns true also for a run that was already cancelled, as long as its rows are still
// registered.
bool ExtractionPipeline::abort_source(std::string_view source) {
  std::lock_guard lock(runs_mu_);
  auto it = runs_.find(source);
  if (it == runs_.end() || it->second.empty()) return false;
  for (const auto& row : it->second) {
    std::lock_guard row_lock(row->mutex);
    row->cancel.cancel();
  }
  return true;
}

std::vector<RunStatus> ExtractionPipeline::statuses() const {
  std::vector<RunStatus> out;
  {
    std::lock_guard lock(runs_mu_);
    for (const auto& [source, rows] : runs_) {
      for (const auto& row : rows) {
        std::lock_guard row_lock(row->mutex);
        out.push_back(row->status);
      }
    }
  }
  // The rows were gathered by source name, parts in registered order. Rows of one run share a
  // stamp, so the sort must be stable to keep that part order.
  std::stable_sort(out.begin(), out.end(),
                   [](const RunStatus& a, const RunStatus& b) { return a.started_at < b.started_at; });
  return out;
}

void ExtractionPipeline::record_failure(const std::string& source, std::string message,
                                        std::optional<std::string> code) {
  RunFailure failure{core::timefmt::now_iso(), std::move(message), std::move(code)};
  std::lock_guard lock(failures_mu_);
  // Replaces the whole earlier record, so an old code does not survive a newer failure that has
  // none.
  failures_.insert_or_assign(source, std::move(failure));
}

std::optional<RunFailure> ExtractionPipeline::last_failure(std::string_view source) const {
  std::lock_guard lock(failures_mu_);
  auto it = failures_.find(source);
  if (it == failures_.end()) return std::nullopt;
  return it->second;
}

void ExtractionPipeline::clear_failure(std::string_view source) {
  std::lock_guard lock(failures_mu_);
  if (auto it = failures_.find(source); it != failures_.end()) failures_.erase(it);
}

std::string ExtractionPipeline::next_started_at() {
  std::string now = core::timefmt::now_iso();
  // The clock may give two calls the same text; the counter value still differs, as in "...Z#0"
  // and "...Z#1".
  const std::uint64_t n = run_counter_.fetch_add(1, std::memory_order_seq_cst);
  return now + "#" + std::to_string(n);
}

void ExtractionPipeline::set_phase(RunRow& row, RunPhase phase) {
  // The source and part are copied out under the row's lock, and the event is sent after its
  // release, so sending never runs with the row locked.
  PhaseChanged event;
  {
    std::lock_guard lock(row.mutex);
    row.status.phase = phase;
    event.source = row.status.source;
    event.part = row.status.part;
  }
  event.phase = phase;
  emit(std::move(event));
}

void ExtractionPipeline::update_row_usage(RunRow& row, const StageTrace& trace) {
  // The JSON is built before the row is locked, to keep the lock short. That lock does not cover
  // the trace, so nobody may change the trace during this call. No event is sent.
  core::Json usage = store::to_json(trace.to_stages());
  std::lock_guard lock(row.mutex);
  row.status.usage = std::move(usage);
}

std::expected<StageEngines, Refusal> ExtractionPipeline::admit_stages() const {
  // One snapshot serves both passes, so a settings change midway can't give the two roles
  // different settings.
  const store::ResolvedSettings settings = settings_->resolved();
  std::vector<slots::Slot> missing;
  // The first pass looks for unconfigured slots alone and finishes both roles before refusing, so
  // the caller learns of all of them at once.
  for (slots::Role role : {slots::Role::Extractor, slots::Role::Auditor}) {
    auto resolved = slots::resolve_role(settings, role);
    if (resolved) continue;
    const auto* unconfigured = std::get_if<Refusal::ModelsNotConfigured>(&resolved.error().reason);
    // Other errors are left to admit_role below. An unconfigured slot of the auditor is therefore
    // reported ahead of a different refusal of the extractor.
    if (!unconfigured) continue;
    for (slots::Slot slot : unconfigured->slots) {
      // Both roles can lack the same slot; it is listed once, in the order first met.
      if (std::find(missing.begin(), missing.end(), slot) == missing.end()) missing.push_back(slot);
    }
  }
  if (!missing.empty()) return std::unexpected(Refusal{Refusal::ModelsNotConfigured{std::move(missing)}});
  auto extractor = slots::admit_role(*engines_, settings, slots::Role::Extractor);
  if (!extractor) return std::unexpected(std::move(extractor.error()));
  auto auditor = slots::admit_role(*engines_, settings, slots::Role::Auditor);
  if (!auditor) return std::unexpected(std::move(auditor.error()));
  return StageEngines{std::move(*extractor), std::move(*auditor)};
}

}  // namespace veltrani::agents::extraction
