#include "core/parallel.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace veltrani::core {

std::size_t useful_parts() {
  static const std::size_t parts = [] {
    std::size_t cpus = std::thread::hardware_concurrency();
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof(set), &set) == 0) cpus = static_cast<std::size_t>(CPU_COUNT(&set));
    return std::clamp<std::size_t>(cpus, 1, kMaxParallelParts);
  }();
  return parts;
}

namespace {

// One job: parts are claimed by whoever comes first; the first failure is kept.
struct Job {
  const std::function<void(std::size_t)>* part = nullptr;
  std::size_t count = 0;
  std::atomic<std::size_t> next{0};
  std::mutex failure_mutex;
  std::exception_ptr failure;

  // Runs parts until none is left.
  void claim() {
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) {
      try {
        (*part)(i);
      } catch (...) {
        std::lock_guard lock(failure_mutex);
        if (!failure) failure = std::current_exception();
      }
    }
  }
};

// Threads of its own for a job that finds the helpers busy, no more than
// the CPUs can run beside the calling thread.
void run_on_new_threads(Job& job) {
  std::vector<std::jthread> threads;
  try {
    for (std::size_t i = 1; i < std::min(job.count, useful_parts()); ++i) threads.emplace_back([&job] { job.claim(); });
  } catch (const std::system_error&) {
  }
  job.claim();
}

// The helper threads: started on first use, never stopped (they wait on a
// condition variable and hold nothing at exit).
class Helpers {
 public:
  static Helpers& get() {
    static Helpers* const kHelpers = new Helpers();
    return *kHelpers;
  }

  // False, having run nothing, when another job holds the helpers.
  bool try_run(Job& job) {
    std::unique_lock hold(busy_, std::try_to_lock);
    if (!hold.owns_lock() || threads_ == 0) return false;
    {
      std::lock_guard lock(mutex_);
      job_ = &job;
      ++generation_;
    }
    wake_.notify_all();
    job.claim();
    // The job lives on this thread's stack: it is withdrawn first, and left
    // once no helper that took it still looks at it.
    std::unique_lock lock(mutex_);
    job_ = nullptr;
    done_.wait(lock, [&] { return working_ == 0; });
    return true;
  }

 private:
  Helpers() {
    try {
      for (; threads_ + 1 < useful_parts(); ++threads_) std::thread([this] { serve(); }).detach();
    } catch (const std::system_error&) {
    }
  }

  void serve() {
    std::uint64_t seen = 0;
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return generation_ != seen && job_ != nullptr; });
      seen = generation_;
      Job& job = *job_;
      ++working_;
      lock.unlock();
      job.claim();
      lock.lock();
      if (--working_ == 0) done_.notify_one();
    }
  }

  std::mutex busy_;  // one job at a time
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  std::size_t threads_ = 0;
  std::uint64_t generation_ = 0;
  Job* job_ = nullptr;     // the job helpers may take, while it is open
  std::size_t working_ = 0;  // helpers that took the job and still run it
};

}  // namespace

void run_parts(std::size_t count, const std::function<void(std::size_t)>& part) {
  if (count == 0) return;
  Job job;
  job.part = &part;
  job.count = count;
  if (count == 1 || !Helpers::get().try_run(job)) {
    if (count == 1) job.claim();
    else run_on_new_threads(job);
  }
  if (job.failure) std::rethrow_exception(job.failure);
}

}  // namespace veltrani::core
