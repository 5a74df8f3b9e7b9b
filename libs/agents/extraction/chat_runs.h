// Chat extraction runs: the teaching prose of one study session that the
// map does not cover yet, cut into batches that go one after the other
// through the extractor, the auditor and the merge. A run writes its usage
// into the session file before it announces its end, so a subscriber that
// sees RunFinished finds the usage already saved. A run never announces
// "partial": its outcome is "done", "failed", "aborted" or "refused".
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "agents/extraction/pipeline.h"
#include "platform/rt/task.h"
#include "store/graph/coverage.h"

namespace veltrani::agents::extraction {

struct RunStats {
  std::uint64_t parts = 0;
  std::uint64_t parts_ok = 0;
  std::uint64_t parts_failed = 0;  // an aborted batch is not counted
  std::uint64_t nodes_appended = 0;
  std::uint64_t links_appended = 0;
  std::uint64_t chains_appended = 0;
  std::uint64_t chains_dropped = 0;

  friend bool operator==(const RunStats&, const RunStats&) = default;
};

// The transcript the extractor reads: "TEACHER [{message id}]" and the
// unit's lines for each unit, units parted by one blank line.
std::string session_view(const store::coverage::Batch& batch);

// The whole run, its bookkeeping in the pipeline included. Zero stats when
// nothing is uncovered, the session already has a run in flight or its
// deletion has closed it.
rt::Task<std::expected<RunStats, ExtractError>> run_chat_extraction(std::shared_ptr<ExtractionPipeline> pipeline,
                                                                    std::string session_id);

// After a finished turn: none (nothing to do) when the map is switched off,
// the session is a practice session, or its uncovered prose does not fill
// one batch; otherwise the run's result.
rt::Task<std::expected<std::optional<RunStats>, ExtractError>> maybe_run_chat_extraction(
    std::shared_ptr<ExtractionPipeline> pipeline, std::string session_id);

}  // namespace veltrani::agents::extraction
