/*
 * Failures are held per address as a queue of instants with the oldest at the front, and they
 * expire lazily: a lookup trims the one queue it reads, and a sweep of the whole table runs when a
 * failure arrives with the table at its limit. Recording, looking up and counting take the same
 * mutex; make_room takes none and relies on its caller holding it.
 */
#include "api/remote/ratelimit.h"

#include <algorithm>
#include <vector>

namespace veltrani::api {

namespace {

// The age of a failure in whole seconds; one in the future is new.
std::chrono::seconds whole_age(FailureLimiter::Instant failure, FailureLimiter::Instant now) {
  if (failure >= now) return std::chrono::seconds(0);
  return std::chrono::duration_cast<std::chrono::seconds>(now - failure);
}

}  // namespace

void FailureLimiter::make_room(const std::string& incoming, Instant now) {
  // The back of a queue is its newest failure, so an address goes only once all its failures have
  // expired. The empty test must come first, since back() on an empty deque is undefined.
  std::erase_if(failures_, [&](const auto& entry) {
    return entry.second.empty() || whole_age(entry.second.back(), now) >= kWindow;
  });
  if (failures_.size() < kMaxAddresses || failures_.contains(incoming)) return;
  // Every address is fresh: drop the eighth whose latest failure is oldest,
  // so that the next few hundred new addresses find room without a scan.
  std::vector<std::pair<Instant, const std::string*>> latest;
  latest.reserve(failures_.size());
  for (const auto& [address, queue] : failures_) latest.emplace_back(queue.back(), &address);
  // A table of 4096 drops 512. The minimum of 1 keeps drop - 1 below from wrapping round.
  std::size_t drop = std::max<std::size_t>(1, failures_.size() / 8);
  // Only the split matters, not the order inside it, so this avoids a full sort.
  std::nth_element(latest.begin(), latest.begin() + static_cast<std::ptrdiff_t>(drop - 1), latest.end());
  // The names are copied because the pointers lead into map nodes that the erasures free.
  std::vector<std::string> gone;
  gone.reserve(drop);
  for (std::size_t i = 0; i < drop; ++i) gone.push_back(*latest[i].second);
  for (const auto& address : gone) failures_.erase(address);
}

void FailureLimiter::record_failure_at(std::string_view address, Instant now) {
  std::lock_guard lock(mu_);
  std::string key(address);
  if (failures_.size() >= kMaxAddresses) make_room(key, now);
  auto& queue = failures_[key];
  queue.push_back(now);
  while (queue.size() > kMaxFailures) queue.pop_front();
}

std::optional<std::chrono::nanoseconds> FailureLimiter::locked_at(std::string_view address, Instant now) {
  std::lock_guard lock(mu_);
  auto it = failures_.find(std::string(address));
  if (it == failures_.end()) return std::nullopt;
  auto& queue = it->second;
  while (!queue.empty() && whole_age(queue.front(), now) >= kWindow) queue.pop_front();
  if (queue.empty()) {
    failures_.erase(it);
    return std::nullopt;
  }
  if (queue.size() < kMaxFailures) return std::nullopt;
  // With the oldest of ten failures 10 s old, the wait is 60 - 10 = 50 s. A failure stamped later
  // than now counts as age 0, so the wait cannot exceed the window.
  auto age = queue.front() >= now ? std::chrono::nanoseconds(0) : now - queue.front();
  auto wait = std::chrono::nanoseconds(kWindow) - age;
  if (wait <= std::chrono::seconds(1)) wait = std::chrono::seconds(1);
  return wait;
}

std::size_t FailureLimiter::address_count() const {
  std::lock_guard lock(mu_);
  return failures_.size();
}

}  // namespace veltrani::api
