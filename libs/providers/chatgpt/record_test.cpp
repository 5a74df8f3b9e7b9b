/*
 * Pins the observable rules of the stored account record and of the token set built from a token
 * endpoint answer, down to the exact error texts. Record tests turn JSON text into a
 * CredentialRecord with from_value, and the accepted ones go back through to_value and are
 * compared as compact text. Refusal tests are tables: a fresh valid object gets one change, and
 * the resulting text must match exactly, so rewording an error means editing the table too. The
 * tests share constants and small builders but no mutable state, so they can run in any order.
 */
#include "providers/chatgpt/record.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace veltrani::providers::chatgpt {
namespace {

using core::Json;

// A failed parse is recorded without stopping the test, and a default Json is returned because
// dereferencing an empty result would be undefined. The duplicate `hostId` case needs parse_json
// to accept repeated keys, since the refusal has to come from the record reader.
Json parse(std::string_view text) {
  auto v = core::parse_json(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Json();
}

// Holds a value for every optional key, in the order the writer uses. `reconnectRequired` is true
// because false is left out on writing, while `backgroundConsent` is false to show that a stored
// "no" is kept apart from no answer.
constexpr std::string_view kFull = R"({"schemaVersion":1,"hostId":"urn:uuid:x","account":{"id":"acct_1",
  "clientId":"app_minted","issuer":"https://issuer","subject":"sub-1","email":"a@b.c","reconnectRequired":true,
  "tokens":{"idToken":"h.p.s","scopes":["openid","email"],"expiresAtMs":18446744073709551615,
  "accessToken":"at","refreshToken":"rt"}},"backgroundConsent":false})";

TEST(CredentialRecord, FullRecordRoundTripsInKeyOrder) {
  auto rec = CredentialRecord::from_value(parse(kFull));
  ASSERT_TRUE(rec) << rec.error();
  // The expiry is 2^64 - 1, which a double cannot hold exactly, so this fails if the number passes
  // through floating point on the way in.
  EXPECT_EQ(rec->account->tokens->expires_at_ms, std::numeric_limits<std::uint64_t>::max());
  auto back = rec->to_value();
  ASSERT_TRUE(back);
  // Both sides are dumped compactly, so the line breaks and indentation inside kFull play no part
  // in the comparison.
  EXPECT_EQ(core::dump_compact(*back).value(), core::dump_compact(parse(kFull)).value());
}

TEST(CredentialRecord, MinimalRecordWritesBackTwoKeysAndNullsReadAsAbsent) {
  // A null and a missing key must lead to the same record, so both texts write back identically.
  // The host id is a single space: it is neither empty nor a control character, and it is kept
  // untrimmed.
  for (std::string_view text : {
           R"({"schemaVersion":1,"hostId":" "})",
           R"({"schemaVersion":1,"hostId":" ","account":null,"backgroundConsent":null})",
       }) {
    auto rec = CredentialRecord::from_value(parse(text));
    ASSERT_TRUE(rec) << rec.error();
    EXPECT_EQ(core::dump_compact(rec->to_value().value()).value(), R"({"schemaVersion":1,"hostId":" "})");
  }
  // The same rule inside the account, where null `email` and `tokens` vanish on writing. The
  // missing `reconnectRequired` reads as false and is not written either; an explicit null there
  // is refused in the next test.
  auto rec = CredentialRecord::from_value(parse(
      R"({"schemaVersion":1,"hostId":"h","account":{"id":"a","clientId":"c","issuer":"i","subject":"s",
          "email":null,"tokens":null}})"));
  ASSERT_TRUE(rec) << rec.error();
  EXPECT_EQ(core::dump_compact(rec->to_value().value()).value(),
            R"({"schemaVersion":1,"hostId":"h","account":{"id":"a","clientId":"c","issuer":"i","subject":"s"}})");
}

struct ReadCase {
  std::string json;
  std::string_view error;
};

