// The rider a review session carries: the exam it serves, the knowledge-map
// nodes picked, when it started, and the graded answers recorded so far.
// Reading never fails: a value without one usable node id is no rider, and
// result entries that break a rule are skipped. Keys other than the listed
// ones are not kept.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace veltrani::store {

enum class ReviewGrade { Good, Partial, Miss };
// "good", "partial", "miss".
std::string_view review_grade_name(ReviewGrade g);
// Exactly one of those three words.
std::optional<ReviewGrade> parse_review_grade(std::string_view text);

struct ReviewResult {
  std::string node_id;
  ReviewGrade grade = ReviewGrade::Miss;
  std::uint32_t attempt = 0;  // 1 for the first answer, 2 after a miss
  std::string call_id;
  std::string at;
};

struct ReviewRider {
  std::vector<std::string> node_ids;  // never empty when read
  std::optional<std::string> exam_id;
  std::string started_at;
  std::vector<ReviewResult> results;

  static std::optional<ReviewRider> from_value(const core::Json& v);
  core::Json to_value() const;
  // The first result for this node and attempt.
  const ReviewResult* result(std::string_view node_id, std::uint32_t attempt) const;
};

namespace review {

// Null for no rider, else the rider's object.
core::Json serialize_rider(const std::optional<ReviewRider>& rider);

}  // namespace review
}  // namespace veltrani::store
