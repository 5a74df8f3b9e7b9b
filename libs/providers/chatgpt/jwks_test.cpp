/*
 * Exercises key-set parsing, key selection and the whole token check with tokens signed on the
 * spot by fake RSA signers. The helpers produce a key set, expectations and claims that agree with
 * each other, and a test then changes one thing and looks at the result. Error texts are compared
 * in full wherever this code sets them, so rewording a message or reordering the checks in
 * verify_id_token breaks the tables here.
 */
#include "providers/chatgpt/jwks.h"

#include <gtest/gtest.h>

#include <functional>

#include "fakes/rsa_signer.h"

namespace veltrani::providers::chatgpt::jwks {
namespace {

using core::Json;
using fakes::RsaSigner;

constexpr std::uint64_t kNow = 1'700'000'000'000;

// One static instance serves all tests, because the key published by key_set() and the key that
// signs in token() must be the same.
const RsaSigner& signer() {
  static const RsaSigner s;
  return s;
}
// A separate instance, so that its signatures do not verify under signer()'s key; the "other key"
// row depends on that.
const RsaSigner& other_signer() {
  static const RsaSigner s;
  return s;
}

// value() throws if the set is refused, so a broken fixture stops the test at once instead of
// looking like a failed token check.
Jwks key_set(std::initializer_list<Json> keys) {
  Json doc = {{"keys", Json::array()}};
  for (const auto& k : keys) doc["keys"].push_back(k);
  return Jwks::from_value(doc).value();
}

IdTokenExpectations expect() {
  return {.issuer = "https://issuer", .client_id = "app_c", .nonce = "n1", .subject = "sub-1", .now_ms = kNow};
}

// Times are in seconds while kNow is in milliseconds: iat is 1700000000 and exp 1700000600, ten
// minutes later.
Json claims() {
  return {{"iss", "https://issuer"}, {"aud", "app_c"}, {"sub", "sub-1"}, {"exp", kNow / 1000 + 600},
          {"iat", kNow / 1000}, {"nonce", "n1"}, {"email", "me@example.org"}};
}

std::string token(const Json& payload, const Json& header = {{"alg", "RS256"}, {"kid", "k1"}},
                  const RsaSigner& by = signer()) {
  return by.sign(header.dump(), payload.dump());
}

TEST(Jwks, ReadingSkipsForeignKeysAndRefusesBadEncodings) {
  Json ec = {{"kty", "EC"}, {"crv", "P-256"}, {"x", "AA"}, {"y", "AA"}};
  Json good = signer().jwk("k1");
  Json bad_n = good;
  // Padding is not accepted in these fields, and the error names the offset of the first equals
  // sign, here 2.
  bad_n["n"] = "AA==";
  Json no_e = good;
  no_e.erase("e");
  Json numeric_kid = good;
  numeric_kid["kid"] = 5;

  // Of the five entries, the EC key, the bare string and the key without "e" are skipped. The two
  // left keep their order, and the one with the numeric kid comes out with no kid.
  auto set = Jwks::from_value({{"keys", {ec, "x", no_e, numeric_kid, good}}});
  ASSERT_TRUE(set) << set.error();
  ASSERT_EQ(set->keys().size(), 2u);
  EXPECT_FALSE(set->keys()[0].kid);
  EXPECT_EQ(set->keys()[1].kid, "k1");

  struct Case {
    Json doc;
    std::string_view error;
  };
  // The last row puts a good key after the bad one, to show that a decoding error refuses the set
  // even when a usable key follows.
  const Case cases[] = {
      {Json::array(), "JWKS document has no keys array"},
      {{{"keys", Json::object()}}, "JWKS document has no keys array"},
      {{{"keys", {ec}}}, "JWKS document carries no usable RSA key"},
      {{{"keys", {bad_n, good}}}, "invalid base64url: padding at offset 2"},
  };
  for (const auto& c : cases) {
    auto r = Jwks::from_value(c.doc);
    ASSERT_FALSE(r) << c.doc.dump();
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(Jwks, CandidatesPreferTheNamedKey) {
  auto set = key_set({other_signer().jwk("a"), signer().jwk("k1"), signer().jwk("")});
  EXPECT_EQ(set.candidates(std::string("k1")).size(), 1u);
  EXPECT_EQ(set.candidates(std::string("zz")).size(), 3u);
  EXPECT_EQ(set.candidates(std::nullopt).size(), 3u);
}

TEST(VerifyIdToken, AcceptsAGoodTokenAndReadsTheEmail) {
  auto keys = key_set({other_signer().jwk("k0"), signer().jwk("k1")});
  auto v = verify_id_token(keys, token(claims()), expect());
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->subject, "sub-1");
  EXPECT_EQ(v->email, "me@example.org");

  // A kid that no key has: every key is tried; a key without kid takes any.
  v = verify_id_token(key_set({signer().jwk("")}), token(claims(), {{"alg", "RS256"}, {"kid", "nope"}}), expect());
  EXPECT_TRUE(v) << v.error();
  // At a refresh no nonce is expected and the claim is ignored.
  auto e = expect();
  e.nonce.reset();
  Json c = claims();
  c["nonce"] = "whatever";
  c["email"] = "";
  v = verify_id_token(keys, token(c), e);
  ASSERT_TRUE(v) << v.error();
  EXPECT_FALSE(v->email);
}

// One row of the failure table. `make` builds the token when the loop reaches the row,
// `expect_change` edits a fresh copy of the expectations, and an empty `error` means that only the
// header prefix is compared, since the rest is the JSON parser's own text.
struct Fault {
  std::string name;
  std::function<std::string()> make;
  std::function<void(IdTokenExpectations&)> expect_change;
  std::string error;
};

TEST(VerifyIdToken, EachCheckFailsWithItsText) {
  // Changes valid claims and then signs them, so the signature passes and the failure must come
  // from the claim check. `f` is captured by value because the returned function runs long after
  // with() has ended.
  auto with = [](std::function<void(Json&)> f) {
    return [f] {
      Json c = claims();
      f(c);
      return token(c);
    };
  };
  auto same = [](IdTokenExpectations&) {};
  const Json rs = {{"alg", "RS256"}};
  const std::string good = token(claims());
  const std::string header_seg = good.substr(0, good.find('.'));
  // For hh.pp.ss the first dot is at 2 and the last at 5, so the payload is substr(3, 2).
  const std::string payload_seg = good.substr(good.find('.') + 1, good.rfind('.') - good.find('.') - 1);
  const std::string sig_seg = good.substr(good.rfind('.') + 1);
  // Rows follow the order of the checks in verify_id_token. "other key" signs under the right kid,
  // so the signature has a fitting length but does not verify, while the empty signature fits no
  // key and is malformed. "payload swapped" also lacks an issuer, yet the signature error comes
  // first. In "expired", integer division gives 1699999879; times 1000 plus 120000 that is
  // 1699999999000, one second short of kNow.
  const Fault faults[] = {
      {"one dot", [] { return std::string("a.b"); }, same, "id token is not a compact JWS"},
      {"three dots", [good] { return good + "."; }, same, "id token has too many segments"},
      {"padded header", [=] { return header_seg + "=." + payload_seg + "." + sig_seg; }, same,
       "invalid base64url: padding at offset " + std::to_string(header_seg.size())},
      {"header not json", [=] { return RsaSigner::b64url("{") + "." + payload_seg + "." + sig_seg; }, same, ""},
      {"alg none", [] { return token(claims(), {{"alg", "none"}}); }, same, "id token algorithm is not RS256"},
      {"alg hs256", [] { return token(claims(), {{"alg", "HS256"}}); }, same, "id token algorithm is not RS256"},
      {"alg lower", [] { return token(claims(), {{"alg", "rs256"}}); }, same, "id token algorithm is not RS256"},
      {"no alg", [] { return token(claims(), Json::object()); }, same, "id token algorithm is not RS256"},
      {"empty signature", [=] { return header_seg + "." + payload_seg + "."; }, same, "id token signature is malformed"},
      {"other key", [] { return token(claims(), {{"alg", "RS256"}, {"kid", "k1"}}, other_signer()); }, same,
       "id token signature does not verify against the fixed JWKS"},
      {"payload swapped", [=] { return header_seg + "." + RsaSigner::b64url(R"({"sub":"x"})") + "." + sig_seg; }, same,
       "id token signature does not verify against the fixed JWKS"},
      {"issuer", with([](Json& c) { c["iss"] = "https://issuer/"; }), same, "id token issuer mismatch"},
      {"no aud", with([](Json& c) { c.erase("aud"); }), same, "id token has no audience"},
      {"aud other", with([](Json& c) { c["aud"] = "app_x"; }), same, "id token audience mismatch"},
      {"aud number", with([](Json& c) { c["aud"] = 5; }), same, "id token audience mismatch"},
      {"aud list without us", with([](Json& c) { c["aud"] = {"a", "b"}; }), same, "id token audience mismatch"},
      {"multi aud no azp", with([](Json& c) { c["aud"] = {"app_c", "b"}; }), same,
       "multi-audience id token without a matching authorized party"},
      {"azp other", with([](Json& c) { c["azp"] = "app_x"; }), same, "id token authorized party mismatch"},
      {"no sub", with([](Json& c) { c["sub"] = ""; }), same, "id token has no subject"},
      {"exp float", with([](Json& c) { c["exp"] = 1.7e9; }), same, "id token has no expiry"},
      {"exp negative", with([](Json& c) { c["exp"] = -1; }), same, "id token has no expiry"},
      {"no iat", with([](Json& c) { c.erase("iat"); }), same, "id token has no issued-at"},
      {"expired", with([](Json& c) { c["exp"] = (kNow - 120'001) / 1000; }), same, "id token is expired"},
      {"future", with([](Json& c) { c["iat"] = kNow / 1000 + 121; }), same, "id token is issued in the future"},
      {"no nonce", with([](Json& c) { c.erase("nonce"); }), same, "id token nonce mismatch"},
      {"wrong nonce", with([](Json& c) { c["nonce"] = "n2"; }), same, "id token nonce mismatch"},
      {"other subject", [] { return token(claims()); }, [](auto& e) { e.subject = "sub-2"; },
       "id token subject does not match the stored subject"},
  };
  auto keys = key_set({signer().jwk("k1")});
  for (const auto& f : faults) {
    auto e = expect();
    f.expect_change(e);
    auto r = verify_id_token(keys, f.make(), e);
    ASSERT_FALSE(r) << f.name;
    if (f.error.empty())
      EXPECT_TRUE(r.error().starts_with("id token header: ")) << f.name << ": " << r.error();
    else
      EXPECT_EQ(r.error(), f.error) << f.name;
  }
}

TEST(VerifyIdToken, AudienceAndLeewayBoundaries) {
  auto keys = key_set({signer().jwk("k1")});
  struct Case {
    std::function<void(Json&)> change;
    bool ok;
  };
  // A list holding just the client counts as a single audience and needs no azp. The last row has
  // the largest possible exp: without saturation, the conversion to milliseconds and the added
  // leeway would wrap, and the token could look expired.
  const Case cases[] = {
      {[](Json& c) { c["aud"] = {"app_c"}; }, true},
      {[](Json& c) { c["aud"] = {"app_c", "b"}, c["azp"] = "app_c"; }, true},
      {[](Json& c) { c["azp"] = "app_c"; }, true},
      // exp*1000 + 120000 == now passes; one millisecond later fails.
      {[](Json& c) { c["exp"] = (kNow - 120'000) / 1000; }, true},
      {[](Json& c) { c["iat"] = kNow / 1000 + 120; }, true},
      {[](Json& c) { c["iat"] = kNow / 1000 + 121; }, false},
      {[](Json& c) { c["exp"] = std::numeric_limits<std::uint64_t>::max(); }, true},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    Json c = claims();
    cases[i].change(c);
    auto r = verify_id_token(keys, token(c), expect());
    EXPECT_EQ(r.has_value(), cases[i].ok) << i << ": " << (r ? "" : r.error());
  }
  Json c = claims();
  c["exp"] = (kNow - 120'000) / 1000;
  // exp has whole-second steps, so the one-millisecond overrun is made by moving the clock instead
  // of the claim.
  auto e = expect();
  e.now_ms += 1;
  EXPECT_EQ(verify_id_token(keys, token(c), e).error(), "id token is expired");
}

// The signature is genuine and the kid matches; the 1024-bit size alone causes the refusal.
// Parsing accepts the key, rsa_key then returns null, and with no formable key the text is "does
// not verify" rather than "malformed".
TEST(VerifyIdToken, ShortKeysAreNeverCandidates) {
  static const RsaSigner weak(1024);
  auto keys = key_set({weak.jwk("w")});
  auto r = verify_id_token(keys, token(claims(), {{"alg", "RS256"}, {"kid", "w"}}, weak), expect());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "id token signature does not verify against the fixed JWKS");
}

}  // namespace
}  // namespace veltrani::providers::chatgpt::jwks
