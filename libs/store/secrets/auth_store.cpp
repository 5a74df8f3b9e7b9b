#include "store/secrets/auth_store.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <array>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

#include "core/fsio.h"
#include "core/utf8.h"
#include "logging/log.h"
#include "store/jsonio/jsonio.h"

namespace veltrani::store {

namespace {

constexpr std::string_view kTarget = "store::credentials";
constexpr std::string_view kKeychainMember = "$keychain";
constexpr std::string_view kPendingMember = "$keychain-delete";
constexpr std::size_t kMaxKeyName = 64;

// Only these may come from the environment: a name chosen by a caller must
// not turn into a read of an arbitrary variable of this process.
constexpr std::array<std::string_view, 2> kEnvironmentKeys = {kAnthropicApiKey, kCustomApiKey};

std::string account_for(std::string_view name) { return fmt::format("api-key/{}", name); }

StoreError invalid_name(std::string_view name) {
  return StoreError::other(fmt::format(
      "invalid key name {}: use upper-case letters, digits and \"_\", starting with a letter, at most {} bytes",
      core::utf8::debug_quoted(name), kMaxKeyName));
}

// A string value as it stands, anything else as its compact JSON text.
std::string entry_text(const core::Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return core::dump_compact(value).value_or(std::string());
}

std::expected<std::string, StoreError> serialize_binding(const core::Json& j) {
  auto text = core::dump_compact(j);
  if (!text) return std::unexpected(StoreError::other("binding serialize: " + text.error().message()));
  return std::move(*text);
}

// Parses the item text of the binding record or a bound key.
template <typename T>
std::optional<T> parse_record(std::string_view text) {
  auto doc = core::parse_json(text);
  if (!doc) return std::nullopt;
  auto rec = T::from_json(*doc);
  if (!rec) return std::nullopt;
  return std::move(*rec);
}

// Changing operations read, change and write the whole file: two at once
// would lose one of the changes. Writes are rare; one lock for the process
// is enough.
std::mutex& write_lock() {
  static std::mutex m;
  return m;
}

void warn_pending(std::string_view name) {
  logging::warn(kTarget,
                "an API key was deleted while the keychain is not in use; its keychain copy will be removed "
                "at the next start that finds the keychain working",
                {{"key", name}});
}

}  // namespace

bool is_valid_key_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxKeyName) return false;
  if (name[0] < 'A' || name[0] > 'Z') return false;
  for (char c : name) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

std::expected<CustomBinding, std::string> CustomBinding::from_json(const core::Json& j) {
  if (!j.is_object()) return std::unexpected(core::json::invalid_type(j, "a map"));
  CustomBinding b;
  auto nonce = core::json::get_string(j, "nonce");
  if (!nonce) return std::unexpected(nonce.error());
  auto base_url = core::json::get_string(j, "baseUrl");
  if (!base_url) return std::unexpected(base_url.error());
  auto auth_mode = core::json::get_string(j, "authMode");
  if (!auth_mode) return std::unexpected(auth_mode.error());
  b.nonce = std::move(*nonce);
  b.base_url = std::move(*base_url);
  b.auth_mode = std::move(*auth_mode);
  return b;
}

core::Json to_json(const CustomBinding& b) {
  core::Json j = core::Json::object();
  j["nonce"] = b.nonce;
  j["baseUrl"] = b.base_url;
  j["authMode"] = b.auth_mode;
  return j;
}

std::expected<BoundKey, std::string> BoundKey::from_json(const core::Json& j) {
  if (!j.is_object()) return std::unexpected(core::json::invalid_type(j, "a map"));
  auto nonce = core::json::get_string(j, "nonce");
  if (!nonce) return std::unexpected(nonce.error());
  auto key = core::json::get_string(j, "key");
  if (!key) return std::unexpected(key.error());
  return BoundKey{std::move(*nonce), std::move(*key)};
}

core::Json to_json(const BoundKey& k) {
  core::Json j = core::Json::object();
  j["nonce"] = k.nonce;
  j["key"] = k.key;
  return j;
}

std::string AuthFile::binding_nonce() const {
  auto it = keys.find(std::string(kCustomBinding));
  if (it == keys.end()) return {};
  auto binding = parse_record<CustomBinding>(it->second);
  return binding ? binding->nonce : std::string();
}

AuthStore AuthStore::with_secrets(SecretStore secrets) const {
  AuthStore copy = *this;
  copy.secrets_ = std::move(secrets);
  return copy;
}

