/*
 * Makes an RSA key with OpenSSL, publishes its public half as a JWK and signs compact tokens. Both
 * paths end in the same unpadded base64url encoder, and OpenSSL failures surface as
 * std::runtime_error.
 */
#include "fakes/rsa_signer.h"

#include <stdexcept>
#include <vector>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

namespace veltrani::fakes {

struct RsaSigner::Key {
  EVP_PKEY* pkey = nullptr;
  ~Key() { EVP_PKEY_free(pkey); }
};

RsaSigner::RsaSigner(int bits) : key_(std::make_unique<Key>()) {
  key_->pkey = EVP_RSA_gen(static_cast<unsigned>(bits));
  if (!key_->pkey) throw std::runtime_error("RSA key generation failed");
}

// Defaulted here because unique_ptr needs the complete Key to destroy it.
RsaSigner::~RsaSigner() = default;
RsaSigner::RsaSigner(RsaSigner&&) noexcept = default;

std::string RsaSigner::b64url(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  // Whole groups of three bytes give four characters; the rest is written without '=' padding. The
  // single byte "M" (0x4D) gives "TQ", and "Ma" gives "TWE".
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    for (int s : {18, 12, 6, 0}) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  if (bytes.size() - i == 1) {
    const unsigned v = at(i) << 16;
    out += {kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63]};
  } else if (bytes.size() - i == 2) {
    const unsigned v = (at(i) << 16) | (at(i + 1) << 8);
    out += {kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63]};
  }
  return out;
}

namespace {
// Writes the number big-endian with no leading zero bytes, as a JWK wants it: the exponent 65537
// is the bytes 01 00 01, encoded "AQAB". OpenSSL allocates `bn`, and it is freed here.
std::string bn_bytes(EVP_PKEY* pkey, const char* name) {
  BIGNUM* bn = nullptr;
  if (!EVP_PKEY_get_bn_param(pkey, name, &bn)) throw std::runtime_error("RSA parameter missing");
  std::string out(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  BN_free(bn);
  return out;
}
}  // namespace

nlohmann::ordered_json RsaSigner::jwk(std::string_view kid) const {
  nlohmann::ordered_json k = {{"kty", "RSA"}};
  if (!kid.empty()) k["kid"] = std::string(kid);
  k["use"] = "sig";
  k["alg"] = "RS256";
  k["n"] = b64url(bn_bytes(key_->pkey, OSSL_PKEY_PARAM_RSA_N));
  k["e"] = b64url(bn_bytes(key_->pkey, OSSL_PKEY_PARAM_RSA_E));
  return k;
}

std::string RsaSigner::sign(std::string_view header, std::string_view payload) const {
  std::string input = b64url(header) + "." + b64url(payload);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::size_t len = 0;
  std::vector<unsigned char> sig;
  // The first EVP_DigestSign has no output buffer and only reports the size needed; the second one
  // signs and sets `len` to the bytes written.
  bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key_->pkey) > 0 &&
            EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size()) > 0;
  if (ok) {
    sig.resize(len);
    ok = EVP_DigestSign(ctx, sig.data(), &len, reinterpret_cast<const unsigned char*>(input.data()), input.size()) > 0;
  }
  // Freed before the throw, so a failed signing does not leak the context; freeing null is
  // harmless.
  EVP_MD_CTX_free(ctx);
  if (!ok) throw std::runtime_error("RS256 signing failed");
  return input + "." + b64url(std::string_view(reinterpret_cast<const char*>(sig.data()), len));
}

}  // namespace veltrani::fakes
