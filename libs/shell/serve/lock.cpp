/*
 * Takes the data folder's lock without waiting and hands the open file to the returned holder; a
 * failure becomes Busy or Io, which decides the wording of the message.
 */
#include "shell/serve/lock.h"

namespace veltrani::shell::serve {

std::string LockError::message() const {
  if (kind == Kind::Busy) return "another Veltrani (a running server or the app) is already using " + text;
  return "could not open the data-dir lock " + text;
}

std::expected<DataDirLock, LockError> lock_data_dir(const std::filesystem::path& data_dir) {
  auto path = data_dir / ".serve.lock";
  auto file = core::fsio::open_lock_file(path);
  if (!file) return std::unexpected(LockError{LockError::Kind::Io, path.string() + ": " + file.error().message()});
  // The outer result says whether the attempt itself worked, the inner bool whether the lock was
  // won.
  auto locked = file->try_lock();
  if (!locked) return std::unexpected(LockError{LockError::Kind::Io, path.string() + ": " + locked.error().message()});
  if (!*locked) return std::unexpected(LockError{LockError::Kind::Busy, data_dir.string()});
  return DataDirLock(std::move(*file));
}

}  // namespace veltrani::shell::serve
