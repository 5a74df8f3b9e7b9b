// An RSA key made at start for tests that need signed JSON Web Tokens: it
// writes its public half as a JWK and signs compact tokens with RS256 (or
// signs nothing, for tokens that must not verify).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace veltrani::fakes {

class RsaSigner {
 public:
  // A fresh key of `bits` bits.
  explicit RsaSigner(int bits = 2048);
  ~RsaSigner();
  RsaSigner(RsaSigner&&) noexcept;
  RsaSigner(const RsaSigner&) = delete;
  RsaSigner& operator=(const RsaSigner&) = delete;

  // {"kty":"RSA","kid":kid,"use":"sig","alg":"RS256","n":...,"e":...}; no
  // "kid" when `kid` is empty.
  nlohmann::ordered_json jwk(std::string_view kid) const;

  // base64url(header) "." base64url(payload) "." base64url(RS256 signature),
  // the header and payload texts taken as they are.
  std::string sign(std::string_view header, std::string_view payload) const;

  static std::string b64url(std::string_view bytes);

 private:
  struct Key;
  std::unique_ptr<Key> key_;
};

}  // namespace veltrani::fakes
