/*
 * Keeps a JSON record whose three token members can live in a keyring item instead of the file.
 * Both write and migrate_to_keychain cut the tokens out with take_token_secrets and store them in
 * the keyring before write_file saves the rest. Going the other way, read loads the file and
 * appends the stored tokens to the object they came from. The two writers share one process-wide
 * mutex, and with no secret store in use the record passes through whole.
 */
#include "store/secrets/chatgpt_credentials.h"

#include <openssl/crypto.h>

#include <array>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "core/fsio.h"
#include "store/jsonio/jsonio.h"

namespace veltrani::store {

namespace {

constexpr std::array<std::string_view, 3> kTokenMembers = {"idToken", "accessToken", "refreshToken"};

// The record's "/account/tokens" object, or nullptr.
core::Json* tokens_object(core::Json& record) {
  if (!record.is_object()) return nullptr;
  auto account = record.find("account");
  if (account == record.end() || !account->is_object()) return nullptr;
  auto tokens = account->find("tokens");
  if (tokens == account->end() || !tokens->is_object()) return nullptr;
  return &*tokens;
}

// Appends without the object's merging of equal keys, so that a repeated
// member stays repeated.
void append_member(core::Json& object, std::string key, core::Json value) {
  auto& members = static_cast<core::Json::object_t::Container&>(object.get_ref<core::Json::object_t&>());
  members.emplace_back(std::move(key), std::move(value));
}

bool holds_any_token(const core::Json& tokens) {
  for (auto name : kTokenMembers) {
    if (tokens.contains(name)) return true;
  }
  return false;
}

std::expected<std::string, StoreError> compact(const core::Json& tokens) {
  auto text = core::dump_compact(tokens);
  if (!text) return std::unexpected(StoreError::other("token serialize: " + text.error().message()));
  return std::move(*text);
}

// A write racing the migration's read-change-write would be undone by it.
std::mutex& write_lock() {
  // One mutex for the whole process, since with_secrets hands out copies of the file object that
  // all write the same path. A mutex member would guard one copy alone, and would make the class
  // uncopyable.
  static std::mutex m;
  return m;
}

}  // namespace

namespace credentials {

core::Json take_token_secrets(core::Json& record) {
  core::Json taken = core::Json::object();
  core::Json* tokens = tokens_object(record);
  if (tokens == nullptr) return taken;
  // A file edited by hand may repeat a member, and the reader keeps every
  // occurrence: each one goes, or a token would stay behind in plain text.
  // The repeats go along, so that the record read back is the one the
  // file held (and the record reader refuses it just the same).
  for (auto name : kTokenMembers) {
    // The search starts afresh after each erase, which invalidates the iterator. It finds the
    // first match each time, so repeats keep their order: accessToken "a1" and then "a2" come out
    // as "a1", "a2".
    for (auto it = tokens->find(name); it != tokens->end(); it = tokens->find(name)) {
      append_member(taken, std::string(name), std::move(*it));
      tokens->erase(it);
    }
  }
  return taken;
}

}  // namespace credentials

ChatGptCredentialsFile ChatGptCredentialsFile::with_secrets(SecretStore secrets) const {
  ChatGptCredentialsFile copy = *this;
  copy.secrets_ = std::move(secrets);
  return copy;
}

std::expected<std::optional<core::Json>, StoreError> ChatGptCredentialsFile::read() const {
  auto record = jsonio::read_json(path_);
  if (!record) return std::unexpected(std::move(record.error()));
  if (!record->has_value()) return std::optional<core::Json>();
  // Narrowing comes after the check for a missing file, which has no permissions to change. If it
  // fails, the whole read fails and no record is returned.
  if (auto narrowed = core::fsio::narrow_file_to_owner(path_); !narrowed) {
    return std::unexpected(StoreError::io(path_, narrowed.error()));
  }
  core::Json* tokens = tokens_object(**record);
  // The two sources are not mixed: one token in the file is enough to leave the keyring item
  // unread. With accessToken in the file and refreshToken in the keyring, the result has
  // accessToken alone.
  if (!secrets_.in_use() || tokens == nullptr || holds_any_token(*tokens)) return record;

  auto item = secrets_.get(kTokensAccount);
  if (!item) return std::unexpected(StoreError(std::move(item.error())));
  if (!item->has_value()) return record;
  auto stored = core::parse_json((*item)->expose());
  if (!stored || !stored->is_object()) {
    return std::unexpected(StoreError(
        SecretError::unreadable(std::string(kTokensAccount), "the token set is not a JSON object")));
  }
  // The outer loop fixes the order of the tokens and the inner one picks up repeats. A key equals
  // at most one of the names, so no value is moved from twice.
  for (auto name : kTokenMembers) {
    for (auto& [key, value] : stored->get_ref<core::Json::object_t&>()) {
      if (key == name) append_member(*tokens, key, std::move(value));
    }
  }
  return record;
}

// Takes no lock itself: both callers already hold write_lock(), and a std::mutex must not be
// locked again by its owner.
std::expected<void, StoreError> ChatGptCredentialsFile::write_file(const core::Json& record) const {
  if (auto dir = core::fsio::create_private_dir(path_.parent_path()); !dir) {
    return std::unexpected(StoreError::io(path_.parent_path(), dir.error()));
  }
  return jsonio::write_json_secret(path_, record);
}

std::expected<void, StoreError> ChatGptCredentialsFile::write(const core::Json& record) const {
  std::lock_guard lock(write_lock());
  if (!secrets_.in_use()) return write_file(record);
  core::Json rest = record;
  core::Json tokens = credentials::take_token_secrets(rest);
  if (tokens.empty()) {
    // A record without tokens must also clear the item, or a later read would put the old tokens
    // back into an empty tokens object.
    if (auto ok = secrets_.remove(kTokensAccount); !ok) return std::unexpected(StoreError(std::move(ok.error())));
  } else {
    auto text = compact(tokens);
    if (!text) return std::unexpected(std::move(text.error()));
    auto ok = secrets_.set(kTokensAccount, *text);
    // Wiped before the result is looked at, so the serialized tokens are cleared on failure as
    // well as on success.
    OPENSSL_cleanse(text->data(), text->size());
    if (!ok) return std::unexpected(StoreError(std::move(ok.error())));
  }
  return write_file(rest);
}

std::expected<std::size_t, StoreError> ChatGptCredentialsFile::migrate_to_keychain() const {
  if (!secrets_.in_use()) return 0;
  std::lock_guard lock(write_lock());
  auto record = jsonio::read_json(path_);
  if (!record) return std::unexpected(std::move(record.error()));
  if (!record->has_value()) return 0;
  core::Json tokens = credentials::take_token_secrets(**record);
  // Unlike write, this leaves the keyring item alone: a file without tokens is the normal state
  // once they have moved, and the item then holds the live ones.
  if (tokens.empty()) return 0;
  auto text = compact(tokens);
  if (!text) return std::unexpected(std::move(text.error()));
  // The file still has its tokens at this point, so a failed store or check returns with nothing
  // lost.
  auto ok = secrets_.set_verified(kTokensAccount, *text);
  OPENSSL_cleanse(text->data(), text->size());
  if (!ok) return std::unexpected(StoreError(std::move(ok.error())));
  if (auto written = write_file(**record); !written) return std::unexpected(std::move(written.error()));
  return tokens.size();
}

}  // namespace veltrani::store
