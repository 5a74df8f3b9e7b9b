/*
 * Table-driven tests pin down which texts the date readers accept and the exact number each gives,
 * with none expected for the rest. A final sweep formats instants with the timestamp writer and
 * requires the reader to return the same millisecond.
 */
#include "store/review/dates.h"

#include <gtest/gtest.h>

#include "core/timefmt.h"

namespace veltrani::store::review {
namespace {

TEST(ReviewDates, ParseDate) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> want;
  };
  // 2000 is a leap year as a multiple of 400, while 2100 is not. "1900-02-28" is a real day,
  // refused only for its year. "2023-4-01 " has the right length, so its misplaced dash is what
  // refuses it.
  const Case cases[] = {
      {"1970-01-01", 0},        {"2000-02-29", 11'016},   {"2024-02-29", 19'782},  {"1900-02-28", std::nullopt},
      {"2023-02-29", std::nullopt}, {"2100-02-29", std::nullopt}, {"1969-12-31", std::nullopt},
      {"2023-13-01", std::nullopt}, {"2023-00-10", std::nullopt}, {"2023-04-31", std::nullopt},
      {"2023-04-00", std::nullopt}, {"2023-4-01 ", std::nullopt}, {"2023/04/01", std::nullopt},
      {"+023-04-01", std::nullopt}, {"2023-04-011", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_date(c.text), c.want) << c.text;
}

TEST(ReviewDates, Num) {
  // The literal is split because a hex escape would otherwise swallow the digits after it. The
  // two-byte character fills positions 3 and 4, so 4 lies inside it and 5 is a boundary.
  const std::string s = "12:\xc3\xa9" "99";
  EXPECT_EQ(num(s, 0, 2), 12);
  EXPECT_EQ(num(s, 1, 1), std::nullopt);  // empty
  EXPECT_EQ(num(s, 2, 1), std::nullopt);  // start after end
  EXPECT_EQ(num(s, 0, 3), std::nullopt);  // ':' is not a digit
  EXPECT_EQ(num(s, 4, 7), std::nullopt);  // starts inside a character
  EXPECT_EQ(num(s, 5, 7), 99);
  EXPECT_EQ(num("9223372036854775807", 0, 19), INT64_MAX);
  EXPECT_EQ(num("9223372036854775808", 0, 19), std::nullopt);
}

TEST(ReviewDates, ParseIsoMs) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> want;
  };
  // Second 60 is accepted and gives the same instant as 2017-01-01T00:00:00Z.
  const Case cases[] = {
      {"2023-11-14T22:13:20.123Z", 1'700'000'000'123},
      {"2023-11-14T22:13:20Z", 1'700'000'000'000},
      {" \xe3\x80\x80" "2023-11-14T22:13:20.5Z\n", 1'700'000'000'500},
      {"2023-11-14T22:13:20.12Z", 1'700'000'000'120},
      {"2023-11-14T22:13:20.123999Z", 1'700'000'000'123},
      {"2016-12-31T23:59:60Z", 1'483'228'800'000},
      {"2023-11-14T22:13:20.Z", std::nullopt},
      {"2023-11-14T22:13:20+00:00", std::nullopt},
      {"2023-11-14 22:13:20Z", std::nullopt},
      {"2023-11-14T24:00:00Z", std::nullopt},
      {"2023-11-14T22:60:00Z", std::nullopt},
      {"2023-11-14T22:13:61Z", std::nullopt},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"1969-12-31T23:59:59.999Z", std::nullopt},
      {"2023-11-14T22:13:20z", std::nullopt},
      {"2023-11-14t22:13:20Z", std::nullopt},
      {"2023-11-14T22:13:20.1a3Z", std::nullopt},
      {"2023-11-14T22:13:20x123Z", std::nullopt},
      {"2023-11-14T2\xc3\xa9:20Z", std::nullopt},
      {"2023-11-14T22:13", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_iso_ms(c.text), c.want) << c.text;
}

TEST(ReviewDates, ReadsBackWhatTimefmtWrites) {
  // Every written timestamp from 1970 through 9999 reads back exactly; a
  // stride that is prime in milliseconds visits every field's range.
  constexpr std::uint64_t kEnd = 253'402'300'799'999;
  constexpr std::uint64_t kStride = 86'399'999'983;  // just under a day
  for (std::uint64_t ms = 0; ms <= kEnd; ms += kStride) {
    auto text = core::timefmt::iso_from_unix_millis(ms);
    ASSERT_EQ(parse_iso_ms(text), static_cast<std::int64_t>(ms)) << text;
  }
  // The stride steps past `kEnd` without landing on it, so the last millisecond of 9999 is checked
  // separately.
  EXPECT_EQ(parse_iso_ms(core::timefmt::iso_from_unix_millis(kEnd)), static_cast<std::int64_t>(kEnd));
}

}  // namespace
}  // namespace veltrani::store::review
