// The signed release manifest of the Claude Code program: a JSON file and a
// detached OpenPGP signature of it, accepted only when the signature was
// made by the one pinned release-signing key.
//
// Only the small OpenPGP subset such a signature needs is read (armor with
// its CRC-24, one v4 RSA public key, one v4 binary-document signature over
// SHA-256/384/512), each refusal with a fixed reason, so that a learner who
// hits one can tell what was wrong with the release rather than "invalid".
// Nothing here does input or output; every function is pure and may run on
// any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace veltrani::bridge::release {

struct ManifestError {
  enum class Kind { KeyMalformed, FingerprintMismatch, SignatureMalformed, WrongSigner, BadSignature, ManifestMalformed };
  Kind kind = Kind::BadSignature;
  // The reason (malformed kinds), the key's fingerprint (FingerprintMismatch)
  // or the JSON reader's message (ManifestMalformed).
  std::string detail;
  // FingerprintMismatch: the pinned text, normalised.
  std::string pinned;

  std::string message() const;
  bool operator==(const ManifestError&) const = default;
};

using Fingerprint = std::array<std::uint8_t, 20>;

// The pinned key, immutable once read.
class ReleaseSigningKey {
 public:
  // `key` armored ("PGP PUBLIC KEY BLOCK") or binary; `pinned_fingerprint`
  // is compared without white space and case.
  static std::expected<ReleaseSigningKey, ManifestError> from_packets(std::string_view key,
                                                                      std::string_view pinned_fingerprint);

  std::expected<void, ManifestError> verify_detached(std::string_view message, std::string_view signature) const;

  const std::string& modulus() const { return n_; }
  const std::string& exponent() const { return e_; }
  const Fingerprint& fingerprint() const { return fingerprint_; }
  std::array<std::uint8_t, 8> key_id() const;

 private:
  std::string n_;  // big-endian, no leading zero bytes
  std::string e_;
  Fingerprint fingerprint_{};
};

struct PlatformEntry {
  std::string checksum;
  std::optional<std::uint64_t> size;
  std::string binary;
  bool operator==(const PlatformEntry&) const = default;
};

struct ReleaseManifest {
  std::string version;
  std::map<std::string, PlatformEntry> platforms;
};

namespace release_manifest {

// The signature holds, then the same bytes are read as the manifest.
std::expected<ReleaseManifest, ManifestError> verify_manifest(const ReleaseSigningKey& key, std::string_view manifest,
                                                              std::string_view signature);

// The manifest's JSON shape alone (no signature).
std::expected<ReleaseManifest, std::string> parse_manifest(std::string_view bytes);

// Binary packets as they are, or the decoded body of the armored block
// labelled `label`; the error is a fixed reason.
std::expected<std::string, std::string_view> packets(std::string_view input, std::string_view label);
std::expected<std::string, std::string_view> dearmor(std::string_view input, std::string_view label);

// OpenPGP's CRC-24 (initial 0xB704CE, generator 0x1864CFB).
std::uint32_t crc24(std::string_view bytes);

// 40 upper-case hexadecimal digits.
std::string hex(const Fingerprint& fingerprint);

// Standard base64 with canonical padding and no stray bits.
std::optional<std::string> base64_strict(std::string_view text);

// A cursor over a packet body.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : rest_(bytes) {}
  // The next multiprecision integer's bytes.
  std::expected<std::string_view, std::string_view> mpi();
  std::expected<std::uint8_t, std::string_view> octet();
  std::expected<std::string_view, std::string_view> take(std::size_t n);
  std::string_view rest() const { return rest_; }

 private:
  std::string_view rest_;
};

struct SubpacketFacts {
  bool creation_time = false;
  std::optional<Fingerprint> issuer_fingerprint;
  std::optional<std::array<std::uint8_t, 8>> issuer_key_id;
};

std::expected<SubpacketFacts, std::string_view> scan_subpackets(std::string_view area, bool hashed);

}  // namespace release_manifest
}  // namespace veltrani::bridge::release
