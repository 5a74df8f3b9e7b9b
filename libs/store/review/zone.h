// Local days: the review schedule counts "today", exam days and the spread
// of first reviews in the learner's calendar days, so every rule that needs
// a day asks a DayZone for the offset from UTC in force at an instant.
// Instants are Unix milliseconds; day numbers count days since 1970-01-01.
// Arithmetic saturates at the 64-bit limits instead of wrapping.
#pragma once

#include <cstdint>
#include <string>

namespace veltrani::store {

inline constexpr std::int64_t kDayMs = 86'400'000;

// Thread-safe; one instance is shared by the review store and its rules.
class DayZone {
 public:
  virtual ~DayZone() = default;
  // A short description for logs and test failures.
  virtual std::string debug() const = 0;
  // The local time's offset from UTC at `utc_ms`; east of UTC is positive.
  virtual std::int64_t offset_ms(std::int64_t utc_ms) const = 0;
};

// The host's own time-zone settings (TZ and the system's zone database, as
// the C library reads them). An instant the C library cannot represent
// gives offset 0. Its debug text is "HostZone".
class HostZone final : public DayZone {
 public:
  std::string debug() const override;
  std::int64_t offset_ms(std::int64_t utc_ms) const override;
};

// The local day of an instant (floor of the local time over a day).
std::int64_t local_day(const DayZone& zone, std::int64_t t);

// The UTC instant at which local day `d` begins. The offset is looked up a
// second time at the local midnight the first lookup gives, so that a day
// beginning just after an offset change starts at the right instant.
std::int64_t local_day_start(const DayZone& zone, std::int64_t d);

namespace review {

// The local date as "Mar 5": English month abbreviation, a space, the day
// without a leading zero. An instant before 1970 local time reads as the
// epoch's day.
std::string short_date(const DayZone& zone, std::int64_t t);

}  // namespace review
}  // namespace veltrani::store