TEST(CredentialRecord, ReaderRefusesShapesNamingThePathOnly) {
  // The numeric cases sit on the borders of the accepted kinds. 1.0 is refused although its value
  // is whole, and 4294967296 is 2^32, one past the 32-bit range. 18446744073709551616 is 2^64,
  // which no longer fits an unsigned 64-bit integer and is reported as floating-point, like 1e3.
  // Version 2 has a correct shape, so its error lacks the "record shape:" prefix.
  const ReadCase cases[] = {
      {R"({"schemaVersion":2,"hostId":"h"})", "unsupported schema version 2"},
      {R"({"schemaVersion":1.0,"hostId":"h"})",
       "record shape: invalid type at `schemaVersion`: expected an unsigned 32-bit integer, found a floating-point number"},
      {R"({"schemaVersion":-1,"hostId":"h"})",
       "record shape: invalid type at `schemaVersion`: expected an unsigned 32-bit integer, found an integer"},
      {R"({"schemaVersion":4294967296,"hostId":"h"})",
       "record shape: invalid type at `schemaVersion`: expected an unsigned 32-bit integer, found an integer"},
      {R"({"schemaVersion":1})", "record shape: missing field `hostId`"},
      {R"({"schemaVersion":1,"hostId":"h","extra":1})", "record shape: unknown field `extra`"},
      {R"({"schemaVersion":1,"hostId":"h","hostId":"g"})", "record shape: duplicate field `hostId`"},
      {R"({"schemaVersion":1,"hostId":"h","backgroundConsent":"yes"})",
       "record shape: invalid type at `backgroundConsent`: expected a boolean, found a string"},
      {R"([1,"h"])", "record shape: invalid type at `(record)`: expected an object, found an array"},
      {R"({"schemaVersion":1,"hostId":"h","account":{"id":"a","clientId":"c","issuer":"i"}})",
       "record shape: missing field `account.subject`"},
      {R"({"schemaVersion":1,"hostId":"h","account":"secret-token"})",
       "record shape: invalid type at `account`: expected an object, found a string"},
      {R"({"schemaVersion":1,"hostId":"h","account":{"id":"a","clientId":"c","issuer":"i","subject":"s","reconnectRequired":null}})",
       "record shape: invalid type at `account.reconnectRequired`: expected a boolean, found null"},
      {R"({"schemaVersion":1,"hostId":"h","account":{"id":"a","clientId":"c","issuer":"i","subject":"s","tokens":{"scopes":[],"expiresAtMs":0}}})",
       "record shape: missing field `account.tokens.idToken`"},
      {R"({"schemaVersion":1,"hostId":"h","account":{"id":"a","clientId":"c","issuer":"i","subject":"s","tokens":{"idToken":"t","scopes":[],"expiresAtMs":0,"x":1}}})",
       "record shape: unknown field `account.tokens.x`"},
      {R"({"schemaVersion":1,"hostId":"h","account":{"id":"a","clientId":"c","issuer":"i","subject":"s","tokens":{"idToken":"t","scopes":["a",7],"expiresAtMs":0}}})",
       "record shape: invalid type at `account.tokens.scopes[1]`: expected a string, found an integer"},
      {R"({"schemaVersion":1,"hostId":"h","account":{"id":"a","clientId":"c","issuer":"i","subject":"s","tokens":{"idToken":"t","scopes":[],"expiresAtMs":1e3}}})",
       "record shape: invalid type at `account.tokens.expiresAtMs`: expected an unsigned 64-bit integer, found a floating-point number"},
      {R"({"schemaVersion":1,"hostId":"h","account":{"id":"a","clientId":"c","issuer":"i","subject":"s","tokens":{"idToken":"t","scopes":[],"expiresAtMs":18446744073709551616}}})",
       "record shape: invalid type at `account.tokens.expiresAtMs`: expected an unsigned 64-bit integer, found a floating-point number"},
  };
  for (const auto& c : cases) {
    auto rec = CredentialRecord::from_value(parse(c.json));
    ASSERT_FALSE(rec) << c.json;
    EXPECT_EQ(rec.error(), c.error) << c.json;
    // One case puts this text where the account object belongs; the error may name the path and
    // the kind found, but not the value, which could be a token.
    EXPECT_EQ(rec.error().find("secret-token"), std::string::npos);
  }
}

