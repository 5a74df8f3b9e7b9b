// ExtractionPipeline: the one process-wide state of knowledge extraction.
// It holds the stores and model services that extraction uses, the two
// stage limits (three batches in their extractor conversation at once, one
// batch in its auditor conversation and merge), the runs in flight with one
// live status row per part, the last failure of each source, the counter
// that makes run start stamps unique, and a broadcast of pipeline events
// (the last 256 kept for each subscriber; one that falls further behind is
// told how many it lost).
//
// At most one run per source is in flight. A run's rows share one
// cancellation token, so cancelling through any row cancels the whole run.
// Every operation here takes only short locks (never across a wait) and may
// be called from any thread: `runs` before a row, `failures` alone; events
// are sent after the locks are released.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "agents/engine_provider.h"
#include "agents/refusal.h"
#include "agents/subagents/deps.h"
#include "agents/tools/graphmap.h"
#include "core/json.h"
#include "platform/rt/broadcast.h"
#include "platform/rt/cancellation.h"
#include "platform/rt/semaphore.h"
#include "platform/rt/task.h"
#include "store/graph/merge.h"
#include "store/graph/store.h"
#include "store/session/store.h"
#include "store/session/usage.h"

namespace veltrani::agents::extraction {

using subagents::SettingsSource;

enum class RunPhase : std::uint8_t { Queued = 0, Extracting = 1, Waiting = 2, Auditing = 3, Merging = 4 };

// "queued", "extracting", "waiting", "auditing", "merging".
std::string_view phase_text(RunPhase phase);

struct RunStatus {
  std::string source;
  std::string title;
  std::string started_at;
  core::Json usage = nullptr;  // null, or the run's stages as last reported
  std::string kind;            // "chat" or "notes"
  std::uint32_t part = 1;
  std::uint32_t total = 1;
  RunPhase phase = RunPhase::Queued;

  friend bool operator==(const RunStatus&, const RunStatus&) = default;
};

// The map status view: {"id", "chatId", "title", "phase", "startedAt", "usage"}.
core::Json map_view(const RunStatus& status);
// The activity view: {"id", "chatId", "part", "title", "phase", "startedAt"}.
core::Json activity_view(const RunStatus& status);

// One part's live row. Change it only through set_phase and update_row_usage.
struct RunRow {
  RunRow(RunStatus s, rt::CancellationToken token) : status(std::move(s)), cancel(std::move(token)) {}

  std::mutex mutex;
  RunStatus status;
  rt::CancellationToken cancel;
};

struct RunFailure {
  std::string at;
  std::string message;
  std::optional<std::string> code;

  friend bool operator==(const RunFailure&, const RunFailure&) = default;
};

struct PhaseChanged {
  std::string source;
  std::uint32_t part = 0;
  RunPhase phase = RunPhase::Queued;
  friend bool operator==(const PhaseChanged&, const PhaseChanged&) = default;
};
// outcome: "done", "partial", "failed", "aborted" or "refused".
struct RunFinished {
  std::string source;
  std::string outcome;
  friend bool operator==(const RunFinished&, const RunFinished&) = default;
};
struct GraphChanged {
  std::uint64_t revision = 0;
  friend bool operator==(const GraphChanged&, const GraphChanged&) = default;
};
using PipelineEvent = std::variant<PhaseChanged, RunFinished, GraphChanged>;

// The model usage of one run's two stages; every batch of the run adds to it.
struct StageAccumulator {
  std::vector<store::CallUsage> steps;
  std::optional<std::string> model;  // "{provider}:{model id}" once known
  core::Json extra = core::Json::object();
};

struct StageTrace {
  StageAccumulator extractor;
  StageAccumulator auditor;

  static StageTrace create() { return {}; }
  // Both stages present, whatever they hold.
  store::Stages to_stages() const;
};

struct ExtractError {
  struct Refused {
    Refusal refusal;
  };
  struct AlreadyRunning {};
  struct ChatNotFound {};
  struct Store {
    std::string message;
  };
  std::variant<Refused, AlreadyRunning, ChatNotFound, Store> kind;

  std::string message() const;
};

// The extractor's and the auditor's engines.
struct StageEngines {
  slots::EngineHandle extractor;
  slots::EngineHandle auditor;
};

struct ImportOutcome;  // notes_import.h

// A batch's four counts come straight from the merge.
using BatchCounts = store::Merged;

class ExtractionPipeline {
 public:
  static constexpr std::size_t kEventCapacity = 256;
  static constexpr std::size_t kExtractPermits = 3;
  static constexpr std::size_t kAuditPermits = 1;

  static std::shared_ptr<ExtractionPipeline> create(std::shared_ptr<const store::GraphStore> graph,
                                                    std::shared_ptr<const store::ChatStore> chats,
                                                    std::shared_ptr<const EngineProvider> engines,
                                                    std::shared_ptr<const SettingsSource> settings,
                                                    std::shared_ptr<const GraphMapSource> map_source);

  ExtractionPipeline(std::shared_ptr<const store::GraphStore> graph, std::shared_ptr<const store::ChatStore> chats,
                     std::shared_ptr<const EngineProvider> engines, std::shared_ptr<const SettingsSource> settings,
                     std::shared_ptr<const GraphMapSource> map_source);
  ExtractionPipeline(const ExtractionPipeline&) = delete;
  ExtractionPipeline& operator=(const ExtractionPipeline&) = delete;

