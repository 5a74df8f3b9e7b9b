#include "store/secrets/keyring_backend.h"

#include <fmt/format.h>

namespace veltrani::store {

namespace keychain {

SecretError map_err(const platform::keychain::Error& error, std::string_view account) {
  using platform::keychain::ErrorKind;
  switch (error.kind) {
    case ErrorKind::PlatformFailure:
      return SecretError::unavailable("platform failure: " + error.message);
    case ErrorKind::NoStorageAccess:
      return SecretError::unavailable("no storage access: " + error.message);
    case ErrorKind::NoEntry:
      return SecretError::unavailable("entry not found");
    case ErrorKind::NotUtf8:
      return SecretError::unreadable(std::string(account), "the stored value is not UTF-8");
    case ErrorKind::AttributeTooLong:
      return SecretError::too_large(fmt::format("{} ({})", account, error.attribute), 0, error.limit);
    case ErrorKind::InvalidAttribute:
      return SecretError::unavailable(fmt::format("invalid {}: {}", error.attribute, error.message));
    case ErrorKind::Ambiguous:
      return SecretError::unreadable(std::string(account), fmt::format("{} matching entries", error.count));
  }
  return SecretError::unavailable("platform failure: " + error.message);
}

}  // namespace keychain

std::expected<std::optional<std::string>, SecretError> KeyringBackend::get(std::string_view service,
                                                                           std::string_view account) {
  auto value = client_.get(service, account);
  if (!value) return std::unexpected(keychain::map_err(value.error(), account));
  return std::move(*value);
}

std::expected<void, SecretError> KeyringBackend::set(std::string_view service, std::string_view account,
                                                     std::string_view value) {
  auto ok = client_.set(service, account, value);
  if (!ok) return std::unexpected(keychain::map_err(ok.error(), account));
  return {};
}

std::expected<void, SecretError> KeyringBackend::remove(std::string_view service, std::string_view account) {
  auto ok = client_.remove(service, account);
  if (!ok) return std::unexpected(keychain::map_err(ok.error(), account));
  return {};
}

}  // namespace veltrani::store
