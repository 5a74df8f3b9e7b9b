// Notes import: a notes file becomes an extraction source of its own,
// named by its path's exact bytes, cut into chunks of whole lines under the
// extraction budget, each chunk one batch through the extractor, the
// auditor and the merge. The source's entry in the map's sources table is
// written before the first batch and gains one run record per import; the
// source is sealed with a checkpoint only when every chunk merged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agents/extraction/pipeline.h"
#include "agents/refusal.h"

namespace veltrani::agents::extraction {

// "src_" and the first 8 bytes of the path's SHA-256, in lower-case hex.
std::string notes_source_id(std::string_view path);

// Whole lines (a CR before the LF dropped) joined by LF; a chunk closes
// before a line that would pass the budget and once it reaches it. Lines
// cost bytes / 4 rounded up, at least 1; a long line is a chunk of its own.
std::vector<std::string> chunk_notes(std::string_view text, std::uint64_t budget);

struct ImportTally {
  std::uint64_t batches = 0;
  std::uint64_t merged = 0;
  std::uint64_t failed = 0;
  std::uint64_t nodes_appended = 0;
  std::uint64_t links_appended = 0;
  std::uint64_t chains_appended = 0;
  std::uint64_t chains_dropped = 0;

  friend bool operator==(const ImportTally&, const ImportTally&) = default;
};

struct ImportOutcome {
  struct Refused {
    Refusal refusal;
  };
  struct Busy {};
  struct Failed {
    std::string message;
  };
  // Ended before every chunk merged: "partial", "failed" or "aborted".
  struct Incomplete {
    std::string message;
    ImportTally tally;
    std::string outcome;
  };
  struct Completed {
    ImportTally tally;
  };
  std::variant<Refused, Busy, Failed, Incomplete, Completed> value;
};

}  // namespace veltrani::agents::extraction
