// Whole-file replacement that a crash cannot tear, owner-only folders and
// files, and lock files. Every call is a plain POSIX system call sequence;
// errors are the system's own (IoError), nothing is logged.
//
// A write goes to ".{name}.{16 hex}.tmp" beside the target (created with
// O_EXCL), is fsync'ed and renamed over the target; the folder is not
// synced, so a power loss right after the rename may leave the old file,
// whole. The replaced file never keeps the old file's mode.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/io_error.h"

namespace veltrani::core {

// An owned file descriptor (closed on destruction).
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { int f = fd_; fd_ = -1; return f; }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// An open lock file (O_CLOEXEC, so a restarted program never inherits a
// lock it cannot see). The advisory lock is flock(2) on this descriptor and
// lasts while the object lives; closing it releases the lock.
class LockFile {
 public:
  explicit LockFile(UniqueFd fd) : fd_(std::move(fd)) {}
  // Waits for the exclusive lock.
  std::expected<void, IoError> lock();
  // Takes the exclusive lock without waiting; false when another holder has it.
  std::expected<bool, IoError> try_lock();
  void unlock();
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
};

namespace fsio {

// Writes all of `bytes` to `fd`, through short writes and interrupted calls.
// A failed write leaves its errno in place.
std::expected<void, IoError> write_all(int fd, std::string_view bytes);
// Replaces `target` with exactly `bytes`; creates missing parents (0777 less
// the umask). The file gets 0666 less the umask.
std::expected<void, IoError> atomic_write(const std::filesystem::path& target, std::string_view bytes);
// The same for credentials: parents 0700, the file 0600.
std::expected<void, IoError> atomic_write_secret(const std::filesystem::path& target, std::string_view bytes);
// A replacement written in chunks, for a file too large to build in memory
// first: the chunks go to the temporary file as they come, and commit()
// syncs it and renames it over the target (atomic_write is one written in a
// single chunk). Until commit() succeeds the target is untouched; dropping
// an uncommitted replacement removes its temporary file.
class Replacement {
 public:
  // Creates missing parents and the temporary file. A target without a
  // file name fails with "path has no file name" (after parents are made).
  static std::expected<Replacement, IoError> begin(const std::filesystem::path& target, bool owner_only);
  Replacement(Replacement&& o) noexcept;
  Replacement& operator=(Replacement&&) = delete;
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;
  ~Replacement();

  std::expected<void, IoError> append(std::string_view bytes);
  // fsync, then rename (the folder is not synced); the replacement is
  // spent either way.
  std::expected<void, IoError> commit();

 private:
  Replacement(std::filesystem::path target, std::filesystem::path temp, UniqueFd fd)
      : target_(std::move(target)), temp_(std::move(temp)), fd_(std::move(fd)) {}

  std::filesystem::path target_;
  std::filesystem::path temp_;  // empty once spent
  UniqueFd fd_;
};

// Opens (creating, 0600, with missing parents 0700) without truncating, and
// narrows an existing file wider than 0600 through the handle.
std::expected<LockFile, IoError> open_lock_file(const std::filesystem::path& path);

// Makes sure the folder exists (missing ancestors 0700) and narrows the
// folder itself, not its ancestors, to 0700 when any group/other bit is set.
std::expected<void, IoError> create_private_dir(const std::filesystem::path& path);
// Narrows an existing file to 0600 when any group/other bit is set.
std::expected<void, IoError> narrow_file_to_owner(const std::filesystem::path& path);

// Creates `path` and its missing ancestors with `mode` (less the umask);
// existing folders are left as they are.
std::expected<void, IoError> create_dir_all(const std::filesystem::path& path, unsigned mode);

// The whole file's bytes. A folder fails with EISDIR. The string keeps at
// least 64 bytes of spare capacity past the end, so that the JSON reader can
// parse it in place.
std::expected<std::string, IoError> read_file(const std::filesystem::path& path);

// The file-name part of a temporary name, so that folder listings can skip
// leftovers of a crash: true for ".{anything}.{16 hex}.tmp".
bool is_temp_name(std::string_view file_name);

}  // namespace fsio
}  // namespace veltrani::core
