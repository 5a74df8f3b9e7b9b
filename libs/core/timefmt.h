// Timestamps as every record stores them: "YYYY-MM-DDTHH:MM:SS.mmmZ" in UTC
// (proleptic Gregorian, no leap seconds; years past 9999 get more digits).
// Milliseconds are unsigned: a clock before 1970 reads as 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/clock.h"

namespace veltrani::core::timefmt {

// Milliseconds since the Unix epoch, sub-millisecond remainder dropped; 0
// before 1970.
std::uint64_t now_unix_millis(const Clock& clock = system_clock());

// Every input gives a valid text.
std::string iso_from_unix_millis(std::uint64_t ms);

// The same text written to `out`, which must hold kIsoMaxSize bytes; its
// length. For writers that put tens of thousands of times into one answer.
inline constexpr std::size_t kIsoMaxSize = 32;
std::size_t iso_from_unix_millis(std::uint64_t ms, char* out);

std::string now_iso(const Clock& clock = system_clock());

}  // namespace veltrani::core::timefmt
