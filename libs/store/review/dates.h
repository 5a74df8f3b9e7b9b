// Calendar dates and timestamps as the review schedule and every record's
// timestamps are read back and written. Every function is total: malformed
// input gives none, and every instant gives a text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace veltrani::store {

// Days from 1970-01-01 (day 0) to y-m-d of the proleptic Gregorian calendar;
// negative before 1970. Month 1 to 12.
std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d);

}  // namespace veltrani::store

namespace veltrani::store::review {

// Days since 1970-01-01 of exactly "YYYY-MM-DD" (ASCII digits, year >= 1970,
// a day that exists in that month of the proleptic Gregorian calendar).
std::optional<std::int64_t> parse_date(std::string_view text);

// The decimal value of text[start, end): non-empty, ASCII digits only, both
// ends on character boundaries, fits a signed 64-bit integer. The caller
// keeps both positions within the text.
std::optional<std::int64_t> num(std::string_view text, std::size_t start, std::size_t end);

// Milliseconds since the epoch of "YYYY-MM-DDTHH:MM:SS[.f+]Z" after trimming
// Unicode white space: upper-case T and Z only, no offsets, seconds up to 60,
// the first three fraction digits (right-padded, never rounded).
std::optional<std::int64_t> parse_iso_ms(std::string_view text);

// "YYYY-MM-DDTHH:MM:SS.mmmZ" of the instant; before 1970 counts as the epoch.
std::string iso(std::int64_t ms);

}  // namespace veltrani::store::review
