/*
 * Turns an agent's progress reports into saves of its job record. Every write ends in
 * `update_running`, which drops the change once the job has ended. Model calls are first gathered
 * in a UsageFold under `mu_`, and each save carries the whole usage rendered from it, so a save
 * replaces the stored object instead of adding to it.
 */
#include "agents/subagents/job_ctx.h"

#include <array>
#include <cstdint>
#include <limits>

#include "core/timefmt.h"
#include "logging/log.h"
#include "platform/rt/blocking.h"

namespace veltrani::agents::subagents {

namespace {

constexpr std::string_view kTarget = "veltrani_agents::jobs";

using Count = std::optional<std::uint64_t> store::CallUsage::*;

struct Counter {
  std::string_view key;
  Count field;
};

// The order here is the key order within "totals". A count without a row is not summed.
constexpr std::array<Counter, 5> kTotalled{{
    {"inputTokens", &store::CallUsage::input_tokens},
    {"outputTokens", &store::CallUsage::output_tokens},
    {"cacheReadTokens", &store::CallUsage::cache_read_tokens},
    {"cacheWriteTokens", &store::CallUsage::cache_write_tokens},
    {"reasoningTokens", &store::CallUsage::reasoning_tokens},
}};

// The test subtracts, since a + b could wrap before it was compared: with a = max - 1 and b = 5, a
// exceeds max - 5 and the answer is max.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Changes a running record and saves it; logs what fails.
void update_running(const SubagentDeps& deps, const std::string& job_id, const std::function<void(store::JobRecord&)>& change) {
  auto done = deps.jobs->update(job_id, [&](store::JobRecord& r) {
    if (r.status != store::JobStatus::Running) return false;
    change(r);
    r.updated_at = core::timefmt::now_iso();
    return true;
  });
  if (!done) {
    logging::warn(kTarget, done.error().saving ? "job record update failed" : "job record read failed",
                  {{"job", job_id}, {"error", done.error().error.message()}});
  }
}

}  // namespace

void UsageFold::push(std::string model_label, store::CallUsage usage) {
  model = std::move(model_label);
  steps.push_back(std::move(usage));
}

core::Json UsageFold::to_value() const {
  core::Json out = core::Json::object();
  if (model) out["model"] = *model;
  core::Json totals = core::Json::object();
  for (const auto& counter : kTotalled) {
    // Empty until some step carries the count, so a reported 0 yields a key with 0 and an
    // unreported count yields no key.
    std::optional<std::uint64_t> sum;
    for (const auto& step : steps) {
      if (const auto& n = step.*counter.field) sum = saturating_add(sum.value_or(0), *n);
    }
    if (sum) totals[std::string(counter.key)] = *sum;
  }
  out["totals"] = std::move(totals);
  core::Json all = core::Json::array();
  for (const auto& step : steps) all.push_back(store::to_json(step));
  out["steps"] = std::move(all);
  out["stepCount"] = static_cast<std::uint64_t>(steps.size());
  if (!steps.empty()) out["lastStep"] = store::to_json(steps.back());
  return out;
}

void JobCtx::write_activity(std::string_view text) const {
  update_running(*deps_, job_id_, [&](store::JobRecord& r) { r.activity = std::string(text); });
}

void JobCtx::write_usage(const core::Json& usage) const {
  update_running(*deps_, job_id_, [&](store::JobRecord& r) { r.usage = usage; });
}

rt::Task<void> JobCtx::activity(std::string text) const {
  // What the job outlives: the write owns its copies.
  auto write = [deps = deps_, id = job_id_, text = std::move(text)] {
    update_running(*deps, id, [&](store::JobRecord& r) { r.activity = text; });
  };
  co_await rt::spawn_blocking(std::move(write));
}

rt::Task<void> JobCtx::fold_usage(std::string model_label, store::CallUsage usage) {
  core::Json value;
  {
    // Held for the push and the rendering together, so that `value` contains this call; released
    // before the co_await, because a coroutine may resume on another thread and a std::mutex must
    // be unlocked by the thread that locked it.
    std::lock_guard lock(mu_);
    usage_.push(std::move(model_label), std::move(usage));
    value = usage_.to_value();
  }
  auto write = [deps = deps_, id = job_id_, value = std::move(value)] {
    update_running(*deps, id, [&](store::JobRecord& r) { r.usage = value; });
  };
  co_await rt::spawn_blocking(std::move(write));
}

// Read from memory, not from the record, so it also holds calls whose save failed or came after
// the job's end.
core::Json JobCtx::usage_value() const {
  std::lock_guard lock(mu_);
  return usage_.to_value();
}

}  // namespace veltrani::agents::subagents
