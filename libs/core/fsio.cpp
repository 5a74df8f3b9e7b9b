/*
 * Wraps POSIX file calls so that callers get whole results or an IoError. Both atomic writes run
 * through Replacement: begin() makes the parents and a temporary file, append() fills it, and
 * commit() flushes it and renames it over the target. A non-empty `temp_` marks a replacement that
 * still owns its temporary file, and the destructor removes that file. The remaining functions
 * create or narrow folders and files and read whole files.
 */
#include "core/fsio.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/random.h"
#include "core/utf8.h"

namespace veltrani::core {

namespace fs = std::filesystem;

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  // Takes the descriptor out of `o` before closing the old one, so only this object will close it.
  if (this != &o) reset(o.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::expected<void, IoError> LockFile::lock() {
  while (::flock(fd_.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(IoError::last());
  }
  return {};
}

// A lock held elsewhere is an ordinary answer, false; only other failures become errors.
std::expected<bool, IoError> LockFile::try_lock() {
  while (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) return std::unexpected(IoError::last());
  }
  return true;
}

void LockFile::unlock() { ::flock(fd_.get(), LOCK_UN); }

namespace fsio {
namespace {

// The group and other permission bits. A mode of 0644 leaves 044 under this mask and gets
// narrowed; 0600 leaves 0 and is not touched.
constexpr mode_t kWideBits = 077;

}  // namespace

std::expected<void, IoError> write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last());
    }
    // Without this, a write that takes nothing would repeat forever, since `left` would not
    // shrink.
    if (n == 0) return std::unexpected(IoError::custom("failed to write whole buffer"));
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

namespace {

std::expected<void, IoError> fsync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return std::unexpected(IoError::last());
  }
  return {};
}

bool has_file_name(const fs::path& p) {
  auto name = p.filename();
  return !name.empty() && name != "." && name != "..";
}

std::expected<void, IoError> make_parents(const fs::path& target, mode_t mode) {
  fs::path parent = target.parent_path();
  if (parent.empty()) return {};
  return create_dir_all(parent, mode);
}

}  // namespace

// Tries the folder itself first and climbs only on ENOENT. For "/a/b/c" with just "/a" present,
// the first mkdir fails, the recursive call makes "/a/b", and the second mkdir makes "c".
std::expected<void, IoError> create_dir_all(const fs::path& path, unsigned mode) {
  if (path.empty()) return {};
  if (::mkdir(path.c_str(), mode) == 0) return {};
  if (errno == EEXIST) {
    struct stat st;
    // stat follows symbolic links, so a link to a folder counts as an existing folder.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::unexpected(IoError::from_errno(EEXIST));
  }
  if (errno != ENOENT) return std::unexpected(IoError::last());
  fs::path parent = path.parent_path();
  // Ends the recursion when there is no further ancestor to create.
  if (parent.empty() || parent == path) return std::unexpected(IoError::from_errno(ENOENT));
  if (auto ok = create_dir_all(parent, mode); !ok) return ok;
  // EEXIST is fine here: another process may have made the folder meanwhile, or the path ends in a
  // slash. For "a/b/" the parent is "a/b", which the recursive call has just created.
  if (::mkdir(path.c_str(), mode) == 0 || errno == EEXIST) return {};
  return std::unexpected(IoError::last());
}

namespace {

// Creates the temporary file beside `target` (parents first).
std::expected<std::pair<fs::path, UniqueFd>, IoError> open_temp(const fs::path& target, bool owner_only) {
  if (auto ok = make_parents(target, owner_only ? 0700 : 0777); !ok) return std::unexpected(ok.error());
  if (!has_file_name(target)) return std::unexpected(IoError::custom("path has no file name"));
  auto hex = random_hex(system_random(), 8);
  if (!hex) return std::unexpected(hex.error());
  // Keep this pattern in step with is_temp_name(), which recognises leftovers by it; 8 random
  // bytes give its 16 hex digits.
  std::string name = fmt::format(".{}.{}.tmp", utf8::lossy(target.filename().native()), *hex);
  fs::path parent = target.parent_path();
  // The same folder as the target, because rename cannot cross file systems.
  fs::path tmp = parent.empty() ? fs::path(name) : parent / name;
  // O_EXCL refuses a name that already exists, links included. The secret variant is 0600 from
  // creation, so its bytes are never in a file with wider permissions.
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, owner_only ? 0600 : 0666));
  if (!fd) return std::unexpected(IoError::last());
  return std::pair{std::move(tmp), std::move(fd)};
}

}  // namespace

std::expected<Replacement, IoError> Replacement::begin(const fs::path& target, bool owner_only) {
  auto opened = open_temp(target, owner_only);
  if (!opened) return std::unexpected(opened.error());
  return Replacement(target, std::move(opened->first), std::move(opened->second));
}

// Empties the source's `temp_` explicitly, as a moved-from path need not be empty; otherwise the
// source's destructor could delete the file this object now owns.
Replacement::Replacement(Replacement&& o) noexcept
    : target_(std::move(o.target_)), temp_(std::exchange(o.temp_, fs::path())), fd_(std::move(o.fd_)) {}

