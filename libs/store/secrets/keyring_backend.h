// The system keyring (the Secret Service, through platform/keychain) as a
// secret backend. Stateless; only ever used inside Chunked, which keeps
// each item small.
#pragma once

#include <string>
#include <string_view>

#include "platform/keychain/keychain.h"
#include "store/secrets/secret_backend.h"

namespace veltrani::store {

namespace keychain {

// Sorts the client's failures into SecretError cases; `account` names the
// entry in the texts.
SecretError map_err(const platform::keychain::Error& error, std::string_view account);

}  // namespace keychain

class KeyringBackend : public SecretBackend {
 public:
  // Shown to the learner wherever the keyring is named.
  static constexpr std::string_view kDisplayName = "the system keyring";

  explicit KeyringBackend(platform::keychain::Options options = {}) : client_(options) {}

  std::string debug() const override { return "KeyringBackend"; }
  std::expected<std::optional<std::string>, SecretError> get(std::string_view service,
                                                             std::string_view account) override;
  std::expected<void, SecretError> set(std::string_view service, std::string_view account,
                                       std::string_view value) override;
  std::expected<void, SecretError> remove(std::string_view service, std::string_view account) override;
  std::string_view name() const override { return kDisplayName; }

 private:
  platform::keychain::Client client_;
};

}  // namespace veltrani::store