std::expected<AuthFile, StoreError> AuthStore::read_file() const {
  auto bytes = core::fsio::read_file(path_);
  if (!bytes) {
    if (bytes.error().is_not_found()) return AuthFile{};
    return std::unexpected(StoreError::io(path_, bytes.error()));
  }
  if (auto narrowed = core::fsio::narrow_file_to_owner(path_); !narrowed) {
    OPENSSL_cleanse(bytes->data(), bytes->size());
    return std::unexpected(StoreError::io(path_, narrowed.error()));
  }
  auto doc = core::parse_json(*bytes);
  OPENSSL_cleanse(bytes->data(), bytes->size());
  if (!doc) return std::unexpected(StoreError::corrupt(path_, doc.error().message()));
  if (!doc->is_object()) return std::unexpected(StoreError::corrupt(path_, "expected a JSON object"));

  AuthFile file;
  for (const auto& [name, value] : doc->items()) {
    if (name == kKeychainMember || name == kPendingMember) {
      if (!value.is_array()) return std::unexpected(StoreError::corrupt(path_, fmt::format("{} is not a list", name)));
      auto& names = name == kKeychainMember ? file.keychain : file.pending_delete;
      for (const auto& item : value) {
        if (item.is_string()) names.insert(item.get<std::string>());
      }
      continue;
    }
    file.keys.insert_or_assign(name, entry_text(value));
  }
  return file;
}

std::expected<void, StoreError> AuthStore::write_file(const AuthFile& file) const {
  // Members in byte order of their names, whatever kind they are.
  std::map<std::string, core::Json> members;
  for (const auto& [name, value] : file.keys) members.emplace(name, value);
  auto list = [](const std::set<std::string>& names) {
    core::Json array = core::Json::array();
    for (const auto& n : names) array.push_back(n);
    return array;
  };
  if (!file.keychain.empty()) members.insert_or_assign(std::string(kKeychainMember), list(file.keychain));
  if (!file.pending_delete.empty()) members.insert_or_assign(std::string(kPendingMember), list(file.pending_delete));
  core::Json doc = core::Json::object();
  for (auto& [name, value] : members) doc.emplace(name, std::move(value));

  if (auto dir = core::fsio::create_private_dir(path_.parent_path()); !dir) {
    return std::unexpected(StoreError::io(path_.parent_path(), dir.error()));
  }
  return jsonio::write_json_secret(path_, doc);
}

std::expected<std::optional<core::Secret>, StoreError> AuthStore::keychain_value(std::string_view name,
                                                                                 const AuthFile& file) const {
  if (!secrets_.in_use() || !is_valid_key_name(name)) return std::optional<core::Secret>();
  auto item = secrets_.get(account_for(name));
  if (!item) return std::unexpected(StoreError(std::move(item.error())));
  if (!item->has_value() || name != kCustomApiKey) return std::move(*item);

  auto bound = parse_record<BoundKey>((*item)->expose());
  if (!bound) {
    logging::warn(kTarget, "the custom endpoint's stored key is malformed; treating it as absent");
    return std::optional<core::Secret>();
  }
  if (bound->nonce != file.binding_nonce()) {
    logging::warn(kTarget, "the custom endpoint's key is bound to another endpoint record; treating it as absent");
    OPENSSL_cleanse(bound->key.data(), bound->key.size());
    return std::optional<core::Secret>();
  }
  return std::optional<core::Secret>(core::Secret::from_text(std::move(bound->key)));
}

std::expected<std::optional<core::Secret>, StoreError> AuthStore::resolve(std::string_view name) const {
  if (!is_valid_key_name(name)) return std::unexpected(invalid_name(name));
  if (std::ranges::find(kEnvironmentKeys, name) != kEnvironmentKeys.end()) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value != nullptr && *value != '\0' && core::utf8::is_valid(value)) {
      return std::optional<core::Secret>(core::Secret::from_text(value));
    }
  }
  auto file = read_file();
  if (!file) return std::unexpected(std::move(file.error()));
  if (auto it = file->keys.find(std::string(name)); it != file->keys.end()) {
    return std::optional<core::Secret>(core::Secret::from_text(it->second));
  }
  if (file->keychain.contains(std::string(name))) return keychain_value(name, *file);
  return std::optional<core::Secret>();
}

std::expected<std::map<std::string, core::Secret>, StoreError> AuthStore::read_all() const {
  auto file = read_file();
  if (!file) return std::unexpected(std::move(file.error()));
  std::map<std::string, core::Secret> out;
  for (auto& [name, value] : file->keys) out.emplace(name, core::Secret::from_text(value));
  for (const auto& name : file->keychain) {
    if (out.contains(name)) continue;
    auto value = keychain_value(name, *file);
    if (!value) return std::unexpected(std::move(value.error()));
    if (value->has_value()) out.emplace(name, std::move(**value));
  }
  return out;
}

std::expected<void, StoreError> AuthStore::set(std::string_view name, std::string_view value) const {
  if (name == kKeychainMember || name == kCustomApiKey || name == kCustomBinding) {
    return std::unexpected(
        StoreError::other(fmt::format("{} is managed by the custom-endpoint editor, not the generic key API", name)));
  }
  if (!is_valid_key_name(name)) return std::unexpected(invalid_name(name));
  std::lock_guard lock(write_lock());
  auto file = read_file();
  if (!file) return std::unexpected(std::move(file.error()));
  const std::string key(name);
  if (secrets_.in_use()) {
    if (auto ok = secrets_.set(account_for(name), value); !ok) return std::unexpected(StoreError(std::move(ok.error())));
    file->keys.erase(key);
    file->keychain.insert(key);
    // The item now holds this value: a removal still pending would take it.
    file->pending_delete.erase(key);
  } else {
    file->keys.insert_or_assign(key, std::string(value));
  }
  return write_file(*file);
}

