// The log's files: one per UTC day, named "veltrani.log.YYYY-MM-DD", in one
// folder, at most 7 of them. Every file is created owner-only (0600), also
// those started at a change of day. Used only by the background writer
// thread (file_writer.h); not thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "logging/line.h"

namespace veltrani::logging {

inline constexpr std::string_view kLogFilePrefix = "veltrani.log";
inline constexpr std::size_t kLogFilesKept = 7;

class DailyFile {
 public:
  // Prunes the folder to 6 files and opens (or creates) the file of the UTC
  // day holding `now` for appending. The error is a display text.
  static std::expected<DailyFile, std::string> open(std::filesystem::path dir, TimePoint now);

  DailyFile(DailyFile&& other) noexcept;
  DailyFile& operator=(DailyFile&& other) noexcept;
  DailyFile(const DailyFile&) = delete;
  DailyFile& operator=(const DailyFile&) = delete;
  ~DailyFile();

  // Appends `text` to the file of the UTC day holding `at`; the first write
  // on a later day prunes the folder and starts that day's file (if that
  // fails, the line still goes to the current file and the error is
  // returned). A line stamped before the current day stays in the current
  // file.
  std::expected<void, std::string> write(TimePoint at, std::string_view text);

  const std::filesystem::path& path() const { return path_; }

 private:
  DailyFile(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::expected<void, std::string> start(std::chrono::sys_days day);

  std::filesystem::path dir_;
  std::filesystem::path path_;
  std::chrono::sys_days day_{};
  int fd_ = -1;
};

// Deletes the oldest files (by creation time, then name) among the regular
// files of `dir` whose names start with the prefix, other than `current`
// (the file about to be opened), until at most `keep` remain. Failures are
// reported on standard error and otherwise ignored.
void prune_log_files(const std::filesystem::path& dir, std::size_t keep, std::string_view current = {});

}  // namespace veltrani::logging
