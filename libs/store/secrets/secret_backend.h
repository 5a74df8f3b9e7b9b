// A place that keeps small secrets as items named by a service and an
// account. Implementations are safe to share between threads; every failure
// is a SecretError value.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "store/errors/secret_error.h"

namespace veltrani::store {

// The service every item of this program lives under.
inline constexpr std::string_view kSecretService = "io.veltrani.app";

class SecretBackend {
 public:
  virtual ~SecretBackend() = default;

  // For diagnostics only; never holds a value.
  virtual std::string debug() const = 0;
  // Nothing when the item does not exist.
  virtual std::expected<std::optional<std::string>, SecretError> get(std::string_view service,
                                                                     std::string_view account) = 0;
  // Creates or replaces the item.
  virtual std::expected<void, SecretError> set(std::string_view service, std::string_view account,
                                               std::string_view value) = 0;
  // A missing item counts as removed.
  virtual std::expected<void, SecretError> remove(std::string_view service, std::string_view account) = 0;
  // Shown to the learner ("the system keyring").
  virtual std::string_view name() const = 0;
};

}  // namespace veltrani::store
