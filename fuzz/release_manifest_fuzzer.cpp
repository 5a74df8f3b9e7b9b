// The release manifest check over any bytes: the armor reader, the key and
// signature packet readers, the subpacket scan and the manifest's JSON
// reader. Nothing may crash, and only a well-formed signature by the key
// (which a fuzzer cannot make) may verify.
#include "bridge/release/release_manifest.h"
#include "fuzz_support.h"

using namespace veltrani;

namespace {

// A made-up 2048-bit RSA key packet: readable, so that signatures reach the
// RSA check.
const bridge::release::ReleaseSigningKey* made_up_key() {
  static const bridge::release::ReleaseSigningKey* key = [] {
    std::string body = {4, 0, 0, 0, 1, 1, 8, 0};
    std::string n(256, '\x5b');
    n[0] = static_cast<char>(0xC1);
    body += n;
    body += std::string{0, 17, 1, 0, 1};
    std::string packet = std::string(1, static_cast<char>(0xC6)) + static_cast<char>(0xFF) +
                         std::string{0, 0, static_cast<char>(body.size() >> 8), static_cast<char>(body.size() & 0xFF)} + body;
    auto parsed = bridge::release::ReleaseSigningKey::from_packets(packet, "");
    // The fingerprint is not known beforehand: read it from the refusal.
    if (!parsed && parsed.error().kind == bridge::release::ManifestError::Kind::FingerprintMismatch) {
      parsed = bridge::release::ReleaseSigningKey::from_packets(packet, parsed.error().detail);
    }
    return parsed ? new bridge::release::ReleaseSigningKey(std::move(*parsed)) : nullptr;
  }();
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::as_text(data, size);
  for (const char* label : {"PGP SIGNATURE", "PGP PUBLIC KEY BLOCK"}) {
    auto body = bridge::release::release_manifest::packets(input, label);
    if (body) fuzz::check(!body->empty(), "packets gave an empty body");
  }
  auto key = bridge::release::ReleaseSigningKey::from_packets(input, "");
  fuzz::check(!key, "a key matched an empty pinned fingerprint");
  (void)bridge::release::release_manifest::scan_subpackets(input, true);
  (void)bridge::release::release_manifest::scan_subpackets(input, false);
  (void)bridge::release::release_manifest::parse_manifest(input);
  const auto* pinned = made_up_key();
  fuzz::check(pinned != nullptr, "the made-up key does not read");
  auto verified = pinned->verify_detached("manifest", input);
  fuzz::check(!verified, "a fuzzed signature verified");
  return 0;
}
