// "chatgpt-credentials.json": the connected ChatGPT account's record. The
// record is the credential manager's own JSON; this file knows only its
// token members "idToken", "accessToken" and "refreshToken" in the object
// at "/account/tokens". With a secret store in use they live together in
// the keyring item "chatgpt/tokens" and the file keeps the rest.
//
// Written owner-only and atomically; a file found wider than owner-only is
// narrowed when read.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>

#include "core/data_dir.h"
#include "core/json.h"
#include "store/errors/store_error.h"
#include "store/secrets/secret_store.h"

namespace veltrani::store {

namespace credentials {

// Takes the token members that are present out of the record's
// "/account/tokens" object and returns them, in the order idToken,
// accessToken, refreshToken; an empty object when there is no such object.
// A repeated member is taken with all its occurrences, which stay repeated
// in the returned object.
core::Json take_token_secrets(core::Json& record);

}  // namespace credentials

class ChatGptCredentialsFile {
 public:
  static constexpr std::string_view kTokensAccount = "chatgpt/tokens";

  explicit ChatGptCredentialsFile(const core::DataDir& dir) : path_(dir.chatgpt_credentials_file()) {}

  ChatGptCredentialsFile with_secrets(SecretStore secrets) const;

  // The record with its tokens put back (after the object's other
  // members, a repeated one repeated); none when the file does not exist.
  std::expected<std::optional<core::Json>, StoreError> read() const;
  // Keyring first, then the file; a keyring failure leaves the file as it was.
  std::expected<void, StoreError> write(const core::Json& record) const;
  // Moves tokens still in the file into the keyring (read back before the
  // file forgets them). Returns how many token members moved (0 to 3, or
  // more from a file that repeats one).
  std::expected<std::size_t, StoreError> migrate_to_keychain() const;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::expected<void, StoreError> write_file(const core::Json& record) const;

  std::filesystem::path path_;
  SecretStore secrets_;
};

}  // namespace veltrani::store
