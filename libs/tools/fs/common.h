// Small pieces the four file tools share (internal).
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/fsio.h"
#include "core/io_error.h"
#include "core/json.h"

namespace veltrani::tools::fs_detail {

// The member when it is a string.
std::optional<std::string> string_arg(const core::Json& args, std::string_view key);
// The member when it is a non-negative integer (2.0 is not one here).
std::optional<std::uint64_t> count_arg(const core::Json& args, std::string_view key);
// True only for the JSON value true.
bool flag_arg(const core::Json& args, std::string_view key);

// The whole file behind `fd` into `out` (reused between calls).
std::expected<void, core::IoError> read_all(int fd, std::string& out);

// Metadata of an open descriptor (O_PATH ones included).
std::expected<struct stat, core::IoError> stat_fd(int fd);

// The text of an exception that escaped blocking work.
std::string describe_failure(std::exception_ptr e);

}  // namespace veltrani::tools::fs_detail
