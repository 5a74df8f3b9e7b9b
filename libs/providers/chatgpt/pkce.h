// PKCE values, random identifiers, the clock and base64url, for the account
// sign-in. Randomness comes from the kernel through core's seam (tests give
// their own source); every random operation fails only with the source,
// as "OS RNG failed: {error}".
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/random.h"

namespace veltrani::providers::chatgpt::pkce {

// 32 random bytes as 43 base64url characters (verifier, state, nonce).
std::expected<std::string, std::string> random_b64url_32(core::RandomSource& random = core::system_random());
// The S256 transformation: base64url of SHA-256 of the verifier.
std::string challenge_s256(std::string_view verifier);
// "urn:uuid:" and a random version-4 UUID in lower-case hex.
std::expected<std::string, std::string> mint_urn_uuid(core::RandomSource& random = core::system_random());
// "{prefix}_" and 12 random bytes as 16 base64url characters.
std::expected<std::string, std::string> mint_id(std::string_view prefix,
                                                core::RandomSource& random = core::system_random());
// Milliseconds since the epoch; 0 before it, saturating after 2^64 - 1.
std::uint64_t now_ms(const core::Clock& clock = core::system_clock());

// Unpadded base64url.
std::string b64url_encode(std::span<const unsigned char> bytes);
inline std::string b64url_encode(std::string_view bytes) {
  return b64url_encode({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()});
}
// Strict: no "=", no characters outside the alphabet, canonical trailing
// bits. Failure: "invalid base64url: {error}".
std::expected<std::string, std::string> b64url_decode(std::string_view text);

}  // namespace veltrani::providers::chatgpt::pkce
