// minisign signatures (Ed25519) as release feeds carry them.
//
// The public key setting is base64 of a two-line key file: an untrusted
// comment, then base64 of "Ed" | key id (8 bytes) | key (32 bytes). A
// signature is base64 of a four-line file: an untrusted comment, base64 of
// the algorithm ("Ed": the data itself is signed; "ED": its BLAKE2b-512
// hash is) | key id | signature (64 bytes), the trusted comment, and base64
// of the global signature over signature | trusted comment text. Base64 is
// read strictly (the standard alphabet, padding exactly where it belongs,
// no spare bits, no white space). Every failure is of the signature kind.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/updater/error.h"

namespace veltrani::updater::minisign {

// Strict standard base64; nothing on any fault.
std::optional<std::string> decode_base64(std::string_view text);

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};
// From the configured setting (white space around it is ignored).
std::expected<PublicKey, UpdaterError> parse_public_key(std::string_view setting);

struct Signature {
  bool prehashed = false;  // "ED"
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};
// From the feed's signature text.
std::expected<Signature, UpdaterError> parse_signature(std::string_view feed_text);

// The version a trusted comment names in its "version:" field (fields are
// separated by white space); nothing when it names none. Two different
// versions are an error.
std::expected<std::optional<std::string>, UpdaterError> signed_version(std::string_view trusted_comment);

// Checks `data` against the feed's signature and the configured key; with
// `version`, the trusted comment must name exactly that version.
std::expected<void, UpdaterError> verify(std::string_view public_key_setting, std::string_view feed_signature,
                                         std::string_view data, std::optional<std::string_view> version);

}  // namespace veltrani::updater::minisign
