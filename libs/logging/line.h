// The layout of one log line, the same on the console and in the file:
//   2024-05-01T09:30:00.123456Z  WARN turn{chat=c1}:save: store::jsonio: message path=/x n=3
// UTC time with microseconds, the level right-aligned in five characters,
// the enclosing spans of the emitting task or thread (span.h), each with its
// fields in braces and followed by ':', then a space, the target, ": ", the
// message, then the fields as name=value. A value that
// is empty or holds white space, '"', '=' or a control character is written
// in double quotes with backslash escapes; control characters in the message
// are escaped too, so that one event is always exactly one line.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "logging/log.h"

namespace veltrani::logging {

using TimePoint = std::chrono::system_clock::time_point;

// "TRACE", "DEBUG", " INFO", " WARN", "ERROR".
std::string_view level_text(Level level);

// A formatted line (with its final line feed) and where the level stands in
// it, so that a console can colour that stretch.
struct Line {
  std::string text;
  std::size_t level_begin = 0;
  std::size_t level_end = 0;
};

// Takes the spans open in the calling task or thread.
Line format_line(TimePoint at, const Event& event);

// The line with ANSI colour codes around the level.
std::string coloured(const Line& line, Level level);

// "YYYY-MM-DD" of the UTC day that holds `at`.
std::string utc_date(TimePoint at);

}  // namespace veltrani::logging
