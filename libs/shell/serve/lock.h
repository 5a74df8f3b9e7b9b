// The data-folder lock: one core per data folder at a time. The headless
// server (and the desktop program's in-process core) hold an exclusive
// advisory lock on ".serve.lock" in the data folder for as long as they
// run; it is released when the holder goes, however the process ends.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "core/fsio.h"

namespace veltrani::shell::serve {

struct LockError {
  enum class Kind { Busy, Io };
  Kind kind;
  std::string text;  // Busy: the data folder; Io: "{lock file}: {error}"

  // "another Veltrani (a running server or the app) is already using {folder}"
  // or "could not open the data-dir lock {lock file}: {error}"
  std::string message() const;
};

// Holds the lock while it lives.
class DataDirLock {
 public:
  explicit DataDirLock(core::LockFile file) : file_(std::move(file)) {}

 private:
  core::LockFile file_;
};

// Never waits.
std::expected<DataDirLock, LockError> lock_data_dir(const std::filesystem::path& data_dir);

}  // namespace veltrani::shell::serve
