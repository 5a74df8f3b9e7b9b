/*
 * Checks the turning of instants into local days, of days back into their starting instants, and
 * of instants into short labels. Made-up zones come first, because they can place an offset change
 * at any chosen hour, even around midnight. The last part runs the same day arithmetic on the
 * host's C library with real zones, which means switching the process-wide TZ setting and putting
 * it back.
 */
#include "store/review/zone.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "store/review/dates.h"
#include "store/review/testing/test_zones.h"

namespace veltrani::store {
namespace {

using testing::FixedZone;
using testing::kHourMs;
using testing::StepZone;

std::int64_t ms(std::string_view iso) { return review::parse_iso_ms(iso).value(); }
// The day number of a calendar date; a date that cannot be read throws and fails the test.
std::int64_t day(std::string_view date) { return review::parse_date(date).value(); }

TEST(LocalDays, DayOfAnInstantRoundsTowardMinusInfinity) {
  const FixedZone utc(0), east(2 * kHourMs), west(-5 * kHourMs);
  // Plain division would cut -1 ms to day 0; the negative remainder is what moves it down to -1.
  EXPECT_EQ(local_day(utc, -1), -1);
  EXPECT_EQ(local_day(utc, 0), 0);
  // 22:00 UTC plus two hours is exactly local midnight and belongs to the new day; one millisecond
  // less, on the next line, still belongs to the old one.
  EXPECT_EQ(local_day(east, ms("2025-03-05T22:00:00Z")), day("2025-03-06"));
  EXPECT_EQ(local_day(east, ms("2025-03-05T21:59:59.999Z")), day("2025-03-05"));
  EXPECT_EQ(local_day(west, ms("2025-03-05T04:59:59.999Z")), day("2025-03-04"));
  // The instant is not negative but its local time is, -18,000,000 ms, so the rounding must follow
  // the offset.
  EXPECT_EQ(local_day(west, 0), -1);
}

TEST(LocalDays, DayStartAcrossOffsetChanges) {
  const std::int64_t d = day("2025-03-30");
  // Midnight of that date in UTC. The offset changes and expected starts below are written
  // relative to it, or to the midnight after it.
  const std::int64_t u = d * kDayMs;
  const std::int64_t next = u + kDayMs;
  struct Case {
    std::string what;
    std::shared_ptr<DayZone> zone;
    std::int64_t day;
    std::int64_t want;
  };
  // Take the spring change east, +1h to +2h at u + 1h. Day d is looked up at u, before the change,
  // and starts at u - 1h. The next day is looked up at next, after it, and starts at next - 2h.
  // That leaves 23 hours between the two starts, which a fixed 24-hour step would miss.
  const Case cases[] = {
      {"fixed +2h", std::make_shared<FixedZone>(2 * kHourMs), d, u - 2 * kHourMs},
      {"spring forward east, on the day", std::make_shared<StepZone>(u + kHourMs, kHourMs, 2 * kHourMs), d,
       u - kHourMs},
      {"spring forward east, the day after", std::make_shared<StepZone>(u + kHourMs, kHourMs, 2 * kHourMs), d + 1,
       next - 2 * kHourMs},
      {"fall back east, on the day", std::make_shared<StepZone>(u + kHourMs, 2 * kHourMs, kHourMs), d,
       u - 2 * kHourMs},
      {"fall back east, the day after", std::make_shared<StepZone>(u + kHourMs, 2 * kHourMs, kHourMs), d + 1,
       next - kHourMs},
      {"spring forward west, on the day", std::make_shared<StepZone>(u + 7 * kHourMs, -5 * kHourMs, -4 * kHourMs), d,
       u + 5 * kHourMs},
      {"spring forward west, the day after",
       std::make_shared<StepZone>(u + 7 * kHourMs, -5 * kHourMs, -4 * kHourMs), d + 1, next + 4 * kHourMs},
      // Local midnight is skipped (23:30 jumps to 00:30): one lookup at u
      // would land on 23:00 of the day before; the second lands inside d.
      {"midnight skipped", std::make_shared<StepZone>(u - 10 * kHourMs - kHourMs / 2, 10 * kHourMs, 11 * kHourMs), d,
       u - 10 * kHourMs},
      // Local midnight happens twice: the day starts at the second one.
      {"midnight repeated", std::make_shared<StepZone>(u - 10 * kHourMs - kHourMs / 2, 11 * kHourMs, 10 * kHourMs),
       d, u - 10 * kHourMs},
  };
  for (const auto& c : cases) {
    const std::int64_t start = local_day_start(*c.zone, c.day);
    EXPECT_EQ(start, c.want) << c.what << ": " << review::iso(start);
    // The way back must agree: a start that falls too early would be counted as the day before.
    EXPECT_EQ(local_day(*c.zone, start), c.day) << c.what;
  }
}

TEST(LocalDays, ShortDateLabels) {
  // The last zone puts an instant shortly after the epoch before 1970 in local time: one hour
  // minus two is -1h, which shows that the label's lower limit applies to the local time, not the
  // instant.
  const FixedZone utc(0), east(2 * kHourMs), west(-5 * kHourMs), behind(-2 * kHourMs);
  struct Case {
    const DayZone& zone;
    std::int64_t t;
    std::string want;
  };
  const Case cases[] = {
      {east, ms("2025-03-05T23:30:00.000Z"), "Mar 6"},
      {east, ms("2025-03-05T12:00:00.000Z"), "Mar 5"},
      {utc, ms("2025-12-31T23:59:59.999Z"), "Dec 31"},
      {west, ms("2025-01-01T03:00:00.000Z"), "Dec 31"},
      {utc, ms("2024-02-29T00:00:00.000Z"), "Feb 29"},
      {utc, -10 * kDayMs, "Jan 1"},        // before 1970: the epoch's day
      {behind, kHourMs, "Jan 1"},          // local time before 1970
      {utc, ms("9999-10-07T00:00:00.000Z"), "Oct 7"},
      // Past 9999 the fields are not where a four-digit year leaves them;
      // an unreadable month and day read as 1.
      {utc, (days_from_civil(10000, 11, 12)) * kDayMs, "Jan 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(review::short_date(c.zone, c.t), c.want) << review::iso(c.t);
}

// The host's zone as TZ names it; the previous setting comes back after.
class HostZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string, because the pointer from getenv may not survive the setenv calls that
    // follow.
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    // An unset TZ and an empty one mean different things to the C library, so a variable that was
    // absent is removed rather than set to an empty text.
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  // localtime_r need not look at TZ again by itself, so tzset has to follow each change of the
  // variable.
  static void use(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

// Needs both named zones in the host's zone database. The spring days listed last 23 hours and the
// autumn days 25: in Berlin Oct 27 runs from 22:00 UTC on the 26th to 23:00 UTC on the 27th.
TEST_F(HostZoneTest, OffsetsAndDayStartsAcrossBothChangesOfAYear) {
  struct Zone {
    const char* tz;
    std::int64_t standard, summer;
    const char* spring;  // the first instant of summer time
    const char* fall;    // the first instant of standard time again
    // Local day -> the instant it starts.
    std::vector<std::pair<const char*, const char*>> starts;
  };
  const Zone zones[] = {
      {"Europe/Berlin", kHourMs, 2 * kHourMs, "2024-03-31T01:00:00Z", "2024-10-27T01:00:00Z",
       {{"2024-03-31", "2024-03-30T23:00:00Z"},
        {"2024-04-01", "2024-03-31T22:00:00Z"},
        {"2024-10-27", "2024-10-26T22:00:00Z"},
        {"2024-10-28", "2024-10-27T23:00:00Z"}}},
      {"America/New_York", -5 * kHourMs, -4 * kHourMs, "2024-03-10T07:00:00Z", "2024-11-03T06:00:00Z",
       {{"2024-03-10", "2024-03-10T05:00:00Z"},
        {"2024-03-11", "2024-03-11T04:00:00Z"},
        {"2024-11-03", "2024-11-03T04:00:00Z"},
        {"2024-11-04", "2024-11-04T05:00:00Z"}}},
  };
  const HostZone host;
  EXPECT_EQ(host.debug(), "HostZone");
  for (const auto& z : zones) {
    use(z.tz);
    // The old offset holds up to the last millisecond before the change, and the new one from the
    // change itself.
    EXPECT_EQ(host.offset_ms(ms(z.spring) - 1), z.standard) << z.tz;
    EXPECT_EQ(host.offset_ms(ms(z.spring)), z.summer) << z.tz;
    EXPECT_EQ(host.offset_ms(ms(z.fall) - 1), z.summer) << z.tz;
    EXPECT_EQ(host.offset_ms(ms(z.fall)), z.standard) << z.tz;
    for (const auto& [date, start] : z.starts) {
      // The expected text goes through the parser and back, since the table leaves out the
      // milliseconds that the written form has.
      EXPECT_EQ(review::iso(local_day_start(host, day(date))), review::iso(ms(start))) << z.tz << " " << date;
    }
  }
}

}  // namespace
}  // namespace veltrani::store