TEST(CredentialRecord, ValidationChecksInOrder) {
  // Builds a new valid record on each call, so a change made by one case cannot reach the next.
  auto base = [] {
    CredentialRecord r;
    r.host_id = "h";
    r.account = AccountRegistration{.id = "a", .client_id = "app_minted", .issuer = "i", .subject = "s"};
    r.account->tokens = TokenSet{.id_token = "t", .scopes = {"openid"}};
    return r;
  };
  struct Case {
    std::function<void(CredentialRecord&)> change;
    std::string_view error;
  };
  // U+0085 takes two bytes in UTF-8, C2 85, so a check limited to bytes below 0x20 and 0x7F would
  // miss it. Scope errors say `scopes[]` without an index, unlike the reader's `scopes[1]`.
  const Case cases[] = {
      {[](auto& r) { r.schema_version = 3; }, "unsupported schema version 3"},
      {[](auto& r) { r.host_id = ""; }, "hostId is empty"},
      {[](auto& r) { r.account->id = "a\x7f"; }, "account.id contains control characters"},
      {[](auto& r) { r.account->client_id = std::string(kBootstrapClientId); },
       "stored client id must be a minted id, not the bootstrap id"},
      {[](auto& r) { r.account->subject = "s\tx"; }, "account.subject contains control characters"},
      {[](auto& r) { r.account->subject = "s\u0085x"; }, "account.subject contains control characters"},
      {[](auto& r) { r.account->email = ""; }, "account.email is empty"},
      {[](auto& r) { r.account->tokens->scopes.push_back("a\nb"); }, "tokens.scopes[] contains control characters"},
      {[](auto& r) { r.account->tokens->access_token = "sk-live"; },
       "an access token with an API-key shape is rejected everywhere"},
      {[](auto& r) { r.account->tokens->refresh_token = ""; }, "tokens.refreshToken is empty"},
  };
  // The unchanged record has to pass first; otherwise a case could be refused for a fault it did
  // not introduce.
  ASSERT_TRUE(base().validate());
  for (const auto& c : cases) {
    auto r = base();
    c.change(r);
    auto v = r.validate();
    ASSERT_FALSE(v) << c.error;
    EXPECT_EQ(v.error(), c.error);
    // to_value must refuse with the same text as validate, with no prefix added, so an invalid
    // record yields no JSON to store.
    auto written = r.to_value();
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), c.error);
  }
  // A short text with the prefix, a space-only host id and "sk" alone pass.
  auto r = base();
  r.host_id = " ";
  r.account->tokens->access_token = "sk";
  EXPECT_TRUE(r.validate());
}

// The shape is correct here, so the refusal shows that from_value runs validation after reading.
// The id is spelled out in the JSON and must be changed together with kBootstrapClientId.
TEST(CredentialRecord, BootstrapClientIdIsRefusedWhenRead) {
  auto rec = CredentialRecord::from_value(parse(
      R"({"schemaVersion":1,"hostId":"h","account":{"id":"a","clientId":"app_vltrn0bootstrap1","issuer":"i","subject":"s"}})"));
  ASSERT_FALSE(rec);
  EXPECT_EQ(rec.error(), "stored client id must be a minted id, not the bootstrap id");
}

TEST(TokenSet, FullScopesIgnoreOrderRepeatsAndExtras) {
  TokenSet t;
  // Eight entries, with `openid` twice and `x` unknown, still contain all six required scopes.
  t.scopes = {"chatgpt.tokens.use.direct", "x", "openid", "profile", "openid", "email", "offline_access",
              "resource.invoke"};
  EXPECT_TRUE(t.has_full_scopes());
  // Six entries again, but one differs by a capital letter, so neither counting entries nor
  // ignoring case would give the right result.
  t.scopes = {"openid", "profile", "email", "offline_access", "resource.invoke", "Chatgpt.tokens.use.direct"};
  EXPECT_FALSE(t.has_full_scopes());
}

const std::string kSix = "openid profile email offline_access resource.invoke chatgpt.tokens.use.direct";

// An answer that passes all the plan checks, for tests to spoil one field at a time. It has no
// id_token because build_token_set takes that as a separate argument.
TokenResponseFields plan_answer() {
  return {.access_token = "at", .refresh_token = "rt2", .scope = kSix, .token_type = "Bearer", .expires_in = 3600};
}

TEST(BuildTokenSet, PlanAnswerAndExpiry) {
  struct Case {
    std::optional<double> expires_in;
    std::uint64_t now;
    std::uint64_t want;
  };
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // The first row is 3600 s × 1000 + 1000 = 3,601,000 ms. 0.0009 s is 0.9 ms and adds nothing. For
  // 1e300 the limit must apply while the value is still a double, as casting an out-of-range
  // double to an integer is undefined. In the last row the product fits but the sum would wrap
  // around to a small, long-past time.
  const Case cases[] = {
      {3600, 1000, 1000 + 3'600'000},
      {0.5, 1000, 1500},
      {0.0009, 1000, 1000},  // truncated toward zero
      {1e300, 5, kMax},      // the product saturates before any cast
      {3600, kMax - 10, kMax},
  };
  for (const auto& c : cases) {
    auto a = plan_answer();
    a.expires_in = c.expires_in;
    auto built = record::build_token_set(std::nullopt, a, "id", c.now);
    ASSERT_TRUE(built) << built.error();
    EXPECT_EQ(built->kind, BuiltTokenSet::Kind::Plan);
    EXPECT_EQ(built->tokens.expires_at_ms, c.want);
    EXPECT_EQ(built->tokens.access_token, "at");
    EXPECT_EQ(built->tokens.refresh_token, "rt2");
    EXPECT_EQ(built->tokens.id_token, "id");
  }
}

