/*
 * Hands finished lines from emitting threads to one background thread, so that disk work happens
 * outside the callers' time. push() appends to a mutex-guarded queue or counts a drop; run() takes
 * the whole queue under the lock, and write_batch() writes it with the lock released. The waiting
 * totals go down only after a batch is written, so a slow disk fills the limits instead of the
 * memory. The object and its thread each own a share of the state, which lets shutdown() let go of
 * a thread that is still writing.
 */
#include "logging/file_writer.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/fsio.h"
#include "core/utf8.h"

namespace veltrani::logging {

struct FileWriter::State {
  struct Item {
    TimePoint at;
    std::string line;
  };

  State(DailyFile f, std::size_t lines, std::size_t bytes) : file(std::move(f)), line_capacity(lines), byte_capacity(bytes) {}

  DailyFile file;  // the writer thread's alone
  const std::size_t line_capacity;
  const std::size_t byte_capacity;

  std::mutex mu;
  std::condition_variable wake;
  std::condition_variable finished;
  std::vector<Item> queue;
  // What waits in memory: the queue and the batch being written.
  std::size_t waiting_lines = 0;
  // Stays at or below byte_capacity, because push() admits a line only if it fits in the
  // remainder.
  std::size_t waiting_bytes = 0;
  std::uint64_t dropped = 0;
  TimePoint dropped_at{};  // when the latest dropped line was stamped
  bool stopping = false;
  bool done = false;

  void run();
  void write_batch(std::vector<Item>& batch, std::uint64_t dropped_before, TimePoint dropped_at);
  // Touched by the writer thread alone, so it needs no lock.
  std::string last_error;
};

void FileWriter::State::write_batch(std::vector<Item>& batch, std::uint64_t dropped_before, TimePoint dropped_at) {
  auto report = [this](const std::expected<void, std::string>& r) {
    // One report per distinct failure keeps a broken disk from flooding stderr.
    if (!r && r.error() != last_error) {
      last_error = r.error();
      std::fprintf(stderr, "veltrani: the diagnostic log file failed: %s\n", last_error.c_str());
    } else if (r) {
      last_error.clear();
    }
  };
  // Lines dropped after the last one that got through are still told, at
  // shut-down, stamped like the latest of them.
  if (dropped_before > 0) {
    // The batch is empty only on the final call from run(); otherwise the notice takes the first
    // line's stamp and goes just ahead of it.
    const TimePoint at = batch.empty() ? dropped_at : batch.front().at;
    const std::string message =
        fmt::format("the log queue was full; {} lines were dropped", dropped_before);
    const std::vector<Field> fields;
    report(file.write(at, format_line(at, Event{Level::Warn, "logging", message, fields}).text));
  }
  // Consecutive lines of one day go out in one write.
  std::string buffer;
  TimePoint buffer_at{};
  auto flush = [&] {
    if (buffer.empty()) return;
    report(file.write(buffer_at, buffer));
    buffer.clear();
  };
  for (auto& item : batch) {
    // A write carries a single time stamp, so lines from 23:59:59 and 00:00:01 UTC must not share
    // a buffer.
    if (!buffer.empty() &&
        std::chrono::floor<std::chrono::days>(item.at) != std::chrono::floor<std::chrono::days>(buffer_at))
      flush();
    if (buffer.empty()) buffer_at = item.at;
    buffer += item.line;
  }
  flush();
  batch.clear();
}

void FileWriter::State::run() {
  std::vector<Item> batch;
  while (true) {
    std::uint64_t dropped_now;
    TimePoint dropped_at;
    bool stop;
    {
      std::unique_lock lock(mu);
      wake.wait(lock, [&] { return !queue.empty() || stopping; });
      // The queue gets back the vector that write_batch() cleared, so its storage is reused; an
      // uncleared batch would be written twice.
      batch.swap(queue);
      dropped_now = std::exchange(dropped, 0);
      dropped_at = this->dropped_at;
      // Stops only on an empty queue: with five lines queued at shut-down, one pass writes them
      // and the next one ends the loop.
      stop = stopping && batch.empty();
    }
    if (stop) {
      write_batch(batch, dropped_now, dropped_at);
      break;
    }
    // Measured before the write, since write_batch() empties the batch.
    const std::size_t lines = batch.size();
    std::size_t bytes = 0;
    for (const auto& item : batch) bytes += item.line.size();
    write_batch(batch, dropped_now, dropped_at);
    std::lock_guard lock(mu);
    waiting_lines -= lines;
    waiting_bytes -= bytes;
  }
  // Set under the mutex, so that shutdown() cannot miss the change between its check and its wait.
  std::lock_guard lock(mu);
  done = true;
  finished.notify_all();
}

FileWriter::FileWriter(DailyFile file, std::size_t capacity, std::size_t byte_capacity)
    : state_(std::make_shared<State>(std::move(file), capacity, byte_capacity)) {
  // Captures a share of the state and not `this`, which may be gone before a detached thread ends.
  thread_ = std::thread([s = state_] { s->run(); });
}

FileWriter::~FileWriter() { shutdown(); }

bool FileWriter::push(TimePoint at, std::string line) {
  {
    std::lock_guard lock(state_->mu);
    State& s = *state_;
    if (s.stopping) return false;
    // Subtracting avoids the overflow a sum could have. With a capacity of 100 and 90 waiting, a
    // line of 10 bytes is queued and one of 11 is dropped.
    if (s.waiting_lines >= s.line_capacity || line.size() > s.byte_capacity - s.waiting_bytes) {
      ++s.dropped;
      s.dropped_at = at;
      return false;
    }
    ++s.waiting_lines;
    s.waiting_bytes += line.size();
    s.queue.push_back({at, std::move(line)});
  }
  state_->wake.notify_one();
  return true;
}

void FileWriter::shutdown() {
  // After a join or a detach the thread is no longer joinable, which makes a repeated call return
  // here.
  if (!thread_.joinable()) return;
  bool finished;
  {
    std::unique_lock lock(state_->mu);
    state_->stopping = true;
    state_->wake.notify_one();
    finished = state_->finished.wait_for(lock, std::chrono::seconds(1), [&] { return state_->done; });
  }
  // The thread owns a share of the state, so it may outlive this object.
  if (finished)
    thread_.join();
  else
    thread_.detach();
}

}  // namespace veltrani::logging

namespace veltrani::logging {

std::expected<std::unique_ptr<FileWriter>, std::string> open_file_writer(const std::filesystem::path& log_dir) {
  if (auto made = core::fsio::create_private_dir(log_dir); !made)
    return std::unexpected(fmt::format("could not prepare the folder {}: {}", log_dir.string(), made.error().message()));
  auto file = DailyFile::open(log_dir, std::chrono::system_clock::now());
  if (!file) return std::unexpected(file.error());
  std::error_code ec;
  for (std::filesystem::directory_iterator it(log_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    const std::string name = core::utf8::lossy(it->path().filename().native());
    // is_regular_file follows links, so links need their own test. Narrowing is best effort: its
    // result is ignored, and a listing error just ends the loop.
    if (name.starts_with(kLogFilePrefix) && it->is_regular_file(type_ec) && !it->is_symlink(type_ec))
      (void)core::fsio::narrow_file_to_owner(it->path());
  }
  return std::make_unique<FileWriter>(*std::move(file));
}

}  // namespace veltrani::logging
