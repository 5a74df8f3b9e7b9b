// Sets the diagnostic log up once per process, as the first thing a program
// does: the level filter (filter.h), console output suited to the program,
// and the daily file in the logs folder behind a background writer. Later
// calls install nothing. Events are emitted through log.h.
//
// Console: in server mode lines go to standard output, coloured exactly when
// it is a terminal; otherwise to standard error, coloured unless NO_COLOR is
// set to a non-empty value. File lines are never coloured.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

namespace veltrani::logging {

class FileWriter;

// Keep it for the life of the process; its destruction gives the file
// writer up to 1 s to write what is queued. Later events reach the console
// only.
class LogGuard {
 public:
  LogGuard() = default;
  explicit LogGuard(std::shared_ptr<FileWriter> writer);
  LogGuard(LogGuard&&) noexcept = default;
  LogGuard& operator=(LogGuard&&) noexcept;
  LogGuard(const LogGuard&) = delete;
  LogGuard& operator=(const LogGuard&) = delete;
  ~LogGuard();

  bool has_file() const { return writer_ != nullptr; }

 private:
  std::shared_ptr<FileWriter> writer_;
};

// Never fails: a logs folder that cannot be prepared or a file that cannot
// be opened leaves the console only, and the first event is a warning
// saying why. With a folder, the first event of a working file is
// "diagnostic log" with the field dir.
LogGuard init(const std::optional<std::filesystem::path>& log_dir, bool server_mode);

}  // namespace veltrani::logging
