// Descriptor-relative opening for the file tools (internal).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "core/fsio.h"
#include "core/io_error.h"

namespace veltrani::tools {

// openat2(dir_fd, relative, flags | O_CLOEXEC) with the given RESOLVE_* bits.
std::expected<core::UniqueFd, core::IoError> open_beneath(int dir_fd, const std::string& relative,
                                                          int flags, std::uint64_t resolve);

// The path the kernel has for an open descriptor.
std::expected<std::filesystem::path, core::IoError> fd_path(int fd);

}  // namespace veltrani::tools
