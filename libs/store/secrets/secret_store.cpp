#include "store/secrets/secret_store.h"

#include <openssl/crypto.h>

#include "logging/log.h"
#include "platform/keychain/keychain.h"
#include "store/secrets/chunked.h"
#include "store/secrets/keyring_backend.h"

namespace veltrani::store {

namespace {

constexpr std::string_view kTarget = "store::secrets";

// Writes, reads back and deletes a fresh random value; the first failure in
// the order read, mismatch, delete is the probe's.
std::expected<void, SecretError> probe(SecretBackend& backend, core::RandomSource& random) {
  auto value = core::Secret::random_32(random);
  if (!value) return std::unexpected(SecretError::unavailable("probe value: " + value.error().message()));
  const std::string& text = value->expose();
  if (auto ok = backend.set(kSecretService, SecretStore::kProbeAccount, text); !ok) return ok;
  auto read = backend.get(kSecretService, SecretStore::kProbeAccount);
  auto removed = backend.remove(kSecretService, SecretStore::kProbeAccount);
  if (!read) return std::unexpected(std::move(read.error()));
  bool same = read->has_value() && **read == text;
  if (read->has_value()) OPENSSL_cleanse((*read)->data(), (*read)->size());
  if (!same) {
    return std::unexpected(
        SecretError::unreadable(std::string(SecretStore::kProbeAccount), "the probe value did not read back"));
  }
  if (!removed) return removed;
  return {};
}

}  // namespace

SecretStore SecretStore::select_os() {
  if (!platform::keychain::session_bus_configured()) {
    return select(std::unexpected(SecretError::unavailable("no D-Bus session bus, so no keyring can be reached")));
  }
  auto keyring = std::make_shared<KeyringBackend>();
  return select(std::shared_ptr<SecretBackend>(std::make_shared<Chunked>(std::move(keyring), kChunkLimit)));
}

SecretStore SecretStore::select(std::expected<std::shared_ptr<SecretBackend>, SecretError> backend,
                                core::RandomSource& random) {
  if (!backend) {
    logging::warn(kTarget, "no system keychain; credentials stay in protected files",
                  {{"reason", backend.error().message()}});
    return SecretStore();
  }
  std::shared_ptr<SecretBackend> chosen = std::move(*backend);
  if (auto ok = probe(*chosen, random); !ok) {
    logging::warn(kTarget, "the system keychain failed its startup check; credentials stay in protected files",
                  {{"backend", chosen->name()}, {"reason", ok.error().message()}});
    return SecretStore();
  }
  logging::info(kTarget, "credentials are stored in the system keychain", {{"backend", chosen->name()}});
  return SecretStore(std::move(chosen));
}

std::expected<std::optional<core::Secret>, SecretError> SecretStore::get(std::string_view account) const {
  if (!backend_) return std::optional<core::Secret>();
  auto value = backend_->get(kSecretService, account);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!value->has_value()) return std::optional<core::Secret>();
  return std::optional<core::Secret>(core::Secret::from_text(std::move(**value)));
}

std::expected<void, SecretError> SecretStore::set(std::string_view account, std::string_view value) const {
  if (!backend_) return std::unexpected(SecretError::not_in_use());
  return backend_->set(kSecretService, account, value);
}

std::expected<void, SecretError> SecretStore::remove(std::string_view account) const {
  if (!backend_) return {};
  return backend_->remove(kSecretService, account);
}

std::expected<void, SecretError> SecretStore::set_verified(std::string_view account, std::string_view value) const {
  if (auto ok = set(account, value); !ok) return ok;
  auto back = get(account);
  if (!back) return std::unexpected(std::move(back.error()));
  if (!back->has_value() || (*back)->expose() != value) {
    return std::unexpected(
        SecretError::unreadable(std::string(account), "the value read back does not match what was written"));
  }
  return {};
}

std::optional<std::string> SecretStore::backend_name() const {
  if (!backend_) return std::nullopt;
  return std::string(backend_->name());
}

}  // namespace veltrani::store
