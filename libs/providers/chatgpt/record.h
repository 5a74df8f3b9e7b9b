// The connected ChatGPT account as one record: the installation's host id,
// the account registration with its identity and tokens, and the learner's
// answer about background use. This is the content of
// "chatgpt-credentials.json". Reading is strict (no unknown keys, exact
// number kinds) and every record is validated when read and before it is
// written, so a record with a control character, the bootstrap client id or
// an API-key-shaped access token never reaches memory or disk.
//
// Error texts name key paths, never values: the file holds tokens.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace veltrani::providers::chatgpt {

// The OAuth client id an installation sends before one was minted for it.
// The same value starts the authorization, is refused when a redirect
// hands it back, and is refused in a stored record.
inline constexpr std::string_view kBootstrapClientId = "app_vltrn0bootstrap1";
// The prefix of the model service's API keys: an access token of that shape
// is refused everywhere.
inline constexpr std::string_view kApiKeyPrefix = "sk-";

// The six scopes a plan needs to run turns.
inline constexpr std::string_view kPlanScopes[] = {
    "openid", "profile", "email", "offline_access", "resource.invoke", "chatgpt.tokens.use.direct"};

struct TokenSet {
  std::string id_token;
  std::vector<std::string> scopes;
  std::uint64_t expires_at_ms = 0;
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;

  bool has_full_scopes() const;
  TokenSet clone() const { return *this; }
  bool operator==(const TokenSet&) const = default;
};

struct AccountRegistration {
  std::string id;
  std::string client_id;
  std::string issuer;
  std::string subject;
  std::optional<std::string> email;
  bool reconnect_required = false;
  std::optional<TokenSet> tokens;

  bool operator==(const AccountRegistration&) const = default;
};

struct CredentialRecord {
  std::uint32_t schema_version = 1;
  std::string host_id;
  std::optional<AccountRegistration> account;
  std::optional<bool> background_consent;

  // Reads strictly ("record shape: {detail}"), then validates.
  static std::expected<CredentialRecord, std::string> from_value(const core::Json& value);
  // Validates, then writes the keys in their fixed order.
  std::expected<core::Json, std::string> to_value() const;
  std::expected<void, std::string> validate() const;

  CredentialRecord clone() const { return *this; }
  bool operator==(const CredentialRecord&) const = default;
};

// One answer of the token endpoint: each text present only when the key held
// a non-empty JSON string; expires_in when it held any JSON number.
struct TokenResponseFields {
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> id_token;
  std::optional<std::string> scope;
  std::optional<std::string> token_type;
  std::optional<double> expires_in;
};

struct BuiltTokenSet {
  enum class Kind { Plan, IdentityOnly };
  Kind kind;
  TokenSet tokens;
};

namespace record {

// "{label} is empty" / "{label} contains control characters" (U+0000 to
// U+001F and U+007F to U+009F).
std::expected<void, std::string> clean_string(std::string_view label, std::string_view value);

// The token set to store after a token answer. `previous` supplies scopes
// and refresh token the answer left out.
std::expected<BuiltTokenSet, std::string> build_token_set(const std::optional<TokenSet>& previous,
                                                          const TokenResponseFields& answer,
                                                          std::string_view id_token, std::uint64_t now_ms);

// a + b, and ms + seconds × 1000, saturating at the largest value.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);
std::uint64_t expiry_after(std::uint64_t now_ms, double seconds);

}  // namespace record
}  // namespace veltrani::providers::chatgpt
