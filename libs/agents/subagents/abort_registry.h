// AbortRegistry: the cancellation token of every background job that a
// task of this process is running, by job id. The runner registers a job
// when its task starts and unregisters it when the task ends (by any road,
// its frame's destruction included); the learner's abort fires it; the
// recovery sweep and session deletion ask whether a job is live.
//
// Unregistering removes an entry only when it is the caller's own token, so
// a task that ends after a second task of the same job registered (a
// re-spawn racing a dispatch) never leaves the running one unregistered.
// One mutex, held for a single lookup, insertion or removal. Registration
// is virtual so that a test can act at the instant a job's task registers.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/rt/cancellation.h"

namespace veltrani::agents::subagents {

class AbortRegistry {
 public:
  virtual ~AbortRegistry() = default;

  // A fresh token stored under the id (replacing any earlier one).
  virtual rt::CancellationToken register_job(std::string_view job_id);
  // Cancels the stored token; false when none is stored. The entry stays.
  bool fire(std::string_view job_id);
  bool is_live(std::string_view job_id) const;
  // Removes the entry when it holds `own`.
  void unregister(std::string_view job_id, const rt::CancellationToken& own);

  // Registered for the life of the guard.
  class Registration {
   public:
    Registration(std::shared_ptr<AbortRegistry> registry, std::string job_id)
        : registry_(std::move(registry)), job_id_(std::move(job_id)), token_(registry_->register_job(job_id_)) {}
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() { registry_->unregister(job_id_, token_); }

    const rt::CancellationToken& token() const { return token_; }

   private:
    std::shared_ptr<AbortRegistry> registry_;
    std::string job_id_;
    rt::CancellationToken token_;
  };

 private:
  mutable std::mutex mu_;
  std::map<std::string, rt::CancellationToken, std::less<>> live_;
};

}  // namespace veltrani::agents::subagents
