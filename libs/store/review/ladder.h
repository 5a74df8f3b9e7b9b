// The rules that make review spaced: a graded answer moves a node on the
// interval ladder (0, 1, 3, 7, 14, 30 days by strength), and a node's due
// time is pulled forward by the exams that cover it and by a shaky mark
// newer than its last review. All pure; callers that change a NodeReview
// hold the review store's lock. Instants are Unix milliseconds.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "store/review/doc.h"
#include "store/review/zone.h"

namespace veltrani::store {

namespace review {

// Records the answer and, for a first attempt, moves the node: good raises
// the strength by one up to 5, partial keeps it, miss sets it to 1; the next
// due time is the answer time plus the new strength's interval. A retry
// (attempt above 1) only adds the row and moves `last_reviewed`. The
// history keeps the last 20 rows. False, changing nothing, when `key` is not
// empty and some row already carries it.
bool apply_grade(NodeReview& node, ReviewGrade grade, std::uint32_t attempt, std::int64_t at, std::string_view key);

}  // namespace review

// The due time a shaky mark imposes: none without a mark, for a mark at or
// before the node's last touch (last review, else seeding), or for a node
// already due; otherwise the earlier of now and the mark, so it is due now.
std::optional<std::int64_t> mark_due_ms(const NodeReview& node, std::optional<std::int64_t> mark, std::int64_t now);

// The latest due time an exam allows the node, so that the one or two
// answers it still needs spread over the days from the exam's creation to
// its eve; a last miss pulls it to the eve. None once the exam day has
// begun, for an unreadable exam date, or when the node needs nothing more.
std::optional<std::int64_t> exam_cap_ms(const Exam& exam, const NodeReview& node, std::int64_t now,
                                        const DayZone& zone);

// The node's due time after every exam cap (the caller passes only the
// exams whose scope contains the node) and the shaky mark. A node is due
// when this is at or before now.
std::int64_t effective_due_ms(const NodeReview& node, const std::vector<Exam>& exams,
                              std::optional<std::int64_t> mark, std::int64_t now, const DayZone& zone);

}  // namespace veltrani::store
