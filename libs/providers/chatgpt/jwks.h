// The sign-in service's published keys and the check of an OpenID Connect
// id token against them. Verification is pure: the caller fetches the key
// set (oauth.h) and says what it expects (issuer, client, nonce, subject,
// time). Only RS256 is taken; a key below 2048 or above 8192 bits, or with
// an even or tiny exponent, is never a candidate (a short key is forgeable).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace veltrani::providers::chatgpt {

struct IdTokenExpectations {
  std::string issuer;
  std::string client_id;
  std::optional<std::string> nonce;
  std::optional<std::string> subject;
  std::uint64_t now_ms = 0;
};

namespace jwks {

struct JwkKey {
  std::string n;  // big-endian modulus bytes
  std::string e;  // big-endian exponent bytes
  std::optional<std::string> kid;
};

struct VerifiedIdToken {
  std::string subject;
  std::optional<std::string> email;
};

// Clock leeway on both sides of an id token's lifetime.
inline constexpr std::uint64_t kLeewayMs = 120'000;

class Jwks {
 public:
  // The RSA keys of a key-set document; other keys are skipped, a bad
  // base64url "n" or "e" refuses the whole set.
  static std::expected<Jwks, std::string> from_value(const core::Json& document);

  // The keys named `kid`; all keys when none has it or none is given.
  std::vector<const JwkKey*> candidates(const std::optional<std::string>& kid) const;

  const std::vector<JwkKey>& keys() const { return keys_; }

 private:
  std::vector<JwkKey> keys_;
};

std::expected<VerifiedIdToken, std::string> verify_id_token(const Jwks& keys, std::string_view token,
                                                            const IdTokenExpectations& expect);

}  // namespace jwks
}  // namespace veltrani::providers::chatgpt
