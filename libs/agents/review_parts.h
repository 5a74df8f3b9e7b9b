// What a spaced review adds to the practice tutor's prompt: the review
// fragment over the rider's due items with their progress so far, and the
// framing that also picks the practice prompt's wording.
#pragma once

#include <optional>
#include <string>

#include "store/session/record.h"

namespace veltrani::agents {

class ReviewItems;

struct ReviewParts {
  std::string fragment;
  // Every item still in the map was learned outside a course (and the
  // review serves no exam).
  bool own_purposes = false;
};

// None without a review rider. Without a ReviewItems service each node id
// stands for itself (named by its id, in the map, in a course).
std::optional<ReviewParts> review_parts(const store::SessionRecord& record, const ReviewItems* items);

}  // namespace veltrani::agents
