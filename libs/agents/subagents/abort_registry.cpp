/*
 * Keeps a map from job id to token under one mutex. Copies of a token stand for the same
 * cancellation, which lets fire cancel through a copy and unregister compare the caller's token
 * with the stored one.
 */
#include "agents/subagents/abort_registry.h"

namespace veltrani::agents::subagents {

rt::CancellationToken AbortRegistry::register_job(std::string_view job_id) {
  rt::CancellationToken token;
  std::lock_guard lock(mu_);
  live_.insert_or_assign(std::string(job_id), token);
  return token;
}

bool AbortRegistry::fire(std::string_view job_id) {
  rt::CancellationToken token;
  {
    std::lock_guard lock(mu_);
    auto it = live_.find(job_id);
    if (it == live_.end()) return false;
    // Copied because another thread may erase or replace the entry once the lock is released.
    token = it->second;
  }
  // Outside the lock: cancelling runs the token's callbacks.
  token.cancel();
  return true;
}

bool AbortRegistry::is_live(std::string_view job_id) const {
  std::lock_guard lock(mu_);
  return live_.find(job_id) != live_.end();
}

void AbortRegistry::unregister(std::string_view job_id, const rt::CancellationToken& own) {
  std::lock_guard lock(mu_);
  auto it = live_.find(job_id);
  if (it != live_.end() && it->second == own) live_.erase(it);
}

}  // namespace veltrani::agents::subagents
