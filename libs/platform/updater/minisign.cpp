/*
 * Checks minisign signatures over a package with OpenSSL's Ed25519 and BLAKE2b. The key and the
 * signature each arrive as base64 around a small text file, whose lines hold base64 again; the two
 * parsers peel off both layers and check exact sizes before copying into fixed arrays. verify then
 * works in a fixed order: key id, package signature, signature over the trusted comment, and last
 * the version named in that comment. Each failure ends the check with an error of the signature
 * kind.
 */
#include "platform/updater/minisign.h"

#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <vector>

namespace veltrani::updater::minisign {

namespace {

UpdaterError fault(std::string text) { return UpdaterError{UpdaterError::Kind::Signature, std::move(text)}; }

// The value 0 to 63 of a base64 character, or -1. "=" also gives -1, so decode_base64 has to deal
// with padding before it calls this.
int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Strict UTF-8: overlong forms, surrogates and values above 0x10FFFF are refused. E2 82 AC runs
// through 0x2 and 0x82 to 0x20AC and passes.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t more = 0;
    std::uint32_t cp = c;
    if (c < 0x80) more = 0;
    else if (c >= 0xC2 && c <= 0xDF) more = 1, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) more = 2, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) more = 3, cp = c & 0x07;
    else return false;
    // `i` is below the size here, so the subtraction cannot wrap; a sequence cut off by the end of
    // the text is refused before its bytes are read.
    if (s.size() - i - 1 < more) return false;
    for (std::size_t k = 1; k <= more; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // The lead byte alone does not rule out every overlong form: E0 80 80 has a valid pattern but
    // yields 0, below the 0x800 that three bytes must reach.
    if ((more == 2 && cp < 0x800) || (more == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += more + 1;
  }
  return true;
}

// The file's lines; a final line break is optional, "\r\n" is not taken.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into `text`, so the decoded file must outlive them. "a\n" gives one line,
  // "a\n\n" gives two with the second empty.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto end = text.find('\n');
    out.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// `sig` must point at 64 bytes. A failure to set up the key or context also answers false, so an
// error inside OpenSSL counts as no match.
bool ed25519_verify(const std::array<std::uint8_t, 32>& key, const std::uint8_t* sig, const void* msg,
                    std::size_t size) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return false;
  // No digest is named because Ed25519 does its own hashing and takes the message whole, in one
  // call.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig, 64, static_cast<const unsigned char*>(msg), size) == 1;
}

// The closing space belongs to the prefix, and parse_signature cuts by this length, so the comment
// starts right after it.
constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

}  // namespace

// Strict decoding: line breaks, spaces and missing padding are refused. Empty text gives empty
// bytes, not a failure, so callers check the size they need.
std::optional<std::string> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      // Padding counts only as the third or fourth character of the last group; anywhere else "="
      // falls through to sextet and is refused.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // a character after padding
      v[k] = sextet(c);
      if (v[k] < 0) return std::nullopt;
    }
    // Four 6-bit values make 24 bits. "QUI=" is 16, 20, 8 and 0, or 0x414200, and one padding
    // character drops the last byte, leaving "AB". "QUJ=" would give the same two bytes, but its 9
    // has a low bit set and is refused below.
    std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
    // Bits the padding leaves over must be zero, or two texts would decode
    // to the same bytes.
    if ((pad == 1 && (v[2] & 0x3)) || (pad == 2 && (v[1] & 0xF))) return std::nullopt;
  }
  return out;
}

std::expected<PublicKey, UpdaterError> parse_public_key(std::string_view setting) {
  while (!setting.empty() && std::strchr(" \t\r\n", setting.front())) setting.remove_prefix(1);
  while (!setting.empty() && std::strchr(" \t\r\n", setting.back())) setting.remove_suffix(1);
  if (setting.empty()) return std::unexpected(fault("no public key is configured"));
  auto file = decode_base64(setting);
  if (!file) return std::unexpected(fault("the public key is not valid base64"));
  if (!valid_utf8(*file)) return std::unexpected(fault("the public key is not valid text"));
  auto lines = lines_of(*file);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) {
    return std::unexpected(fault("the public key is not a minisign public key"));
  }
  auto raw = decode_base64(lines[1]);
  if (!raw) return std::unexpected(fault("the public key is not valid base64"));
  // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key, which the copies below
  // rely on.
  if (raw->size() != 42) return std::unexpected(fault("the public key is not a minisign public key"));
  if (raw->compare(0, 2, "Ed") != 0) return std::unexpected(fault("the public key is not an Ed25519 key"));
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

