// Descriptor-relative opening: outside input reaches the file system only
// beneath a folder's descriptor, with the kernel refusing every step that
// would leave it (openat2 RESOLVE_BENEATH and friends).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "core/fsio.h"
#include "core/io_error.h"

namespace veltrani::core {

// openat2(dir_fd, relative, flags | O_CLOEXEC) with the given RESOLVE_* bits.
std::expected<UniqueFd, IoError> open_beneath(int dir_fd, const std::string& relative, int flags,
                                              std::uint64_t resolve);

// The path the kernel has for an open descriptor.
std::expected<std::filesystem::path, IoError> fd_path(int fd);

}  // namespace veltrani::core
