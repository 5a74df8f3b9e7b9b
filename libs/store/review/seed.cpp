/*
 * Adds the missing review entries in one pass over the offered nodes, changing the caller's
 * document in memory and leaving the saving to the caller. One reading of the time serves the
 * whole pass, so its entries share one stamp.
 */
#include "store/review/seed.h"

#include "store/review/dates.h"
#include "store/review/saturate.h"

namespace veltrani::store::review {
namespace {

// 64-bit FNV-1a of the id's bytes.
std::uint64_t fnv1a(std::string_view s) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

// 1 to 3 days ahead.
std::int64_t spread_days(std::string_view id) {
  return id.empty() ? 3 : 1 + static_cast<std::int64_t>(fnv1a(id) % 3);
}

}  // namespace

bool seed(ReviewDoc& doc, const std::vector<SeedNode>& nodes, std::int64_t now, const DayZone& zone) {
  // Read before the stamp is set below, since the stamp is what tells a later call from the first.
  const bool first_seeding = !doc.initialized_at;
  bool changed = false;
  const std::string stamp = iso(now);
  if (first_seeding) {
    doc.initialized_at = stamp;
    changed = true;
  }
  for (const auto& node : nodes) {
    // The position found here also serves as the insertion hint below.
    auto slot = doc.nodes.lower_bound(node.id);
    if (slot != doc.nodes.end() && slot->first == node.id) continue;
    NodeReview entry;
    std::int64_t due;
    if (node.confusing) {
      entry.seeded = Seeded::Confusing;
      entry.strength = 0;
      due = now;
    } else if (node.shaky) {
      entry.seeded = Seeded::Shaky;
      entry.strength = 0;
      due = now;
    } else if (first_seeding) {
      entry.seeded = Seeded::Existing;
      entry.strength = 2;
      // At 23:30 UTC on Mar 5 and +2h the local day is Mar 6; one day ahead is Mar 7, which starts
      // at 22:00 UTC on Mar 6.
      due = local_day_start(zone, detail::sat_add(local_day(zone, now), spread_days(node.id)));
    } else {
      entry.seeded = Seeded::New;
      entry.strength = 1;
      auto created = node.created_at ? parse_iso_ms(*node.created_at) : std::nullopt;
      due = detail::sat_add(created.value_or(now), kDayMs);
    }
    entry.next_due = iso(due);
    entry.seeded_at = stamp;
    doc.nodes.emplace_hint(slot, node.id, std::move(entry));
    changed = true;
  }
  return changed;
}

}  // namespace veltrani::store::review
