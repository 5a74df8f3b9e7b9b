// A backend that keeps items in process memory: the stand-in for the system
// keyring in tests of everything built on a secret store. Calls can be made
// to fail on purpose, and the items are open to inspection.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/secrets/secret_backend.h"

namespace veltrani::store {

class MemoryBackend : public SecretBackend {
 public:
  enum class Op { Get, Set, Remove };
  // Asked before every call; an error it returns is the call's result and
  // nothing changes.
  using Fault = std::function<std::optional<SecretError>(Op op, std::string_view account)>;

  explicit MemoryBackend(std::string name = "the system keyring") : name_(std::move(name)) {}

  std::string debug() const override { return "MemoryBackend"; }
  std::expected<std::optional<std::string>, SecretError> get(std::string_view service,
                                                             std::string_view account) override;
  std::expected<void, SecretError> set(std::string_view service, std::string_view account,
                                       std::string_view value) override;
  std::expected<void, SecretError> remove(std::string_view service, std::string_view account) override;
  std::string_view name() const override { return name_; }

  void fail_when(Fault fault);
  // Items under kSecretService, bypassing faults.
  std::optional<std::string> peek(std::string_view account) const;
  void put(std::string_view account, std::string_view value);
  // Every account under kSecretService, in byte order.
  std::vector<std::string> accounts() const;
  // Every call made so far (faulted ones included), in order.
  std::vector<std::pair<Op, std::string>> calls() const;

 private:
  std::optional<SecretError> fault(Op op, std::string_view account);

  std::string name_;
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string, std::less<>> items_;
  std::vector<std::pair<Op, std::string>> calls_;
  Fault fault_;
};

}  // namespace veltrani::store
