#include "bridge/live_process.h"

namespace veltrani::bridge {

void StderrTail::append_line(std::string_view line) {
  bytes.append(line);
  bytes.push_back('\n');
  if (bytes.size() > kLimit) bytes.erase(0, bytes.size() - kLimit);
}

}  // namespace veltrani::bridge
