// CappedLines: tool output joined line by line under a byte cap. A line that
// does not fit is refused whole (never cut) and marks the text capped.
// Separators count against the cap and are placed by the number of lines
// pushed, so leading blank lines are kept.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace veltrani::tools {

inline constexpr std::size_t kOutputCapBytes = 51200;

struct CappedLines {
  std::string text;  // lines joined by "\n", no trailing newline
  bool capped = false;
  std::size_t lines = 0;

  // Appends and returns true, or sets `capped` and returns false.
  bool push(std::string_view line);
};

}  // namespace veltrani::tools
