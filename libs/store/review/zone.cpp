#include "store/review/zone.h"

#include <ctime>

#include "store/review/dates.h"
#include "store/review/saturate.h"

namespace veltrani::store {

std::string HostZone::debug() const { return "HostZone"; }

std::int64_t HostZone::offset_ms(std::int64_t utc_ms) const {
  // Whole seconds rounded toward minus infinity: the millisecond part never
  // moves an instant across an offset change.
  std::int64_t secs = utc_ms / 1000;
  if (utc_ms % 1000 < 0) --secs;
  static_assert(sizeof(std::time_t) >= sizeof(std::int64_t), "every instant must fit time_t");
  const auto t = static_cast<std::time_t>(secs);
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return 0;
  return static_cast<std::int64_t>(local.tm_gmtoff) * 1000;
}

std::int64_t local_day(const DayZone& zone, std::int64_t t) {
  const std::int64_t local = detail::sat_add(t, zone.offset_ms(t));
  std::int64_t d = local / kDayMs;
  if (local % kDayMs < 0) --d;
  return d;
}

std::int64_t local_day_start(const DayZone& zone, std::int64_t d) {
  const std::int64_t u = detail::sat_mul(d, kDayMs);
  const std::int64_t o1 = zone.offset_ms(u);
  const std::int64_t o2 = zone.offset_ms(detail::sat_sub(u, o1));
  return detail::sat_sub(u, o2);
}

namespace review {

std::string short_date(const DayZone& zone, std::int64_t t) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::int64_t l = detail::sat_add(t, zone.offset_ms(t));
  if (l <= 0) l = 0;
  const std::string text = iso(l);
  // The calendar fields sit at fixed places for years up to 9999; past that
  // the text is longer and what is read there falls back as below.
  std::int64_t month = num(text, 5, 7).value_or(1);
  if (month < 1) month = 1;
  if (month > 12) month = 12;
  const std::int64_t day = num(text, 8, 10).value_or(1);
  std::string out = kMonths[month - 1];
  out += ' ';
  out += std::to_string(day);
  return out;
}

}  // namespace review
}  // namespace veltrani::store
