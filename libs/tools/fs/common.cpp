/*
 * Reads optional members out of a tool call's JSON arguments and whole files out of descriptors.
 * The argument readers treat a member of the wrong type like an absent one, so the caller sees a
 * single empty result and picks its own default or error text. The descriptor functions hand back
 * a failed system call as a value, not as an exception.
 */
#include "tools/fs/common.h"

#include <unistd.h>

#include <cerrno>
#include <exception>

namespace veltrani::tools::fs_detail {

std::optional<std::string> string_arg(const core::Json& args, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::uint64_t> count_arg(const core::Json& args, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // A number stored as signed counts too when it is not below zero: 5 gives 5, while -1 and 2.0
  // fall through to nullopt.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

bool flag_arg(const core::Json& args, std::string_view key) {
  if (!args.is_object()) return false;
  auto it = args.find(key);
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

std::expected<void, core::IoError> read_all(int fd, std::string& out) {
  out.clear();
  struct stat st;
  std::size_t expect = 0;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) expect = static_cast<std::size_t>(st.st_size);
  std::size_t used = 0;
  for (;;) {
    // The buffer must have a free byte before each read, since a read of length zero returns 0 and
    // would pass for the end of the file. The extra byte in `want` serves the same end: a
    // 100000-byte file gets 100001 bytes at once, so the last read needs no growth.
    if (out.size() < used + 1) {
      std::size_t want = std::max<std::size_t>(used + 65536, expect + 1);
      out.resize_and_overwrite(want, [](char*, std::size_t n) { return n; });
    }
    ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto err = core::IoError::last();
      out.clear();
      return std::unexpected(err);
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  // Cuts off the tail that no read filled; resize_and_overwrite left those bytes unset.
  out.resize(used);
  return {};
}

std::expected<struct stat, core::IoError> stat_fd(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(core::IoError::last());
  return st;
}

std::string describe_failure(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace veltrani::tools::fs_detail
