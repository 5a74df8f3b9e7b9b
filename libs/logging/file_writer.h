// The log file behind one background thread, so that a slow disk never
// blocks an emitting thread. At most 128,000 lines and 16 MiB wait in
// memory, the batch being written included; a line that does not fit is
// dropped, never waited for, and the count of dropped lines is written to
// the file once there is room again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "logging/daily_file.h"

namespace veltrani::logging {

inline constexpr std::size_t kLogQueueLines = 128'000;
inline constexpr std::size_t kLogQueueBytes = std::size_t{16} << 20;

class FileWriter {
 public:
  FileWriter(DailyFile file, std::size_t capacity = kLogQueueLines, std::size_t byte_capacity = kLogQueueBytes);
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;
  // Shuts down (below).
  ~FileWriter();

  // Queues one finished line stamped `at`. Returns false when the line was
  // dropped: it does not fit in what may wait, or the writer has shut down.
  // Thread-safe.
  bool push(TimePoint at, std::string line);

  // Gives the thread up to 1 s to write what is queued; a thread that has
  // not finished by then is left to finish on its own. Later pushes are
  // dropped. Idempotent.
  void shutdown();

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

// Prepares the folder (owner-only, 0700), prunes it, opens today's file and
// narrows the files already there to owner-only, then starts the writer.
// The error is a display text.
std::expected<std::unique_ptr<FileWriter>, std::string> open_file_writer(const std::filesystem::path& log_dir);

}  // namespace veltrani::logging
