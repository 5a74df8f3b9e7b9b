// The graded answers a review session's transcript holds: practice problems
// concluded with a grade (or dismissed), open responses graded with
// "grade_response", and open responses the learner dismissed. Each becomes
// one event for a node of the session's review rider; a node yields at most
// two (the first answer and one retry). Pure: the record is only read.
//
// Only complete replies count (no error message, not stopped as "aborted"
// or "error"), and only calls with a clean tool result ("isError" false; the
// last such result of a call id wins).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/session/record.h"

namespace veltrani::store {

struct GradeEvent {
  std::string node_id;
  std::string call_id;            // the call that carried the grade
  std::optional<std::string> at;  // that call's result "timestamp", as stored
  std::uint32_t attempt = 1;      // 1 or 2
  ReviewGrade grade = ReviewGrade::Miss;

  friend bool operator==(const GradeEvent&, const GradeEvent&) = default;
};

namespace review {

// In transcript order; empty when the record has no review rider.
std::vector<GradeEvent> graded_answers(const SessionRecord& record);

}  // namespace review
}  // namespace veltrani::store
