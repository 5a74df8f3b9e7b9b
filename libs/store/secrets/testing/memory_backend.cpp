/*
 * Keeps items in a map keyed by service and account, with one mutex guarding the map, the call log
 * and the installed fault. The get, set and remove calls first pass through fault, which logs the
 * call and may supply an error; the map is touched only when it supplies none. Inspection through
 * peek, put and accounts skips that step, so it is neither logged nor made to fail.
 */
#include "store/secrets/testing/memory_backend.h"

namespace veltrani::store {

namespace {
std::pair<std::string, std::string> key(std::string_view service, std::string_view account) {
  return {std::string(service), std::string(account)};
}
}  // namespace

// The installed function is copied under the lock and run after its release. It may therefore call
// back into this backend, for instance peek, without deadlocking on the non-recursive mutex.
std::optional<SecretError> MemoryBackend::fault(Op op, std::string_view account) {
  Fault f;
  {
    std::lock_guard lock(mutex_);
    calls_.emplace_back(op, std::string(account));
    f = fault_;
  }
  return f ? f(op, account) : std::nullopt;
}

std::expected<std::optional<std::string>, SecretError> MemoryBackend::get(std::string_view service,
                                                                          std::string_view account) {
  if (auto e = fault(Op::Get, account)) return std::unexpected(std::move(*e));
  std::lock_guard lock(mutex_);
  auto it = items_.find(key(service, account));
  // A missing item is a success holding an empty optional, not an error.
  if (it == items_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

std::expected<void, SecretError> MemoryBackend::set(std::string_view service, std::string_view account,
                                                    std::string_view value) {
  if (auto e = fault(Op::Set, account)) return std::unexpected(std::move(*e));
  std::lock_guard lock(mutex_);
  items_[key(service, account)] = std::string(value);
  return {};
}

std::expected<void, SecretError> MemoryBackend::remove(std::string_view service, std::string_view account) {
  if (auto e = fault(Op::Remove, account)) return std::unexpected(std::move(*e));
  std::lock_guard lock(mutex_);
  // Erasing a key that is not there does nothing, so removing an absent item succeeds.
  items_.erase(key(service, account));
  return {};
}

void MemoryBackend::fail_when(Fault fault) {
  std::lock_guard lock(mutex_);
  fault_ = std::move(fault);
}

std::optional<std::string> MemoryBackend::peek(std::string_view account) const {
  std::lock_guard lock(mutex_);
  auto it = items_.find(key(kSecretService, account));
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

void MemoryBackend::put(std::string_view account, std::string_view value) {
  std::lock_guard lock(mutex_);
  items_[key(kSecretService, account)] = std::string(value);
}

std::vector<std::string> MemoryBackend::accounts() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  // The map is sorted by service and then account, which gives the result its order.
  for (const auto& [k, v] : items_) {
    if (k.first == kSecretService) out.push_back(k.second);
  }
  return out;
}

std::vector<std::pair<MemoryBackend::Op, std::string>> MemoryBackend::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

}  // namespace veltrani::store
