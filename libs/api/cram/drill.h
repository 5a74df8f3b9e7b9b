// Recording a learner's drill of a cram sheet. Each drill item keeps its
// first result only; every newly missed item is graded a miss on its
// proposition in "review.json" (under the key "cram:{sheet}:{drill}", so a
// grade is never applied twice), which brings the fact back the next day.
//
// Lock order: the cram store's lock, then, inside it, the review
// document's; the sheet is read, the document changed and the sheet
// written back under the first, so concurrent drills lose nothing. The
// review document is written before the sheet: a sheet is never saved with
// results whose misses did not reach the ladder.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "api/error.h"
#include "core/json.h"

namespace veltrani::api {

class AppState;

namespace cram {

struct DrillResult {
  std::string drill_id;  // trimmed, never blank
  bool got_it = false;
};

// "results" as a list of {drillId: non-blank string, gotIt: boolean}, in
// order; anything else is 400 with that shape named.
std::expected<std::vector<DrillResult>, ApiError> parse_results(const core::Json& body);

// The number of misses that moved a proposition; 404 "not_found" for an
// unknown sheet, 500 when a file cannot be written. With nothing new,
// nothing is written and nothing announced. File work: run it on the
// blocking pool.
std::expected<std::uint64_t, ApiError> drill(AppState& state, std::string_view sheet_id,
                                             const std::vector<DrillResult>& results, std::int64_t now);

}  // namespace cram
}  // namespace veltrani::api
