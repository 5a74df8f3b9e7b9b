/*
 * Joins lines with newlines within a byte cap, refusing whole any line that would exceed it.
 */
#include "tools/fs/capped_lines.h"

namespace veltrani::tools {

bool CappedLines::push(std::string_view line) {
  std::size_t separator = lines > 0 ? 1 : 0;
  if (text.size() + separator + line.size() > kOutputCapBytes) {
    capped = true;
    return false;
  }
  if (separator) text += '\n';
  text += line;
  ++lines;
  return true;
}

}  // namespace veltrani::tools
