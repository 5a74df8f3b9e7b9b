// A JobDispatcher for tests: records every dispatch, answers one job id per
// (chat, tool call) as the contract requires, and can be told to fail.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agents/tools/dispatch.h"

namespace veltrani::agents::testing {

class RecordingDispatcher final : public JobDispatcher {
 public:
  struct Job {
    std::string id;  // "job_1", "job_2", ... in order of first dispatch
    std::string kind;
    std::string chat_id;
    std::string tool_call_id;
    core::Json input;
  };

  std::expected<std::string, std::string> dispatch(std::string_view kind, std::string_view chat_id,
                                                   std::string_view tool_call_id, core::Json input) override {
    std::lock_guard lock(mu_);
    ++calls_;
    if (failure_) return std::unexpected(*failure_);
    auto key = std::make_pair(std::string(chat_id), std::string(tool_call_id));
    if (auto it = index_.find(key); it != index_.end()) return jobs_[it->second].id;
    jobs_.push_back(Job{"job_" + std::to_string(jobs_.size() + 1), std::string(kind), key.first, key.second,
                        std::move(input)});
    index_.emplace(std::move(key), jobs_.size() - 1);
    return jobs_.back().id;
  }

  // Every later dispatch answers this error and records nothing.
  void fail_with(std::string error) {
    std::lock_guard lock(mu_);
    failure_ = std::move(error);
  }
  // The jobs started, without repeats.
  std::vector<Job> jobs() const {
    std::lock_guard lock(mu_);
    return jobs_;
  }
  // Every call, repeats and failures included.
  std::size_t calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Job> jobs_;
  std::map<std::pair<std::string, std::string>, std::size_t> index_;
  std::optional<std::string> failure_;
  std::size_t calls_ = 0;
};

}  // namespace veltrani::agents::testing
