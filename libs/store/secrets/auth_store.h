// "auth.json": API keys by key name (the names of the environment variables
// that may override them) and the custom endpoint's binding record. With a
// secret store in use, values live in the keyring as "api-key/{name}" and
// the file lists their names under "$keychain"; without one, the file holds
// the values.
//
// Every operation reads the file afresh and changing ones write it back
// whole (owner-only, atomically, in a folder narrowed to the owner); a file
// found wider than owner-only is narrowed when read. Nothing is cached.
// Changing operations take one process-wide lock so that concurrent
// changes are not lost; reads take none (the file is replaced whole).
//
// Key names are upper-case letters, digits and "_" (starting with a
// letter, at most 64 bytes): they become keyring accounts, so they must not
// be able to name another entry's chunks. The environment is consulted only
// for the known key names.
//
// A key deleted while the keyring is not in use, though its value lives
// there, is listed under "$keychain-delete" and removed from the keyring by
// the next migration that finds it working.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/data_dir.h"
#include "core/json.h"
#include "core/secret.h"
#include "store/errors/store_error.h"
#include "store/secrets/secret_store.h"

namespace veltrani::store {

inline constexpr std::string_view kAnthropicApiKey = "ANTHROPIC_API_KEY";
inline constexpr std::string_view kCustomApiKey = "VELTRANI_CUSTOM_API_KEY";
inline constexpr std::string_view kCustomBinding = "VELTRANI_CUSTOM_BINDING";

// True for names that may be stored: [A-Z][A-Z0-9_]{0,63}.
bool is_valid_key_name(std::string_view name);

// Ties the custom endpoint's key to one configuration of that endpoint.
// Stored as compact JSON {"nonce","baseUrl","authMode"}; all three required.
struct CustomBinding {
  std::string nonce;
  std::string base_url;
  std::string auth_mode;

  static std::expected<CustomBinding, std::string> from_json(const core::Json& j);
  friend bool operator==(const CustomBinding&, const CustomBinding&) = default;
};
core::Json to_json(const CustomBinding& b);

// The custom endpoint's key as the keyring holds it: {"nonce","key"}.
struct BoundKey {
  std::string nonce;
  std::string key;

  static std::expected<BoundKey, std::string> from_json(const core::Json& j);
};
core::Json to_json(const BoundKey& k);

// auth.json in memory.
struct AuthFile {
  std::map<std::string, std::string> keys;  // entries kept in the file itself
  std::set<std::string> keychain;           // "$keychain": values in the keyring
  std::set<std::string> pending_delete;     // "$keychain-delete": keyring items still to remove

  // The nonce of the stored binding record; empty when absent or unparsable.
  std::string binding_nonce() const;
};

class AuthStore {
 public:
  explicit AuthStore(const core::DataDir& dir) : path_(dir.auth_file()) {}

  // The same file, using `secrets` (the empty store means files only).
  AuthStore with_secrets(SecretStore secrets) const;

  // The environment (known names, non-empty), then the file, then the
  // keyring for names listed in "$keychain"; none when nowhere.
  std::expected<std::optional<core::Secret>, StoreError> resolve(std::string_view name) const;
  // Every key of the file and the keyring (not the environment); the
  // binding record's entry included.
  std::expected<std::map<std::string, core::Secret>, StoreError> read_all() const;
  std::expected<void, StoreError> set(std::string_view name, std::string_view value) const;
  std::expected<void, StoreError> remove(std::string_view name) const;
  // Stores (or, with no key, forgets) the custom endpoint's key bound to
  // the nonce of `binding`, and stores the binding record.
  std::expected<void, StoreError> set_custom_endpoint(std::optional<std::string_view> key,
                                                      const CustomBinding& binding) const;
  std::expected<std::optional<CustomBinding>, StoreError> custom_binding() const;
  // Moves the values kept in the file into the keyring (each read back
  // before the file forgets it) and carries out pending deletions. Returns
  // the number of keys moved; 0 without a secret store.
  std::expected<std::size_t, StoreError> migrate_to_keychain() const;

  std::expected<AuthFile, StoreError> read_file() const;
  std::expected<void, StoreError> write_file(const AuthFile& file) const;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::expected<std::optional<core::Secret>, StoreError> keychain_value(std::string_view name,
                                                                       const AuthFile& file) const;

  std::filesystem::path path_;
  SecretStore secrets_;
};

}  // namespace veltrani::store
