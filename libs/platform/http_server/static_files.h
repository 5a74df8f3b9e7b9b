// Files served from one folder and never from outside it: a name with a ".."
// component, an absolute name or a NUL byte is refused, and the file is
// opened beneath the folder's descriptor without following any symbolic link,
// so a link planted inside the folder cannot expose the rest of the disk.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

class StaticDir {
 public:
  // Opens the folder; fails when it is missing or not a folder.
  static std::expected<StaticDir, StaticError> open(const std::string& folder);

  // Reads a regular file named relative to the folder (after
  // `sanitize_relative`). Blocking: call it from the blocking pool.
  std::expected<std::string, StaticError> read(std::string_view relative) const;

 private:
  struct Fd;
  explicit StaticDir(std::shared_ptr<Fd> fd) : fd_(std::move(fd)) {}
  std::shared_ptr<Fd> fd_;
};

}  // namespace veltrani::http::server
