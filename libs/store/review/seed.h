// Bringing knowledge-map nodes under review. Every offered node without an
// entry gets one whose strength and first due time depend on how it came to
// be known: highlighted as confusing or marked shaky (strength 0, due now),
// already in the map at the first seeding (strength 2, spread over the next
// three local days by a hash of its id, so each node always lands on the
// same day), or new since then (strength 1, due a day after its creation).
// Entries are never removed or changed here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/review/doc.h"
#include "store/review/zone.h"

namespace veltrani::store {

// One map node offered for seeding.
struct SeedNode {
  std::optional<std::string> created_at;
  std::string id;
  bool confusing = false;  // at least one "confusing" highlight
  bool shaky = false;      // carries the shaky mark
};

namespace review {

// The first call on a document (no `initialized_at`) stamps it and seeds
// every node as already known; an id offered twice is seeded by its first
// occurrence. Whether the document changed.
bool seed(ReviewDoc& doc, const std::vector<SeedNode>& nodes, std::int64_t now, const DayZone& zone);

}  // namespace review
}  // namespace veltrani::store
