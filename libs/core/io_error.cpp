#include "core/io_error.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace veltrani::core {

IoError IoError::last() { return from_errno(errno); }

std::string IoError::message() const {
  if (code == 0) return text;
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* s = strerror_r(code, buf, sizeof buf);
  return fmt::format("{} (os error {})", s, code);
}

}  // namespace veltrani::core
