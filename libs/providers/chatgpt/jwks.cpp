/*
 * Turns a JSON key set into raw RSA key bytes and decides whether a compact signed token comes
 * from one of those keys and carries the expected claims. Parsing stores just the decoded modulus
 * and exponent; OpenSSL keys are built from them again at each verification, and the size limits
 * apply there. A token is checked in a fixed order of shape, header algorithm, signature and
 * claims, so no claim is read before a key has verified the text. The first failed check decides
 * the error text.
 */
#include "providers/chatgpt/jwks.h"

#include <algorithm>
#include <limits>
#include <memory>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include "providers/chatgpt/pkce.h"
#include "providers/chatgpt/record.h"

namespace veltrani::providers::chatgpt::jwks {

namespace {

using core::Json;

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

const unsigned char* bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// A key outside these limits is skipped like one that cannot be formed.
constexpr int kMinModulusBits = 2048;
constexpr int kMaxModulusBits = 8192;

// Returns null both for a key out of range and for an OpenSSL failure, so callers treat them
// alike. BN_num_bits ignores leading zero bytes, and an empty modulus becomes the number 0 with 0
// bits, which the lower limit turns away.
Owned<EVP_PKEY> rsa_key(const JwkKey& key) {
  Owned<BIGNUM> n(BN_bin2bn(bytes(key.n), static_cast<int>(key.n.size()), nullptr));
  Owned<BIGNUM> e(BN_bin2bn(bytes(key.e), static_cast<int>(key.e.size()), nullptr));
  if (!n || !e) return nullptr;
  const int bits = BN_num_bits(n.get());
  if (bits < kMinModulusBits || bits > kMaxModulusBits) return nullptr;
  // Odd with at least two bits means 3 or more, since 1 has a single bit; the common 65537 has 17.
  if (!BN_is_odd(e.get()) || BN_num_bits(e.get()) < 2 || BN_num_bits(e.get()) > 64) return nullptr;
  // The builder refers to n and e until OSSL_PARAM_BLD_to_param copies them, so both must still be
  // alive at that call.
  Owned<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
  if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()))
    return nullptr;
  Owned<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(bld.get()));
  Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0) return nullptr;
  EVP_PKEY* out = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &out, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0) return nullptr;
  return Owned<EVP_PKEY>(out);
}

// 1: verified, 0: does not verify, -1: the signature is malformed for it.
int verify_rs256(EVP_PKEY* key, std::string_view input, const std::string& signature) {
  // An RS256 signature is exactly as long as the modulus: a 2048-bit key takes 256 bytes and
  // nothing else. This test is the sole source of -1; later OpenSSL failures count as 0.
  if (signature.size() != static_cast<std::size_t>(EVP_PKEY_get_size(key))) return -1;
  Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) <= 0) return 0;
  const int r = EVP_DigestVerify(ctx.get(), bytes(signature), signature.size(),
                                 reinterpret_cast<const unsigned char*>(input.data()), input.size());
  return r == 1 ? 1 : 0;
}

// A base64url error is passed on bare, while a JSON error gets `what` in front.
std::expected<Json, std::string> decode_json(std::string_view segment, std::string_view what) {
  auto raw = pkce::b64url_decode(segment);
  if (!raw) return std::unexpected(raw.error());
  auto parsed = core::parse_json(*raw);
  if (!parsed) return std::unexpected(std::string(what) + parsed.error().message());
  return std::move(*parsed);
}

// The pointer refers into `object` and must not outlive it. A non-object yields null like an
// absent key, so a header that is a JSON array simply fails the algorithm check.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A non-negative JSON integer; a fraction, exponent or sign counts as none.
std::optional<std::uint64_t> whole_seconds(const Json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

// Caps instead of wrapping: above 18446744073709551 seconds the result is the maximum, so a huge
// expiry stays in the future rather than becoming a small number.
std::uint64_t sat_mul_1000(std::uint64_t s) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return s > kMax / 1000 ? kMax : s * 1000;
}

}  // namespace

// The type filter runs before decoding, so bad base64url in a non-RSA entry does not refuse the
// set. Key size is not looked at here: a 1024-bit key is stored, and rsa_key turns it away later.
std::expected<Jwks, std::string> Jwks::from_value(const core::Json& document) {
  const Json* keys = member(document, "keys");
  if (!keys || !keys->is_array()) return std::unexpected("JWKS document has no keys array");
  Jwks out;
  for (const Json& entry : *keys) {
    if (!entry.is_object()) continue;
    const Json* kty = member(entry, "kty");
    const Json* n = member(entry, "n");
    const Json* e = member(entry, "e");
    if (!kty || !kty->is_string() || kty->get<std::string>() != "RSA") continue;
    if (!n || !n->is_string() || !e || !e->is_string()) continue;
    JwkKey key;
    auto nb = pkce::b64url_decode(n->get<std::string>());
    if (!nb) return std::unexpected(nb.error());
    auto eb = pkce::b64url_decode(e->get<std::string>());
    if (!eb) return std::unexpected(eb.error());
    key.n = std::move(*nb);
    key.e = std::move(*eb);
    // A kid of another type, such as the number 5, is dropped but the key stays; candidates() then
    // offers it only through its fallback.
    if (const Json* kid = member(entry, "kid"); kid && kid->is_string()) key.kid = kid->get<std::string>();
    out.keys_.push_back(std::move(key));
  }
  if (out.keys_.empty()) return std::unexpected("JWKS document carries no usable RSA key");
  return out;
}

