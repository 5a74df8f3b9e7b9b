#include "core/timefmt.h"

#include <charconv>

namespace veltrani::core::timefmt {

std::uint64_t now_unix_millis(const Clock& clock) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
  // duration_cast truncates toward zero, so anything before the epoch,
  // including its last sub-millisecond, ends at or below 0.
  return ms <= 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::size_t iso_from_unix_millis(std::uint64_t ms, char* out) {
  const std::uint64_t days = ms / 86'400'000;
  const std::uint64_t rem = ms % 86'400'000;
  // Civil-from-days over unsigned days since 1970-01-01 (0000-03-01 era
  // shift); unsigned 64-bit keeps every input in range.
  const std::uint64_t z = days + 719'468;
  const std::uint64_t era = z / 146'097;
  const std::uint64_t doe = z - era * 146'097;
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const std::uint64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::uint64_t m = mp < 10 ? mp + 3 : mp - 9;
  const std::uint64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  const std::uint64_t secs = rem / 1000;
  // Digits by hand: a general formatter's parsing of its pattern was most
  // of the cost of a time, and a map answer writes one per proposition.
  char* at = out;
  auto two = [&](std::uint64_t v) {
    at[0] = static_cast<char>('0' + v / 10);
    at[1] = static_cast<char>('0' + v % 10);
    at += 2;
  };
  if (y < 10'000) {
    two(y / 100);
    two(y % 100);
  } else {
    at = std::to_chars(at, out + kIsoMaxSize, y).ptr;
  }
  *at++ = '-';
  two(m);
  *at++ = '-';
  two(d);
  *at++ = 'T';
  two(secs / 3600);
  *at++ = ':';
  two(secs / 60 % 60);
  *at++ = ':';
  two(secs % 60);
  *at++ = '.';
  const std::uint64_t milli = rem % 1000;
  *at++ = static_cast<char>('0' + milli / 100);
  two(milli % 100);
  *at++ = 'Z';
  return static_cast<std::size_t>(at - out);
}

std::string iso_from_unix_millis(std::uint64_t ms) {
  char text[kIsoMaxSize];
  return std::string(text, iso_from_unix_millis(ms, text));
}

std::string now_iso(const Clock& clock) { return iso_from_unix_millis(now_unix_millis(clock)); }

}  // namespace veltrani::core::timefmt
