// Choosing what a review session asks about: from the due nodes, the most
// urgent few (exam-marked first, then the most overdue, the shallowest, the
// smallest id), posed so that a node comes after every picked node it can be
// reached from along the map's arrows (its prerequisites), shallow levels
// first, alternating between disciplines where the order allows. Cycles
// among the picked nodes never block: the pool's head goes first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace veltrani::store {

// One due node offered for picking.
struct Candidate {
  std::string id;
  std::optional<std::string> discipline;
  std::int64_t overdue_ms = 0;  // now minus the effective due time
  std::uint32_t level = 0;      // depth in the map's derived view
  bool exam_marked = false;     // at least one "exam" highlight
};

// A map arrow as (from id, to id); ids may name nodes that are no candidate.
using ArrowIds = std::pair<std::string, std::string>;

namespace review {

// The picked ids in the order they are to be posed, at most `limit`.
std::vector<std::string> pick(std::vector<Candidate> candidates, const std::vector<ArrowIds>& arrows,
                              std::size_t limit);

}  // namespace review
}  // namespace veltrani::store
