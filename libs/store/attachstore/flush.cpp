/*
 * Takes open files into a bounded queue and has worker threads fsync and close them. One mutex
 * guards the queue, the in-flight count and the failures, and one condition variable serves
 * adders, waiters and workers alike, hence notify_all throughout.
 */
#include "store/attachstore/flush.h"

#include <unistd.h>

#include <optional>

namespace veltrani::store::attachstore {

Flusher::~Flusher() {
  wait();
  for (auto& t : threads_) t.request_stop();
  changed_.notify_all();
  threads_.clear();  // joins
}

void Flusher::add(core::UniqueFd file, std::size_t tag) {
  std::unique_lock lock(mutex_);
  // A place is freed after the close, not when a worker takes the file, so the bound covers open
  // descriptors.
  changed_.wait(lock, [&] { return in_flight_ < kFlushInFlight; });
  queue_.emplace_back(std::move(file), tag);
  ++in_flight_;
  if (threads_.size() < kFlushThreads) threads_.emplace_back([this](std::stop_token stop) { work(stop); });
  changed_.notify_all();
}

std::vector<std::pair<std::size_t, core::IoError>> Flusher::wait() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return in_flight_ == 0; });
  return std::exchange(failures_, {});
}

void Flusher::work(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!changed_.wait(lock, stop, [&] { return !queue_.empty(); })) return;
    auto [file, tag] = std::move(queue_.front());
    queue_.pop_front();
    // fsync runs unlocked; otherwise the flushes would go one after another.
    lock.unlock();
    std::optional<core::IoError> failed;
    if (::fsync(file.get()) != 0) failed = core::IoError::last();
    if (::close(file.release()) != 0 && !failed) failed = core::IoError::last();
    lock.lock();
    if (failed) failures_.emplace_back(tag, *failed);
    // Counted down after the failure is stored, so a waiter that sees zero also sees every
    // failure.
    --in_flight_;
    changed_.notify_all();
  }
}

}  // namespace veltrani::store::attachstore