// Unlike the key setting, the text is not trimmed, so a trailing line break makes it invalid
// base64.
std::expected<Signature, UpdaterError> parse_signature(std::string_view feed_text) {
  auto file = decode_base64(feed_text);
  if (!file) return std::unexpected(fault("the signature is not valid base64"));
  if (!valid_utf8(*file)) return std::unexpected(fault("the signature is not valid text"));
  auto lines = lines_of(*file);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return std::unexpected(fault("the signature is not a minisign signature"));
  }
  auto raw = decode_base64(lines[1]);
  auto global = decode_base64(lines[3]);
  if (!raw || !global) return std::unexpected(fault("the signature is not valid base64"));
  // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature; the second
  // signature stands alone with 64.
  if (raw->size() != 74 || global->size() != 64) {
    return std::unexpected(fault("the signature is not a minisign signature"));
  }
  Signature sig;
  // Only the case of the second letter differs: "ED" signs the BLAKE2b hash of the data, "Ed" the
  // data itself.
  if (raw->compare(0, 2, "ED") == 0) sig.prehashed = true;
  else if (raw->compare(0, 2, "Ed") != 0) return std::unexpected(fault("the signature uses an unknown algorithm"));
  std::memcpy(sig.key_id.data(), raw->data() + 2, 8);
  std::memcpy(sig.signature.data(), raw->data() + 10, 64);
  // Copied, because the line is a view into the decoded file, which is gone after the return.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::memcpy(sig.global_signature.data(), global->data(), 64);
  return sig;
}

// Fields are split at spaces and tabs: "a:1 version:1.2.0" gives "1.2.0". The same version named
// twice is accepted, and no such field gives an empty optional. A bare "version:" gives an empty
// string, which still counts as named.
std::expected<std::optional<std::string>, UpdaterError> signed_version(std::string_view comment) {
  std::optional<std::string> found;
  while (!comment.empty()) {
    auto start = comment.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    comment.remove_prefix(start);
    auto end = comment.find_first_of(" \t");
    std::string_view field = comment.substr(0, end);
    comment.remove_prefix(end == std::string_view::npos ? comment.size() : end);
    if (!field.starts_with("version:")) continue;
    std::string value(field.substr(8));
    if (found && *found != value) return std::unexpected(fault("the signature names two versions"));
    found = std::move(value);
  }
  return found;
}

std::expected<void, UpdaterError> verify(std::string_view public_key_setting, std::string_view feed_signature,
                                         std::string_view data, std::optional<std::string_view> version) {
  auto key = parse_public_key(public_key_setting);
  if (!key) return std::unexpected(key.error());
  auto sig = parse_signature(feed_signature);
  if (!sig) return std::unexpected(sig.error());
  // Compared first so that a signature by another key gets its own message; the id proves nothing
  // by itself.
  if (sig->key_id != key->key_id) return std::unexpected(fault("the signature was made with another key"));
  bool good = false;
  if (sig->prehashed) {
    unsigned char hash[64];
    unsigned int size = 0;
    if (EVP_Digest(data.data(), data.size(), hash, &size, EVP_blake2b512(), nullptr) != 1 || size != 64) {
      return std::unexpected(fault("the package could not be hashed"));
    }
    good = ed25519_verify(key->key, sig->signature.data(), hash, size);
  } else {
    good = ed25519_verify(key->key, sig->signature.data(), data.data(), data.size());
  }
  if (!good) return std::unexpected(fault("the signature does not match the package"));
  // The second signature covers the 64 raw signature bytes followed by the comment without its
  // prefix. It ties the comment to this package, so the version may be read from it only after
  // this check.
  std::string global_message(reinterpret_cast<const char*>(sig->signature.data()), sig->signature.size());
  global_message += sig->trusted_comment;
  if (!ed25519_verify(key->key, sig->global_signature.data(), global_message.data(), global_message.size())) {
    return std::unexpected(fault("the trusted comment's signature does not verify"));
  }
  // Without a version from the caller, the comment is verified but its contents are not examined.
  if (version) {
    auto named = signed_version(sig->trusted_comment);
    if (!named) return std::unexpected(named.error());
    if (!*named) return std::unexpected(fault("the signature names no version"));
    // Compared as plain text, so "v1.2.0" and "1.2.0" are different versions.
    if (**named != *version) {
      return std::unexpected(fault("the signature names version " + **named + ", not " + std::string(*version)));
    }
  }
  return {};
}

}  // namespace veltrani::updater::minisign