  // Every event sent from now on.
  rt::BroadcastReceiver<PipelineEvent> subscribe() { return events_.subscribe(); }
  // Dropped when nobody listens; never waits.
  void emit(PipelineEvent event) { events_.send(std::move(event)); }

  // Claims the source with its rows; false (rows dropped) when a run of the
  // source is in flight or the source is closed.
  bool register_run(const std::string& source, std::vector<std::shared_ptr<RunRow>> rows);
  // Releases the source and announces RunFinished, also for an unknown source.
  void deregister(const std::string& source, std::string_view outcome);
  // Cancels the source's run; false when none is in flight.
  bool abort_source(std::string_view source);
  // For a deletion of the source: cancels its run, as abort_source, and
  // refuses every run of it that would register until the source is
  // reopened, so that nothing the deletion removes is written back behind
  // it. Closes of one source nest.
  bool close_source(std::string_view source);
  void reopen_source(std::string_view source);
  // Every part of every run in flight, by start stamp (byte order), each
  // run's parts in part order.
  std::vector<RunStatus> statuses() const;

  void record_failure(const std::string& source, std::string message, std::optional<std::string> code);
  std::optional<RunFailure> last_failure(std::string_view source) const;
  void clear_failure(std::string_view source);

  // "{now_iso}#{n}" with n counting up from 0 across the process.
  std::string next_started_at();

  void set_phase(RunRow& row, RunPhase phase);
  void update_row_usage(RunRow& row, const StageTrace& trace);

  // Both roles' engines; unconfigured slots of both roles are named in one
  // refusal, any other refusal is the first role's that meets it.
  std::expected<StageEngines, Refusal> admit_stages() const;

  // The "graph so far" text of what `source` already contributed (none when
  // it contributed no node) and the ids of its nodes; or a store error's text.
  struct Digest {
    std::optional<std::string> text;
    std::set<std::string> known_ids;
  };
  std::expected<Digest, std::string> source_digest(std::string_view source) const;

  // The session, shared with the store's other readers; ChatNotFound when
  // missing or stored by a newer build.
  std::expected<std::shared_ptr<const store::SessionRecord>, ExtractError> load_chat(std::string_view session_id) const;
  // Appends the run's usage to the session under the store's writer lock,
  // once per start stamp; a missing session is left alone and a store
  // error is logged, never returned. `stats` only when a part merged.
  void append_chat_run_usage(const std::string& session_id, const std::string& started_at,
                             std::uint64_t started_ms, std::optional<core::Json> stats, const StageTrace& trace) const;

  // One batch of a run through the extractor, the auditor and the merge;
  // the merge's counts, or why the batch ended ("aborted" when cancelled).
  // `trace` belongs to the run and must outlive the call.
  static rt::Task<std::expected<BatchCounts, std::string>> run_batch(
      std::shared_ptr<ExtractionPipeline> pipeline, std::string batch_text, std::vector<store::CoverageRow> coverage,
      std::shared_ptr<RunRow> row, slots::EngineHandle extractor, slots::EngineHandle auditor, std::string source,
      std::function<bool()> source_present, StageTrace* trace, rt::CancellationToken cancel,
      std::optional<std::set<std::string>> passage_ids, std::optional<std::string> subject);

  // One notes file through extraction, to the end of its run (notes_import.h).
  static rt::Task<ImportOutcome> import_notes(std::shared_ptr<ExtractionPipeline> pipeline, std::string path,
                                              std::string text);

  const std::shared_ptr<const store::GraphStore>& graph() const { return graph_; }
  const std::shared_ptr<const store::ChatStore>& chats() const { return chats_; }
  const std::shared_ptr<const EngineProvider>& engines() const { return engines_; }
  const std::shared_ptr<const SettingsSource>& settings() const { return settings_; }
  const std::shared_ptr<const GraphMapSource>& map_source() const { return map_source_; }
  const std::shared_ptr<rt::Semaphore>& extract_permits() const { return extract_permits_; }
  const std::shared_ptr<rt::Semaphore>& audit_permits() const { return audit_permits_; }

 private:
  std::shared_ptr<const store::GraphStore> graph_;
  std::shared_ptr<const store::ChatStore> chats_;
  std::shared_ptr<const EngineProvider> engines_;
  std::shared_ptr<const SettingsSource> settings_;
  std::shared_ptr<const GraphMapSource> map_source_;
  std::shared_ptr<rt::Semaphore> extract_permits_;
  std::shared_ptr<rt::Semaphore> audit_permits_;
  rt::Broadcast<PipelineEvent> events_;
  mutable std::mutex runs_mu_;
  std::map<std::string, std::vector<std::shared_ptr<RunRow>>, std::less<>> runs_;
  std::multiset<std::string, std::less<>> closed_;  // under runs_mu_
  std::atomic<std::uint64_t> run_counter_{0};
  mutable std::mutex failures_mu_;
  std::map<std::string, RunFailure, std::less<>> failures_;
};

}  // namespace veltrani::agents::extraction
