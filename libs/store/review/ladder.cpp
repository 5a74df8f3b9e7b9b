/*
 * Moves a node along the interval ladder when an answer is graded, and works out when the node is
 * really due. Grading writes the strength, the history and the stored due time; the other
 * functions only read them. The effective due time starts from the stored one, and exam caps and
 * the shaky mark can make it earlier but never later.
 */
#include "store/review/ladder.h"

#include <algorithm>
#include <array>
#include <limits>

#include "store/review/dates.h"
#include "store/review/saturate.h"

namespace veltrani::store {
namespace {

// Indexed by the strength after the grade: a good answer at strength 2 gives 3, so 7 days.
// Strength 0 has no interval, so a partial answer there is due again at once.
constexpr std::array<std::int64_t, 6> kIntervalDays = {0, 1, 3, 7, 14, 30};
constexpr std::size_t kHistoryRows = 20;
constexpr std::uint8_t kTopStrength = 5;

}  // namespace

namespace review {

bool apply_grade(NodeReview& node, ReviewGrade grade, std::uint32_t attempt, std::int64_t at, std::string_view key) {
  if (!key.empty()) {
    // Runs before any change, so a repeated answer leaves the node as it was. A key is recognised
    // as long as its row is among those kept.
    for (const auto& row : node.history) {
      if (row.key == key) return false;
    }
  }
  std::string answered = iso(at);
  node.history.push_back(HistoryRow{answered, grade, attempt, std::string(key)});
  if (node.history.size() > kHistoryRows) {
    node.history.erase(node.history.begin(), node.history.end() - kHistoryRows);
  }
  node.last_reviewed = std::move(answered);
  if (attempt > 1) return true;
  switch (grade) {
    case ReviewGrade::Good:
      node.strength = static_cast<std::uint8_t>(std::min(node.strength + 1, int{kTopStrength}));
      break;
    case ReviewGrade::Partial: break;
    case ReviewGrade::Miss: node.strength = 1; break;
  }
  // The index is capped as well, so a strength above 5 already in the node cannot read past the
  // table.
  const std::int64_t interval = kIntervalDays[std::min<std::size_t>(node.strength, kTopStrength)] * kDayMs;
  node.next_due = iso(detail::sat_add(at, interval));
  return true;
}

}  // namespace review

std::optional<std::int64_t> mark_due_ms(const NodeReview& node, std::optional<std::int64_t> mark, std::int64_t now) {
  if (!mark) return std::nullopt;
  const std::optional<std::string>& touch = node.last_reviewed ? node.last_reviewed : node.seeded_at;
  // An unreadable time counts as the earliest possible instant, so a mark then passes as newer.
  const std::int64_t last_touch =
      (touch ? review::parse_iso_ms(*touch) : std::nullopt).value_or(std::numeric_limits<std::int64_t>::min());
  if (*mark <= last_touch) return std::nullopt;
  auto due = review::parse_iso_ms(node.next_due);
  if (due && *due > now) return std::min(now, *mark);
  return std::nullopt;
}

std::optional<std::int64_t> exam_cap_ms(const Exam& exam, const NodeReview& node, std::int64_t now,
                                        const DayZone& zone) {
  const auto exam_day = review::parse_date(exam.date);
  if (!exam_day) return std::nullopt;
  if (now >= local_day_start(zone, *exam_day)) return std::nullopt;
  std::int64_t window_start = now;
  if (auto created = review::parse_iso_ms(exam.created_at)) window_start = std::min(now, *created);
  const std::int64_t eve = *exam_day - 1;
  // Held at the eve, so the span below is never negative.
  const std::int64_t first = std::min(local_day(zone, window_start), eve);

  std::int64_t answers = 0;
  bool last_miss = false;
  for (const auto& row : node.history) {
    auto at = review::parse_iso_ms(row.at);
    // Rows count whatever their attempt, so retries fill the quota too. The last counted row
    // decides whether a miss is open.
    if (!at || *at < window_start) continue;
    ++answers;
    last_miss = row.grade == ReviewGrade::Miss;
  }
  const std::int64_t needed = node.strength < 3 ? 2 : 1;

  std::optional<std::int64_t> miss_cap;
  if (answers > 0 && last_miss) {
    miss_cap = local_day_start(zone, eve);
    if (answers >= needed) return miss_cap;
  }
  if (answers >= needed) return std::nullopt;

  std::int64_t cap;
  const std::int64_t span = eve - first;
  if (span == 0) {
    cap = local_day_start(zone, first);
  } else if (local_day(zone, now) >= eve) {
    return miss_cap;
  } else {
    // The (answers + 1)-th of `needed` reviews lands that share of the way
    // through the window, on the day it ends in.
    std::int64_t target = first + ((answers + 1) * span + needed - 1) / needed - 1;
    // With the exam on day D+10 and a window from D, the span is 9. Needing two reviews gives D +
    // (9 + 1) / 2 - 1 = D+4 for the first and D + (18 + 1) / 2 - 1 = D+8 for the second. The
    // bounds keep the target between the first day and the day before the eve.
    target = std::min(std::max(target, first), *exam_day - 2);
    cap = local_day_start(zone, target);
  }
  return miss_cap ? std::min(cap, *miss_cap) : cap;
}

std::int64_t effective_due_ms(const NodeReview& node, const std::vector<Exam>& exams,
                              std::optional<std::int64_t> mark, std::int64_t now, const DayZone& zone) {
  std::int64_t due = node.next_due_ms();
  for (const auto& exam : exams) {
    if (auto cap = exam_cap_ms(exam, node, now, zone)) due = std::min(due, *cap);
  }
  if (auto marked = mark_due_ms(node, mark, now)) due = std::min(due, *marked);
  return due;
}

}  // namespace veltrani::store