std::expected<void, StoreError> AuthStore::remove(std::string_view name) const {
  if (!is_valid_key_name(name)) return std::unexpected(invalid_name(name));
  std::lock_guard lock(write_lock());
  auto file = read_file();
  if (!file) return std::unexpected(std::move(file.error()));
  const std::string key(name);
  bool changed = false;
  if (secrets_.in_use()) {
    if (file->keychain.contains(key) || file->pending_delete.contains(key)) {
      if (auto ok = secrets_.remove(account_for(name)); !ok) return std::unexpected(StoreError(std::move(ok.error())));
      changed |= file->pending_delete.erase(key) > 0;
    }
  } else if (file->keychain.contains(key)) {
    // The keyring still holds the value and cannot be reached now.
    file->pending_delete.insert(key);
    warn_pending(name);
    changed = true;
  }
  changed |= file->keys.erase(key) > 0;
  changed |= file->keychain.erase(key) > 0;
  if (!changed) return {};
  return write_file(*file);
}

std::expected<void, StoreError> AuthStore::set_custom_endpoint(std::optional<std::string_view> key,
                                                               const CustomBinding& binding) const {
  std::lock_guard lock(write_lock());
  auto file = read_file();
  if (!file) return std::unexpected(std::move(file.error()));
  // Serialised before anything changes, so a failure leaves both stores alone.
  auto binding_text = serialize_binding(to_json(binding));
  if (!binding_text) return std::unexpected(std::move(binding_text.error()));
  const std::string name(kCustomApiKey);

  if (secrets_.in_use()) {
    if (key) {
      auto bound = serialize_binding(to_json(BoundKey{binding.nonce, std::string(*key)}));
      if (!bound) return std::unexpected(std::move(bound.error()));
      auto ok = secrets_.set(account_for(name), *bound);
      OPENSSL_cleanse(bound->data(), bound->size());
      if (!ok) return std::unexpected(StoreError(std::move(ok.error())));
      file->keychain.insert(name);
    } else {
      if (auto ok = secrets_.remove(account_for(name)); !ok) return std::unexpected(StoreError(std::move(ok.error())));
      file->keychain.erase(name);
    }
    file->pending_delete.erase(name);
    file->keys.erase(name);
  } else if (key) {
    file->keys.insert_or_assign(name, std::string(*key));
  } else {
    file->keys.erase(name);
    if (file->keychain.erase(name) > 0) {
      file->pending_delete.insert(name);
      warn_pending(name);
    }
  }
  file->keys.insert_or_assign(std::string(kCustomBinding), std::move(*binding_text));
  return write_file(*file);
}

std::expected<std::optional<CustomBinding>, StoreError> AuthStore::custom_binding() const {
  auto file = read_file();
  if (!file) return std::unexpected(std::move(file.error()));
  auto it = file->keys.find(std::string(kCustomBinding));
  if (it == file->keys.end()) return std::optional<CustomBinding>();
  return parse_record<CustomBinding>(it->second);
}

std::expected<std::size_t, StoreError> AuthStore::migrate_to_keychain() const {
  if (!secrets_.in_use()) return 0;
  std::lock_guard lock(write_lock());
  auto file = read_file();
  if (!file) return std::unexpected(std::move(file.error()));
  const std::string nonce = file->binding_nonce();
  bool changed = false;

  // Deletions first: a key deleted and then set again while the keyring
  // was away must end up with the new value.
  for (const std::string& name : std::set<std::string>(file->pending_delete)) {
    if (is_valid_key_name(name)) {
      if (auto ok = secrets_.remove(account_for(name)); !ok) {
        logging::warn(kTarget, "a deleted API key could not be removed from the keychain; trying again next start",
                      {{"key", name}, {"error", ok.error().message()}});
        continue;
      }
    }
    file->pending_delete.erase(name);
    changed = true;
  }

  std::vector<std::string> moved;
  for (const auto& [name, value] : file->keys) {
    // A name that could not have been stored stays in the file, untouched.
    if (name == kCustomBinding || !is_valid_key_name(name)) continue;
    std::string stored = value;
    if (name == kCustomApiKey) {
      auto bound = serialize_binding(to_json(BoundKey{nonce, value}));
      if (!bound) return std::unexpected(std::move(bound.error()));
      stored = std::move(*bound);
    }
    auto ok = secrets_.set_verified(account_for(name), stored);
    OPENSSL_cleanse(stored.data(), stored.size());
    if (!ok) {
      logging::warn(kTarget, "an API key could not be moved to the keychain; it stays in auth.json",
                    {{"key", name}, {"error", ok.error().message()}});
      continue;
    }
    moved.push_back(name);
  }
  for (const auto& name : moved) {
    file->keys.erase(name);
    file->keychain.insert(name);
    changed = true;
  }
  if (changed) {
    if (auto ok = write_file(*file); !ok) return std::unexpected(std::move(ok.error()));
  }
  return moved.size();
}

}  // namespace veltrani::store
