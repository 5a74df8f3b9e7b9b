/*
 * Converts calendar text to day and millisecond counts by pure arithmetic, with no shared state.
 * `parse_iso_ms` passes the first ten characters to `parse_date`, which reads its fields with
 * `num`, checks them and hands them to `days_from_civil`; refused text gives none at each step.
 */
#include "store/review/dates.h"

#include <algorithm>
#include <limits>

#include "core/timefmt.h"
#include "core/utf8.h"

namespace veltrani::store {

// Years are counted from March, so a leap day falls last. For 1970-01-01, y is 1969, era 4, yoe
// 369, doy 306 and doe 135080, and 584388 + 135080 - 719468 = 0.
std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146'097 + doe - 719'468;
}

}  // namespace veltrani::store

namespace veltrani::store::review {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int month_length(std::int64_t y, std::int64_t m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

}  // namespace

std::optional<std::int64_t> num(std::string_view text, std::size_t start, std::size_t end) {
  if (start >= end || end > text.size()) return std::nullopt;
  if (!core::utf8::is_char_boundary(text, start) || !core::utf8::is_char_boundary(text, end)) return std::nullopt;
  std::int64_t v = 0;
  for (std::size_t i = start; i < end; ++i) {
    if (!is_digit(text[i])) return std::nullopt;
    int digit = text[i] - '0';
    // Tested before multiplying, since signed overflow is undefined. At 922337203685477580 a next
    // digit of 7 passes and 8 is refused.
    if (v > (std::numeric_limits<std::int64_t>::max() - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

std::optional<std::int64_t> parse_date(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  auto y = num(text, 0, 4), m = num(text, 5, 7), d = num(text, 8, 10);
  if (!y || !m || !d) return std::nullopt;
  // The month must be checked before `month_length` uses it as an index.
  if (*y < 1970 || *m < 1 || *m > 12 || *d < 1 || *d > month_length(*y, *m)) return std::nullopt;
  return days_from_civil(*y, *m, *d);
}

std::optional<std::int64_t> parse_iso_ms(std::string_view text) {
  std::string_view s = core::utf8::trim(text);
  // Twenty characters is the form without a fraction; this keeps the fixed positions below in
  // range.
  if (s.size() < 20) return std::nullopt;
  auto days = parse_date(s.substr(0, 10));
  if (!days) return std::nullopt;
  if (s[10] != 'T' || s[13] != ':' || s[16] != ':' || s.back() != 'Z') return std::nullopt;
  auto h = num(s, 11, 13), mi = num(s, 14, 16), sec = num(s, 17, 19);
  if (!h || !mi || !sec || *h >= 24 || *mi >= 60 || *sec >= 61) return std::nullopt;
  std::int64_t ms = 0;
  if (s.size() > 20) {
    if (s[19] != '.') return std::nullopt;
    std::string_view frac = s.substr(20, s.size() - 21);
    if (frac.empty()) return std::nullopt;
    for (char c : frac) {
      if (!is_digit(c)) return std::nullopt;
    }
    // A fraction of "5" becomes 5, 50, then 500.
    for (std::size_t i = 0; i < 3; ++i) ms = ms * 10 + (i < frac.size() ? frac[i] - '0' : 0);
  }
  return *days * 86'400'000 + ((*h * 60 + *mi) * 60 + *sec) * 1000 + ms;
}

std::string iso(std::int64_t ms) {
  // Clamping comes first because a negative value would wrap to a huge unsigned one.
  return core::timefmt::iso_from_unix_millis(static_cast<std::uint64_t>(std::max<std::int64_t>(ms, 0)));
}

}  // namespace veltrani::store::review
