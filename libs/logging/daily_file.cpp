/*
 * Appends log text to one file per UTC day and deletes the oldest files to keep their number
 * bounded. open() and, on a later day, write() both go through start(), which prunes, opens the
 * new file and only then gives up the old one. The object owns its descriptor, with -1 for none,
 * and a move hands it over. Errors are returned as text, except in pruning, which reports them on
 * standard error and goes on.
 */
#include "logging/daily_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <vector>

namespace veltrani::logging {
namespace {

namespace fs = std::filesystem;

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// The zero padding makes names sort by date, which prune_log_files relies on when creation times
// are equal.
std::string day_text(std::chrono::sys_days day) {
  const std::chrono::year_month_day ymd(day);
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

// Creation time where the file system records one, else the modification time.
struct timespec birth_time(const fs::path& path) {
  struct statx st {};
  // A file whose times cannot be read gets time zero, so it sorts as the oldest and is deleted
  // first.
  if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME, &st) != 0) return {};
  const struct statx_timestamp& t = (st.stx_mask & STATX_BTIME) ? st.stx_btime : st.stx_mtime;
  return {static_cast<time_t>(t.tv_sec), static_cast<long>(t.tv_nsec)};
}

}  // namespace

void prune_log_files(const fs::path& dir, std::size_t keep, std::string_view current) {
  struct Entry {
    struct timespec born;
    std::string name;
  };
  std::vector<Entry> files;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code type_ec;
    // `current` is not counted, so the caller must leave room for it in `keep`. The separate
    // type_ec lets an entry whose type cannot be read be skipped without ending the loop.
    if (!name.starts_with(kLogFilePrefix) || name == current || !it->is_regular_file(type_ec)) continue;
    files.push_back({birth_time(it->path()), name});
  }
  if (ec) std::fprintf(stderr, "veltrani: could not list the log folder %s: %s\n", dir.c_str(), ec.message().c_str());
  if (files.size() <= keep) return;
  std::ranges::sort(files, [](const Entry& a, const Entry& b) {
    if (a.born.tv_sec != b.born.tv_sec) return a.born.tv_sec < b.born.tv_sec;
    if (a.born.tv_nsec != b.born.tv_nsec) return a.born.tv_nsec < b.born.tv_nsec;
    return a.name < b.name;
  });
  // With 10 files and keep = 3 this removes indexes 0 to 6, the oldest seven.
  for (std::size_t i = 0; i + keep < files.size(); ++i) {
    const fs::path p = dir / files[i].name;
    // ENOENT means the file is already gone, which is the result wanted.
    if (::unlink(p.c_str()) != 0 && errno != ENOENT)
      std::fprintf(stderr, "veltrani: could not remove the old log file %s: %s\n", p.c_str(),
                   os_error_text(errno).c_str());
  }
}

std::expected<DailyFile, std::string> DailyFile::open(fs::path dir, TimePoint now) {
  DailyFile file(std::move(dir));
  if (auto started = file.start(std::chrono::floor<std::chrono::days>(now)); !started)
    return std::unexpected(started.error());
  return file;
}

DailyFile::DailyFile(DailyFile&& other) noexcept
    : dir_(std::move(other.dir_)), path_(std::move(other.path_)), day_(other.day_), fd_(other.fd_) {
  // Otherwise both destructors would close the same descriptor.
  other.fd_ = -1;
}

DailyFile& DailyFile::operator=(DailyFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    dir_ = std::move(other.dir_);
    path_ = std::move(other.path_);
    day_ = other.day_;
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

DailyFile::~DailyFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::string> DailyFile::start(std::chrono::sys_days day) {
  // Make room for the day's file first, so that at most 7 exist. A restart
  // on the same day reopens its file and so needs no more room than that.
  const std::string name = fmt::format("{}.{}", kLogFilePrefix, day_text(day));
  prune_log_files(dir_, kLogFilesKept - 1, name);
  fs::path path = dir_ / name;
  // O_APPEND continues a file reopened on the same day; O_NOFOLLOW makes the open fail if the name
  // is a symbolic link.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(fmt::format("could not open {}: {}", path.string(), os_error_text(errno)));
  // A file that already existed keeps its mode on open; logs are owner-only.
  struct stat st {};
  // For example, 0644 becomes 0600.
  if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) ::fchmod(fd, st.st_mode & 0700);
  // Closed only now, so a start that fails leaves the old file in use, as write() needs.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  path_ = std::move(path);
  day_ = day;
  return {};
}

std::expected<void, std::string> DailyFile::write(TimePoint at, std::string_view text) {
  const auto day = std::chrono::floor<std::chrono::days>(at);
  std::string start_error;
  if (day > day_) {
    if (auto started = start(day); !started) {
      // Keep writing to the previous day's file rather than lose lines, and
      // try again on the next day instead of on every line.
      start_error = started.error();
      day_ = day;
    }
  }
  while (!text.empty()) {
    // May take only part of the text; the loop goes on with the rest.
    const ssize_t n = ::write(fd_, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fmt::format("could not write {}: {}", path_.string(), os_error_text(errno)));
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  // The text has been written by now, so the caller must not write it again.
  if (!start_error.empty()) return std::unexpected(std::move(start_error));
  return {};
}

}  // namespace veltrani::logging
