// Flushing many new files to the disk at once. One flush of a new file
// costs a journal commit of its own (milliseconds on a real disk), but the
// file system takes the flushes that wait together in one commit: a folder
// of 2,000 files flushed one after the other takes ten times as long as
// the same flushes a few at a time. Each file is still flushed on its own
// descriptor; the caller waits for all of them before it answers.
//
// Used by one thread at a time (the batch's); the flushes run on a few
// threads of the flusher's own, started at the first file. At most
// kFlushInFlight files are open in it at once: add() waits for room.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/fsio.h"
#include "core/io_error.h"

namespace veltrani::store::attachstore {

inline constexpr std::size_t kFlushThreads = 16;
inline constexpr std::size_t kFlushInFlight = 2 * kFlushThreads;

class Flusher {
 public:
  Flusher() = default;
  Flusher(const Flusher&) = delete;
  Flusher& operator=(const Flusher&) = delete;
  // Waits for the files still being flushed.
  ~Flusher();

  // Flushes and then closes `file`; `tag` names it in wait()'s answer.
  void add(core::UniqueFd file, std::size_t tag);

  // Returns once every file added so far is flushed and closed: the tags
  // whose flush or close failed, with the error, in no particular order.
  std::vector<std::pair<std::size_t, core::IoError>> wait();

 private:
  void work(std::stop_token stop);

  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<std::pair<core::UniqueFd, std::size_t>> queue_;
  std::size_t in_flight_ = 0;  // queued or being flushed
  std::vector<std::pair<std::size_t, core::IoError>> failures_;
  std::vector<std::jthread> threads_;
};

}  // namespace veltrani::store::attachstore
