// Files served from one folder and never from outside it: a name with a ".."
// component, an absolute name or a NUL byte is refused, and the file is
// opened beneath the folder's descriptor without following any symbolic link,
// so a link planted inside the folder cannot expose the rest of the disk.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace veltrani::http::server {

// The content type for a file name, by the text after the last dot of its
// last component, compared exactly; "application/octet-stream" otherwise.
std::string_view content_type_for(std::string_view file_name);

// Splits `path` into its ordinary components and joins them with "/":
// repeated separators and "." components are dropped; nothing when a ".."
// component or a NUL byte is met. Nothing is decoded.
std::optional<std::string> sanitize_relative(std::string_view path);

struct StaticError {
  enum class Kind { NotFound, Refused, Io };
  Kind kind;
  std::string text;
  const std::string& message() const { return text; }
};

// An open regular file, sent as a response body piece by piece
// (`Response::file`) so that a large file never sits whole in memory.
class StaticFile {
 public:
  ~StaticFile();
  StaticFile(const StaticFile&) = delete;
  StaticFile& operator=(const StaticFile&) = delete;

  // Takes `fd`, an open descriptor the caller found by its own rules, and
  // closes it either way; fails unless it is a regular file. `name` is for
  // errors only.
  static std::expected<std::shared_ptr<const StaticFile>, StaticError> adopt(int fd, std::string name);

  // The size when the file was opened; the response declares this length.
  std::uint64_t size() const { return size_; }
  // Up to `into.size()` bytes from `offset`; 0 at the end. Blocking: call it
  // from the blocking pool.
  std::expected<std::size_t, StaticError> read_at(std::uint64_t offset, std::span<char> into) const;

 private:
  friend class StaticDir;
  StaticFile(int fd, std::uint64_t size, std::string name) : fd_(fd), size_(size), name_(std::move(name)) {}
  int fd_;
  std::uint64_t size_;
  std::string name_;  // for errors
};

class StaticDir {
 public:
  // Opens the folder; fails when it is missing or not a folder.
  static std::expected<StaticDir, StaticError> open(const std::string& folder);

  // Reads a regular file named relative to the folder (after
  // `sanitize_relative`). Blocking: call it from the blocking pool.
  std::expected<std::string, StaticError> read(std::string_view relative) const;
  // Opens the same file for sending in pieces. Blocking, as `read`.
  std::expected<std::shared_ptr<const StaticFile>, StaticError> open_file(std::string_view relative) const;

 private:
  struct Fd;
  explicit StaticDir(std::shared_ptr<Fd> fd) : fd_(std::move(fd)) {}
  // The open descriptor of a regular file and its size, or why not.
  std::expected<std::pair<int, std::uint64_t>, StaticError> open_regular(const std::string& clean) const;
  std::shared_ptr<Fd> fd_;
};

}  // namespace veltrani::http::server
