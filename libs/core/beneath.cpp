/*
 * Opens paths with the openat2 system call under limits the caller picks, and asks procfs which
 * path a descriptor has.
 */
#include "core/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include <fmt/format.h>

namespace veltrani::core {

std::expected<UniqueFd, IoError> open_beneath(int dir_fd, const std::string& relative, int flags,
                                              std::uint64_t resolve) {
  // Zeroed because openat2 rejects a non-zero mode when the flags create no file.
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.resolve = resolve;
  // Attempts run from 0 to 16, so a lookup that keeps racing fails after 17 calls.
  for (int attempt = 0;; ++attempt) {
    long fd = ::syscall(SYS_openat2, dir_fd, relative.c_str(), &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    // The kernel asks for a retry when a rename raced the lookup.
    if ((errno == EAGAIN || errno == EINTR) && attempt < 16) continue;
    return std::unexpected(IoError::last());
  }
}

std::expected<std::filesystem::path, IoError> fd_path(int fd) {
  char buf[PATH_MAX];
  auto link = fmt::format("/proc/self/fd/{}", fd);
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n < 0) return std::unexpected(IoError::last());
  // readlink cuts a long path without an error, so a completely filled buffer counts as too long.
  if (static_cast<std::size_t>(n) >= sizeof buf) return std::unexpected(IoError::from_errno(ENAMETOOLONG));
  return std::filesystem::path(std::string(buf, static_cast<std::size_t>(n)));
}

}  // namespace veltrani::core