TEST(BuildTokenSet, RefusalsInOrder) {
  struct Case {
    std::function<void(TokenResponseFields&)> change;
    std::string_view error;
  };
  // A missing token type is reported as an empty one, and the quoted type is escaped, so a line
  // break in it shows as \n. NaN compares false with everything, so a plain `<= 0` test would let
  // it through; infinity is refused too, though the finite 1e300 is accepted.
  const Case cases[] = {
      {[](auto& a) { a.access_token.reset(); }, "token response carried no access token"},
      {[](auto& a) { a.access_token = "sk-abc"; }, "token response carried an API-key-shaped access token"},
      {[](auto& a) { a.token_type = "mac"; }, R"(unexpected token type "mac")"},
      {[](auto& a) { a.token_type = "a\"b\n"; }, R"(unexpected token type "a\"b\n")"},
      {[](auto& a) { a.token_type.reset(); }, R"(unexpected token type "")"},
      {[](auto& a) { a.expires_in.reset(); }, "token response carried no expiry"},
      {[](auto& a) { a.expires_in = 0; }, "token response carried a non-positive expiry"},
      {[](auto& a) { a.expires_in = -5; }, "token response carried a non-positive expiry"},
      {[](auto& a) { a.expires_in = std::numeric_limits<double>::infinity(); },
       "token response carried a non-positive expiry"},
      {[](auto& a) { a.expires_in = std::numeric_limits<double>::quiet_NaN(); },
       "token response carried a non-positive expiry"},
      {[](auto& a) { a.refresh_token.reset(); }, "token response carried no refresh token"},
  };
  for (const auto& c : cases) {
    auto a = plan_answer();
    c.change(a);
    // With no previous set there is nothing to fall back on, which is what makes the missing
    // refresh token an error.
    auto built = record::build_token_set(std::nullopt, a, "id", 0);
    ASSERT_FALSE(built) << c.error;
    EXPECT_EQ(built.error(), c.error);
  }
  auto a = plan_answer();
  // The token type is compared without regard to case.
  a.token_type = "bEaReR";
  EXPECT_TRUE(record::build_token_set(std::nullopt, a, "id", 0));
}

TEST(BuildTokenSet, ScopesAndRefreshTokenFallBackToThePreviousSet) {
  TokenSet prev{.id_token = "old", .refresh_token = "rt1"};
  prev.scopes = {"openid", "profile", "email", "offline_access", "resource.invoke", "chatgpt.tokens.use.direct"};

  // No scope, no refresh token: both from the previous set.
  auto a = plan_answer();
  a.scope.reset();
  a.refresh_token.reset();
  auto built = record::build_token_set(prev, a, "new", 0);
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(built->tokens.scopes, prev.scopes);
  EXPECT_EQ(built->tokens.refresh_token, "rt1");

  // White space alone: an empty list, so identity only, even with a valid
  // access token in the answer; NBSP and a tab count as white space.
  a = plan_answer();
  // The scope is present though blank, so the previous set's six scopes are not used; only an
  // absent scope falls back.
  a.scope = " \t\u00a0 ";
  built = record::build_token_set(prev, a, "new", 77);
  ASSERT_TRUE(built);
  EXPECT_EQ(built->kind, BuiltTokenSet::Kind::IdentityOnly);
  EXPECT_TRUE(built->tokens.scopes.empty());
  EXPECT_FALSE(built->tokens.access_token);
  EXPECT_EQ(built->tokens.expires_at_ms, 0u);
  // An identity-only set drops the access token and the expiry but still takes the refresh token
  // from the answer.
  EXPECT_EQ(built->tokens.refresh_token, "rt2");

  // Four scopes: identity only, no checks on the rest.
  a = TokenResponseFields{.access_token = "sk-x", .scope = "openid  profile\u2003email offline_access"};
  // The API-key-shaped access token, the missing token type and the missing expiry would each
  // refuse a plan answer, yet here they pass because the access token is not stored.
  built = record::build_token_set(std::nullopt, a, "id", 5);
  ASSERT_TRUE(built);
  EXPECT_EQ(built->kind, BuiltTokenSet::Kind::IdentityOnly);
  // The double space produces no empty entry, and the em space U+2003 separates like an ordinary
  // space.
  EXPECT_EQ(built->tokens.scopes, (std::vector<std::string>{"openid", "profile", "email", "offline_access"}));
  EXPECT_FALSE(built->tokens.refresh_token);
  EXPECT_FALSE(built->tokens.access_token);
}

TEST(BuildTokenSet, PlanWithoutNewRefreshTokenKeepsThePreviousOne) {
  // This previous set has no scopes, so the plan result rests on the answer's own scopes while the
  // refresh token comes from the old set: the two fall back independently.
  TokenSet prev{.id_token = "old", .refresh_token = "kept"};
  auto a = plan_answer();
  a.refresh_token.reset();
  auto built = record::build_token_set(prev, a, "id", 0);
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(built->tokens.refresh_token, "kept");
}

}  // namespace
}  // namespace veltrani::providers::chatgpt
