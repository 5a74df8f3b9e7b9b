/*
 * Turns the posted results of a drill into stored first answers and, for the misses, grades in the
 * review document. parse_results settles the shape of the whole list before any file is touched.
 * drill then holds the cram store's lock from reading the sheet to writing it back, picks out the
 * new answers in memory, and grades the misses inside one update of the review document.
 */
#include "api/cram/drill.h"

#include <algorithm>
#include <utility>

#include "api/events.h"
#include "api/review/live.h"
#include "api/review/request.h"
#include "api/state.h"
#include "core/utf8.h"
#include "store/review/dates.h"
#include "store/review/ladder.h"

namespace veltrani::api::cram {
namespace {

ApiError bad_results() {
  return ApiError::message(400, "results must be a list of {drillId: string, gotIt: boolean}");
}

ApiError unknown_sheet() { return ApiError::coded(404, "not_found", "unknown cram sheet"); }

struct Miss {
  std::string node_id;
  std::string key;
};

}  // namespace

std::expected<std::vector<DrillResult>, ApiError> parse_results(const core::Json& body) {
  const core::Json* results = review::member(body, "results");
  if (results == nullptr || !results->is_array()) return std::unexpected(bad_results());
  std::vector<DrillResult> out;
  for (const auto& e : *results) {
    const core::Json* id = review::member(e, "drillId");
    const core::Json* got = review::member(e, "gotIt");
    if (id == nullptr || !id->is_string() || got == nullptr || !got->is_boolean()) {
      return std::unexpected(bad_results());
    }
    std::string trimmed(core::utf8::trim(id->get_ref<const std::string&>()));
    if (trimmed.empty()) return std::unexpected(bad_results());
    out.push_back({std::move(trimmed), got->get<bool>()});
  }
  return out;
}

std::expected<std::uint64_t, ApiError> drill(AppState& state, std::string_view sheet_id,
                                             const std::vector<DrillResult>& results, std::int64_t now) {
  const store::CramStore& sheets = *state.cram;
  auto lock = sheets.guard();
  auto sheet = sheets.get_unlocked(sheet_id);
  if (!sheet) return std::unexpected(unknown_sheet());

  bool fresh = false;
  std::vector<Miss> misses;
  for (const auto& r : results) {
    // This is the map filled below, so a repeat within one request is dropped too: for d1 true,
    // then d1 false, the first stays and no miss is graded.
    if (sheet->drill_results.contains(r.drill_id)) continue;
    auto item = std::ranges::find(sheet->drill, r.drill_id, &store::DrillItem::id);
    // An id that is not on the sheet is skipped, not refused; the other answers still count.
    if (item == sheet->drill.end()) continue;
    sheet->drill_results.emplace(r.drill_id, r.got_it);
    fresh = true;
    if (!r.got_it) misses.push_back({item->node_id, "cram:" + sheet->id + ":" + r.drill_id});
  }
  if (!fresh) return 0;

  std::uint64_t demoted = 0;
  if (!misses.empty()) {
    auto grade = [&](store::ReviewDoc& doc) -> std::expected<std::uint64_t, review::Refusal> {
      std::uint64_t n = 0;
      for (const auto& miss : misses) {
        auto [entry, added] = doc.nodes.try_emplace(miss.node_id);
        // A proposition without a review entry gets one, due at `now`, so that the grade has
        // something to act on.
        if (added) {
          entry->second.strength = 1;
          entry->second.next_due = store::review::iso(now);
          entry->second.seeded = store::Seeded::New;
          entry->second.seeded_at = store::review::iso(now);
        }
        if (store::review::apply_grade(entry->second, store::ReviewGrade::Miss, 1, now, miss.key)) ++n;
      }
      return n;
    };
    // A failure here returns before the sheet is written, so the same answers still count as new
    // when they are sent again.
    auto updated = state.review->update(grade);
    if (!updated) return std::unexpected(std::move(updated.error().error));
    demoted = updated->value;
  }
  if (auto written = sheets.put_unlocked(*sheet); !written) {
    return std::unexpected(ApiError::from_store(written.error()));
  }
  state.events.emit(AppEvent::review_changed());
  return demoted;
}

}  // namespace veltrani::api::cram
