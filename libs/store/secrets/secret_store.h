// The handle every holder of secrets uses. Chosen once per process at boot:
// either it holds a backend that passed the start-up probe (write, read
// back, delete a random value), or it is empty and callers keep their
// secrets in owner-only files instead. Copies share the backend; there is
// no later switch between keyring and files.
//
// The empty store: get answers absent, remove succeeds doing nothing, set
// and set_verified fail with SecretError::NotInUse, backend_name is none.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/random.h"
#include "core/secret.h"
#include "store/secrets/secret_backend.h"

namespace veltrani::store {

class SecretStore {
 public:
  // Accounts the store itself uses.
  static constexpr std::string_view kProbeAccount = "probe/startup";
  // Largest value stored as one keyring item.
  static constexpr std::size_t kChunkLimit = 2560;

  // The empty store.
  SecretStore() = default;

  // The system keyring (chunked at kChunkLimit) when a session bus exists
  // and the probe passes; the empty store otherwise.
  static SecretStore select_os();
  // Runs the probe on `backend` (or logs why there is none) and logs the
  // outcome.
  static SecretStore select(std::expected<std::shared_ptr<SecretBackend>, SecretError> backend,
                            core::RandomSource& random = core::system_random());

  std::expected<std::optional<core::Secret>, SecretError> get(std::string_view account) const;
  std::expected<void, SecretError> set(std::string_view account, std::string_view value) const;
  std::expected<void, SecretError> remove(std::string_view account) const;
  // set, then get: Unreadable "the value read back does not match what was
  // written" unless the same bytes come back (the item is left in place).
  std::expected<void, SecretError> set_verified(std::string_view account, std::string_view value) const;
  // "the system keyring", or none for the empty store.
  std::optional<std::string> backend_name() const;
  bool in_use() const { return backend_ != nullptr; }

 private:
  explicit SecretStore(std::shared_ptr<SecretBackend> backend) : backend_(std::move(backend)) {}

  std::shared_ptr<SecretBackend> backend_;
};

}  // namespace veltrani::store