// The pointers refer into keys_, so the Jwks must outlive the result. With keys a and k1, asking
// for k1 gives one key and asking for zz gives both.
std::vector<const JwkKey*> Jwks::candidates(const std::optional<std::string>& kid) const {
  std::vector<const JwkKey*> out;
  if (kid)
    for (const auto& k : keys_)
      if (k.kid == kid) out.push_back(&k);
  if (out.empty())
    for (const auto& k : keys_) out.push_back(&k);
  return out;
}

std::expected<VerifiedIdToken, std::string> verify_id_token(const Jwks& keys, std::string_view token,
                                                            const IdTokenExpectations& expect) {
  // Exactly two dots must be present before the split, so both find() calls succeed. For aa.bb.cc,
  // d1 is 2 and d2 is 5, and the payload is substr(3, 2).
  const auto dots = std::count(token.begin(), token.end(), '.');
  if (dots < 2) return std::unexpected("id token is not a compact JWS");
  if (dots > 2) return std::unexpected("id token has too many segments");
  const std::size_t d1 = token.find('.');
  const std::size_t d2 = token.find('.', d1 + 1);
  const std::string_view header_seg = token.substr(0, d1);
  const std::string_view payload_seg = token.substr(d1 + 1, d2 - d1 - 1);
  const std::string_view signature_seg = token.substr(d2 + 1);

  auto header = decode_json(header_seg, "id token header: ");
  if (!header) return std::unexpected(header.error());
  const Json* alg = member(*header, "alg");
  if (!alg || !alg->is_string() || alg->get<std::string>() != "RS256")
    return std::unexpected("id token algorithm is not RS256");
  std::optional<std::string> kid;
  if (const Json* k = member(*header, "kid"); k && k->is_string()) kid = k->get<std::string>();

  auto signature = pkce::b64url_decode(signature_seg);
  if (!signature) return std::unexpected(signature.error());
  // The signature covers the encoded text up to the second dot, not the decoded JSON, so the
  // original characters are passed on without re-encoding.
  const std::string_view signed_input = token.substr(0, d2);
  bool verified = false;
  bool malformed = true;
  for (const JwkKey* key : keys.candidates(kid)) {
    auto pkey = rsa_key(*key);
    if (!pkey) continue;
    const int r = verify_rs256(pkey.get(), signed_input, *signature);
    if (r >= 0) malformed = false;
    if (r == 1) {
      verified = true;
      break;
    }
  }
  if (!verified) {
    // Only a signature that fits no formable key at all is malformed; one
    // that fits a key but fails is simply not verified.
    bool any_key = false;
    // When no key could be formed, verify_rs256 never ran and `malformed` still has its initial
    // true, which says nothing about the signature. any_key tells that case apart.
    for (const JwkKey* key : keys.candidates(kid)) any_key = any_key || rsa_key(*key) != nullptr;
    if (any_key && malformed) return std::unexpected("id token signature is malformed");
    return std::unexpected("id token signature does not verify against the fixed JWKS");
  }

  auto claims = decode_json(payload_seg, "id token claims: ");
  if (!claims) return std::unexpected(claims.error());
  const Json& c = *claims;

  const Json* iss = member(c, "iss");
  if (!iss || !iss->is_string() || iss->get<std::string>() != expect.issuer)
    return std::unexpected("id token issuer mismatch");

  const Json* aud = member(c, "aud");
  if (!aud) return std::unexpected("id token has no audience");
  bool multi = false;
  if (aud->is_string()) {
    if (aud->get<std::string>() != expect.client_id) return std::unexpected("id token audience mismatch");
  } else if (aud->is_array()) {
    const bool found = std::any_of(aud->begin(), aud->end(), [&](const Json& a) {
      return a.is_string() && a.get<std::string>() == expect.client_id;
    });
    if (!found) return std::unexpected("id token audience mismatch");
    // This counts entries, not distinct names, so a client listed twice still needs a matching
    // azp.
    multi = aud->size() >= 2;
  } else {
    return std::unexpected("id token audience mismatch");
  }

  const Json* azp = member(c, "azp");
  if (azp && azp->is_string()) {
    if (azp->get<std::string>() != expect.client_id) return std::unexpected("id token authorized party mismatch");
  } else if (multi) {
    return std::unexpected("multi-audience id token without a matching authorized party");
  }

  const Json* sub = member(c, "sub");
  if (!sub || !sub->is_string() || sub->get<std::string>().empty()) return std::unexpected("id token has no subject");

  auto exp = whole_seconds(member(c, "exp"));
  if (!exp) return std::unexpected("id token has no expiry");
  auto iat = whole_seconds(member(c, "iat"));
  if (!iat) return std::unexpected("id token has no issued-at");
  // Leeway is added to one side or the other, never subtracted, so the unsigned values cannot drop
  // below zero. With now at 1700000000000, the earliest exp accepted is 1699999880 and the latest
  // iat is 1700000120.
  if (record::saturating_add(sat_mul_1000(*exp), kLeewayMs) < expect.now_ms) return std::unexpected("id token is expired");
  if (sat_mul_1000(*iat) > record::saturating_add(expect.now_ms, kLeewayMs))
    return std::unexpected("id token is issued in the future");

  if (expect.nonce) {
    const Json* nonce = member(c, "nonce");
    if (!nonce || !nonce->is_string() || nonce->get<std::string>() != *expect.nonce)
      return std::unexpected("id token nonce mismatch");
  }
  if (expect.subject && sub->get<std::string>() != *expect.subject)
    return std::unexpected("id token subject does not match the stored subject");

  VerifiedIdToken out;
  out.subject = sub->get<std::string>();
  if (const Json* email = member(c, "email"); email && email->is_string() && !email->get<std::string>().empty())
    out.email = email->get<std::string>();
  return out;
}

}  // namespace veltrani::providers::chatgpt::jwks