Replacement::~Replacement() {
  if (temp_.empty()) return;
  fd_.reset();
  ::unlink(temp_.c_str());
}

std::expected<void, IoError> Replacement::append(std::string_view bytes) {
  if (temp_.empty()) return std::unexpected(IoError::custom("replacement already committed"));
  return write_all(fd_.get(), bytes);
}

std::expected<void, IoError> Replacement::commit() {
  if (temp_.empty()) return std::unexpected(IoError::custom("replacement already committed"));
  // Marks the replacement as spent before anything can fail: later calls are refused, and cleanup
  // is left to this function rather than the destructor.
  const fs::path temp = std::exchange(temp_, fs::path());
  // The flush must precede the rename, or a crash could leave the new name on incomplete data. If
  // it fails, the rename is skipped and the target stays as it was.
  auto ok = fsync_fd(fd_.get());
  fd_.reset();
  if (ok && ::rename(temp.c_str(), target_.c_str()) != 0) ok = std::unexpected(IoError::last());
  // The folder is not synced: a crash right after the rename may keep the
  // old file, whole, but never a part of either. That keeps one flush per
  // write, which every session save pays.
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

namespace {

std::expected<void, IoError> replace(const fs::path& target, std::string_view bytes, bool owner_only) {
  auto file = Replacement::begin(target, owner_only);
  if (!file) return std::unexpected(file.error());
  // On failure the early return destroys `file`, which removes the temporary file.
  if (auto ok = file->append(bytes); !ok) return ok;
  return file->commit();
}

}  // namespace

std::expected<void, IoError> atomic_write(const fs::path& target, std::string_view bytes) {
  return replace(target, bytes, false);
}

std::expected<void, IoError> atomic_write_secret(const fs::path& target, std::string_view bytes) {
  return replace(target, bytes, true);
}

std::expected<LockFile, IoError> open_lock_file(const fs::path& path) {
  if (auto ok = make_parents(path, 0700); !ok) return std::unexpected(ok.error());
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(IoError::last());
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(IoError::last());
  // The mode given to open applies only to a new file, so an existing one is narrowed here,
  // through the descriptor rather than by a second path lookup.
  if ((st.st_mode & kWideBits) != 0 && ::fchmod(fd.get(), 0600) != 0) return std::unexpected(IoError::last());
  return LockFile(std::move(fd));
}

std::expected<void, IoError> create_private_dir(const fs::path& path) {
  if (auto ok = create_dir_all(path, 0700); !ok) return ok;
  // create_dir_all() leaves an existing folder's mode alone, so it has to be checked separately.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(IoError::last());
  if ((st.st_mode & kWideBits) != 0 && ::chmod(path.c_str(), 0700) != 0) return std::unexpected(IoError::last());
  return {};
}

std::expected<void, IoError> narrow_file_to_owner(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(IoError::last());
  if ((st.st_mode & kWideBits) != 0 && ::chmod(path.c_str(), 0600) != 0) return std::unexpected(IoError::last());
  return {};
}

std::expected<std::string, IoError> read_file(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(IoError::last());
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(IoError::last());
  // Opening a folder read-only succeeds, so it is turned away here.
  if (S_ISDIR(st.st_mode)) return std::unexpected(IoError::from_errno(EISDIR));
  constexpr std::size_t kSlack = 64;
  std::string out;
  // The size is a hint only: the file may grow or shrink while we read.
  std::size_t want = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 4096;
  std::size_t len = 0;
  for (;;) {
    // A full buffer means the end was not seen. A 100-byte file starts with `want` 101: reads give
    // 100, then 0, and the loop ends. If the file has grown to fill 101, `want` becomes 202 and
    // reading resumes at `len`.
    if (len == want) want *= 2;
    std::optional<IoError> failed;
    // Read straight into the string's storage; zero-filling it first would
    // cost as much as the read.
    out.resize_and_overwrite(want + kSlack, [&](char* buf, std::size_t) {
      for (;;) {
        ssize_t n = ::read(fd.get(), buf + len, want - len);
        if (n < 0) {
          if (errno == EINTR) continue;
          failed = IoError::last();
          // The callback must return a valid length even on failure; the error travels out through
          // `failed`.
          return len;
        }
        len += static_cast<std::size_t>(n);
        if (n == 0 || len == want) return len;
      }
    });
    if (failed) return std::unexpected(*failed);
    if (len < want) break;
  }
  return out;
}

bool is_temp_name(std::string_view name) {
  // ".{target}.{16 hex}.tmp": at least ".x." + 16 + ".tmp".
  constexpr std::size_t kTail = 1 + 16 + 4;
  // The shortest match has 23 characters, as in ".a.0123456789abcdef.tmp". There the dot before
  // the hex is at 23 - 21 = 2 and the hex starts at 3.
  if (name.size() < 2 + kTail || name.front() != '.') return false;
  if (!name.ends_with(".tmp")) return false;
  std::string_view hex = name.substr(name.size() - 4 - 16, 16);
  if (name[name.size() - kTail] != '.') return false;
  // Only lowercase digits count; a name with "ABCDEF" in that place is not taken for a temporary
  // one.
  for (char c : hex) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace fsio
}  // namespace veltrani::core
