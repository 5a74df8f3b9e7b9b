#include "platform/http_server/static_files.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <utility>

namespace veltrani::http::server {

std::string_view content_type_for(std::string_view file_name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kTypes{{
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"css", "text/css"},
      {"html", "text/html; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"ico", "image/x-icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"wasm", "application/wasm"},
      {"txt", "text/plain; charset=utf-8"},
  }};
  auto slash = file_name.rfind('/');
  std::string_view last = slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
  auto dot = last.rfind('.');
  // A name whose only dot is its first character has no extension.
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  std::string_view ext = last.substr(dot + 1);
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

std::optional<std::string> sanitize_relative(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  std::string out;
  while (!path.empty()) {
    auto slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

struct StaticDir::Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

namespace {

StaticError io_error(StaticError::Kind kind, std::string_view what, int err) {
  return {kind, std::string(what) + ": " + std::strerror(err)};
}

// Opens `relative` beneath `dir` refusing every symbolic link. openat2 does
// it in one call; older kernels walk the components with O_NOFOLLOW.
int open_beneath(int dir, const std::string& relative) {
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;  // a FIFO must not hang the read
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd = syscall(SYS_openat2, dir, relative.c_str(), &how, sizeof how);
  if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return static_cast<int>(fd);

  int current = dup(dir);
  if (current < 0) return -1;
  std::string_view rest = relative;
  for (;;) {
    auto slash = rest.find('/');
    std::string part(rest.substr(0, slash));
    bool last = slash == std::string_view::npos;
    int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (last ? O_NONBLOCK : O_DIRECTORY);
    int next = openat(current, part.c_str(), flags);
    int saved = errno;
    ::close(current);
    errno = saved;
    if (next < 0 || last) return next;
    current = next;
    rest.remove_prefix(slash + 1);
  }
}

}  // namespace

std::expected<StaticDir, StaticError> StaticDir::open(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_error(StaticError::Kind::NotFound, folder, errno));
  auto holder = std::make_shared<Fd>();
  holder->fd = fd;
  return StaticDir(std::move(holder));
}

std::expected<std::pair<int, std::uint64_t>, StaticError> StaticDir::open_regular(const std::string& clean) const {
  int fd = open_beneath(fd_->fd, clean);
  if (fd < 0) {
    int err = errno;
    auto kind = (err == ENOENT || err == ENOTDIR) ? StaticError::Kind::NotFound : StaticError::Kind::Refused;
    if (err == EIO) kind = StaticError::Kind::Io;
    return std::unexpected(io_error(kind, clean, err));
  }
  Fd guard{fd};
  struct stat st {};
  if (fstat(fd, &st) != 0) return std::unexpected(io_error(StaticError::Kind::Io, clean, errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(StaticError{StaticError::Kind::NotFound, clean + ": not a file"});
  guard.fd = -1;
  return std::pair{fd, static_cast<std::uint64_t>(st.st_size)};
}

std::expected<std::string, StaticError> StaticDir::read(std::string_view relative) const {
  auto file = open_file(relative);
  if (!file) return std::unexpected(file.error());
  std::string out;
  out.resize(static_cast<std::size_t>((*file)->size()));
  std::size_t got = 0;
  while (got < out.size()) {
    auto n = (*file)->read_at(got, std::span<char>(out.data() + got, out.size() - got));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    got += *n;
  }
  out.resize(got);
  return out;
}

std::expected<std::shared_ptr<const StaticFile>, StaticError> StaticDir::open_file(std::string_view relative) const {
  auto clean = sanitize_relative(relative);
  if (!clean || clean->empty()) return std::unexpected(StaticError{StaticError::Kind::Refused, "refused path"});
  auto opened = open_regular(*clean);
  if (!opened) return std::unexpected(opened.error());
  return std::shared_ptr<const StaticFile>(new StaticFile(opened->first, opened->second, std::move(*clean)));
}

std::expected<std::shared_ptr<const StaticFile>, StaticError> StaticFile::adopt(int fd, std::string name) {
  // Owned from here: the file closes it.
  std::shared_ptr<StaticFile> file(new StaticFile(fd, 0, std::move(name)));
  struct stat st {};
  if (fstat(fd, &st) != 0) return std::unexpected(io_error(StaticError::Kind::Io, file->name_, errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(StaticError{StaticError::Kind::NotFound, file->name_ + ": not a file"});
  file->size_ = static_cast<std::uint64_t>(st.st_size);
  return file;
}

StaticFile::~StaticFile() { ::close(fd_); }

std::expected<std::size_t, StaticError> StaticFile::read_at(std::uint64_t offset, std::span<char> into) const {
  for (;;) {
    ssize_t n = ::pread(fd_, into.data(), into.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(io_error(StaticError::Kind::Io, name_, errno));
  }
}

}  // namespace veltrani::http::server
