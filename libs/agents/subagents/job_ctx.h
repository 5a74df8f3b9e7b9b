// JobCtx: one running job's handle for its agent. The agent reports what it
// is doing now (`activity`) and what each model call spent (`fold_usage`);
// both land in the job record at once, through the job store's update, on
// the blocking pool. They change only a record that is still "running", so
// a late progress line never undoes the learner's abort or the job's
// completion. Store failures are logged, never returned: progress is not
// worth failing a job over.
//
// UsageFold is the usage so far: one CallUsage per model call and the
// latest model label, rendered as the record's "usage" object.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/subagents/deps.h"
#include "core/json.h"
#include "platform/rt/cancellation.h"
#include "platform/rt/task.h"
#include "store/session/usage.h"

namespace veltrani::agents::subagents {

struct UsageFold {
  std::vector<store::CallUsage> steps;
  std::optional<std::string> model;

  void push(std::string model_label, store::CallUsage usage);
  // {"model"?, "totals", "steps", "stepCount", "lastStep"?}: totals sum the
  // input, output, cache-read, cache-write and reasoning counts (saturating;
  // a key only when some step has that count); the one-hour cache-write
  // count stays in the steps.
  core::Json to_value() const;
};

class JobCtx {
 public:
  JobCtx(std::string job_id, std::string chat_id, std::shared_ptr<const SubagentDeps> deps,
         rt::CancellationToken cancel)
      : job_id_(std::move(job_id)), chat_id_(std::move(chat_id)), deps_(std::move(deps)), cancel_(std::move(cancel)) {}

  const std::string& job_id() const { return job_id_; }
  const std::string& chat_id() const { return chat_id_; }
  const SubagentDeps& deps() const { return *deps_; }
  const std::shared_ptr<const SubagentDeps>& shared_deps() const { return deps_; }
  const rt::CancellationToken& cancel() const { return cancel_; }

  // The record's "activity" becomes `text` (as given) and is saved.
  rt::Task<void> activity(std::string text) const;
  // Adds one model call and saves the whole usage into the record.
  rt::Task<void> fold_usage(std::string model_label, store::CallUsage usage);
  core::Json usage_value() const;

  // The same store work, on the calling thread (a blocking-pool thread).
  void write_activity(std::string_view text) const;
  void write_usage(const core::Json& usage) const;

 private:
  std::string job_id_;
  std::string chat_id_;
  std::shared_ptr<const SubagentDeps> deps_;
  rt::CancellationToken cancel_;
  mutable std::mutex mu_;
  UsageFold usage_;
};

}  // namespace veltrani::agents::subagents
