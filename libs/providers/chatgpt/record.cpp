/*
 * Converts the stored credential record between JSON and structs, and builds token sets from the
 * answers of a token endpoint. Reading goes from read_record down through read_account to
 * read_tokens, with ObjectReader checking the keys at each level, and ends in validate. Writing
 * calls validate before it builds any JSON, so both directions obey the same rules. The first
 * problem stops the work and comes back as text, without a partial result. build_token_set does
 * not call validate; its result meets those rules when a record that holds it is written.
 */
#include "providers/chatgpt/record.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>

#include <fmt/format.h>

#include "core/utf8.h"

namespace veltrani::providers::chatgpt {

namespace {

using core::Json;
using Shape = std::expected<void, std::string>;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Reading errors carry the key path and what was expected there: a value
// read from the file may be a token and never appears in a text.
std::string kind_of(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "an integer";
    case Json::value_t::number_float: return "a floating-point number";
    case Json::value_t::string: return "a string";
    case Json::value_t::array: return "an array";
    case Json::value_t::object: return "an object";
    default: return "an unsupported value";
  }
}

std::string invalid(std::string_view path, std::string_view expected, const Json& got) {
  return fmt::format("invalid type at `{}`: expected {}, found {}", path, expected, kind_of(got));
}

// The record itself has an empty path, so its keys get no leading dot: "account", then
// "account.tokens".
std::string join(std::string_view parent, std::string_view key) {
  return parent.empty() ? std::string(key) : fmt::format("{}.{}", parent, key);
}

// Wraps one JSON object with its path for error texts. It holds a reference, so the JSON must
// outlive the reader. The read functions call check first, so that later lookups work on an object
// whose keys are known.
class ObjectReader {
 public:
  ObjectReader(const Json& v, std::string path) : v_(v), path_(std::move(path)) {}

  // The value must be an object whose keys are all in `known`, none twice.
  Shape check(std::string_view what, std::initializer_list<std::string_view> known) const {
    // The top level has no path to show, so "(record)" stands in for it.
    if (!v_.is_object()) return std::unexpected(invalid(path_.empty() ? "(record)" : path_, what, v_));
    for (auto it = v_.begin(); it != v_.end(); ++it) {
      if (std::find(known.begin(), known.end(), it.key()) == known.end())
        return std::unexpected(fmt::format("unknown field `{}`", join(path_, it.key())));
    }
    if (auto dup = core::json::first_repeated_key(v_))
      return std::unexpected(fmt::format("duplicate field `{}`", join(path_, *dup)));
    return {};
  }

  // Null for an absent key.
  const Json* find(std::string_view key) const {
    auto it = v_.find(key);
    return it == v_.end() ? nullptr : &*it;
  }

  // Tests presence alone: an explicit null passes here and is refused by the caller's type test as
  // "found null".
  std::expected<const Json*, std::string> required(std::string_view key) const {
    const Json* v = find(key);
    if (!v) return std::unexpected(fmt::format("missing field `{}`", join(path_, key)));
    return v;
  }

  std::expected<std::string, std::string> text(std::string_view key) const {
    auto v = required(key);
    if (!v) return std::unexpected(v.error());
    if (!(*v)->is_string()) return std::unexpected(invalid(join(path_, key), "a string", **v));
    return (*v)->get<std::string>();
  }

  // An absent key and an explicit null both mean "no value"; any other type is an error.
  std::expected<std::optional<std::string>, std::string> opt_text(std::string_view key) const {
    const Json* v = find(key);
    if (!v || v->is_null()) return std::optional<std::string>{};
    if (!v->is_string()) return std::unexpected(invalid(join(path_, key), "a string", *v));
    return v->get<std::string>();
  }

  // max is inclusive. A wrong type, a negative number and a number that is too large all give the
  // same error, with `what` naming the expected range.
  std::expected<std::uint64_t, std::string> unsigned_int(std::string_view key, std::uint64_t max,
                                                         std::string_view what) const {
    auto v = required(key);
    if (!v) return std::unexpected(v.error());
    const Json& n = **v;
    // Integers beyond 64 bits arrive as floating point and fail here too.
    if (n.is_number_unsigned() && n.get<std::uint64_t>() <= max) return n.get<std::uint64_t>();
    // A Json value built in code from a signed int keeps the signed type even when it is positive,
    // so 5 can arrive either way. The sign is tested before the cast, which would turn -1 into the
    // largest value.
    if (n.is_number_integer() && !n.is_number_unsigned() && n.get<std::int64_t>() >= 0 &&
        static_cast<std::uint64_t>(n.get<std::int64_t>()) <= max)
      return static_cast<std::uint64_t>(n.get<std::int64_t>());
    return std::unexpected(invalid(join(path_, key), what, n));
  }

  const std::string& path() const { return path_; }

 private:
  const Json& v_;
  std::string path_;
};

std::expected<TokenSet, std::string> read_tokens(const Json& v, std::string path) {
  ObjectReader r(v, std::move(path));
  if (auto ok = r.check("an object", {"idToken", "scopes", "expiresAtMs", "accessToken", "refreshToken"}); !ok)
    return std::unexpected(ok.error());
  TokenSet t;
  auto id = r.text("idToken");
  if (!id) return std::unexpected(id.error());
  t.id_token = std::move(*id);
  auto scopes = r.required("scopes");
  if (!scopes) return std::unexpected(scopes.error());
  // Kept apart so that a bad element can be named by its index, as in "account.tokens.scopes[2]".
  const std::string scopes_path = join(r.path(), "scopes");
  if (!(*scopes)->is_array()) return std::unexpected(invalid(scopes_path, "an array of strings", **scopes));
  std::size_t i = 0;
  for (const Json& s : **scopes) {
    if (!s.is_string()) return std::unexpected(invalid(fmt::format("{}[{}]", scopes_path, i), "a string", s));
    t.scopes.push_back(s.get<std::string>());
    ++i;
  }
  // Required even for a set without an access token; build_token_set stores 0 in that case.
  auto exp = r.unsigned_int("expiresAtMs", kU64Max, "an unsigned 64-bit integer");
  if (!exp) return std::unexpected(exp.error());
  t.expires_at_ms = *exp;
  auto access = r.opt_text("accessToken");
  if (!access) return std::unexpected(access.error());
  t.access_token = std::move(*access);
  auto refresh = r.opt_text("refreshToken");
  if (!refresh) return std::unexpected(refresh.error());
  t.refresh_token = std::move(*refresh);
  return t;
}

std::expected<AccountRegistration, std::string> read_account(const Json& v, std::string path) {
  ObjectReader r(v, std::move(path));
  if (auto ok = r.check("an object", {"id", "clientId", "issuer", "subject", "email", "reconnectRequired", "tokens"});
      !ok)
    return std::unexpected(ok.error());
  AccountRegistration a;
  // Each pair holds a pointer to a member, so writing through field fills `a`. The order decides
  // which of several bad fields is reported.
  for (auto [key, field] : {std::pair{"id", &a.id}, std::pair{"clientId", &a.client_id},
                            std::pair{"issuer", &a.issuer}, std::pair{"subject", &a.subject}}) {
    auto s = r.text(key);
    if (!s) return std::unexpected(s.error());
    *field = std::move(*s);
  }
  auto email = r.opt_text("email");
  if (!email) return std::unexpected(email.error());
  a.email = std::move(*email);
  // Unlike email and tokens, this key may not be null: it is either absent, which leaves the
  // default, or a boolean.
  if (const Json* rr = r.find("reconnectRequired")) {
    if (!rr->is_boolean()) return std::unexpected(invalid(join(r.path(), "reconnectRequired"), "a boolean", *rr));
    a.reconnect_required = rr->get<bool>();
  }
  if (const Json* t = r.find("tokens"); t && !t->is_null()) {
    auto tokens = read_tokens(*t, join(r.path(), "tokens"));
    if (!tokens) return std::unexpected(tokens.error());
    a.tokens = std::move(*tokens);
  }
  return a;
}

std::expected<CredentialRecord, std::string> read_record(const Json& v) {
  ObjectReader r(v, "");
  if (auto ok = r.check("an object", {"schemaVersion", "hostId", "account", "backgroundConsent"}); !ok)
    return std::unexpected(ok.error());
  CredentialRecord rec;
  // The bound makes the narrowing cast below lossless. Any 32-bit version is read here, and
  // validate then refuses all but 1. The key check runs earlier, so a record with keys unknown to
  // this code fails on those before its version is looked at.
  auto version = r.unsigned_int("schemaVersion", std::numeric_limits<std::uint32_t>::max(),
                                "an unsigned 32-bit integer");
  if (!version) return std::unexpected(version.error());
  rec.schema_version = static_cast<std::uint32_t>(*version);
  auto host = r.text("hostId");
  if (!host) return std::unexpected(host.error());
  rec.host_id = std::move(*host);
  if (const Json* a = r.find("account"); a && !a->is_null()) {
    auto account = read_account(*a, "account");
    if (!account) return std::unexpected(account.error());
    rec.account = std::move(*account);
  }
  // An absent or null consent stays unset, which is kept apart from an explicit false, also when
  // the record is written again.
  if (const Json* c = r.find("backgroundConsent"); c && !c->is_null()) {
    if (!c->is_boolean()) return std::unexpected(invalid("backgroundConsent", "a boolean", *c));
    rec.background_consent = c->get<bool>();
  }
  return rec;
}

// Shared by validate and build_token_set, so such a token is stopped both when it arrives and when
// a record is read or written.
bool api_key_shaped(std::string_view token) {
  return token.size() >= 3 && token.starts_with(kApiKeyPrefix);
}

// Runs the checks in the order given and returns the first failure, so one error text names one
// field.
Shape first_of(std::initializer_list<std::pair<std::string_view, std::string_view>> checks) {
  for (auto [label, value] : checks)
    if (auto ok = record::clean_string(label, value); !ok) return ok;
  return {};
}

}  // namespace

// Each plan scope must be present; order, duplicates and additional scopes make no difference.
bool TokenSet::has_full_scopes() const {
  return std::all_of(std::begin(kPlanScopes), std::end(kPlanScopes), [&](std::string_view want) {
    return std::find(scopes.begin(), scopes.end(), want) != scopes.end();
  });
}

std::expected<CredentialRecord, std::string> CredentialRecord::from_value(const core::Json& value) {
  auto rec = read_record(value);
  // The prefix marks a failure of structure; a failure from validate below is returned without it.
  if (!rec) return std::unexpected("record shape: " + rec.error());
  if (auto ok = rec->validate(); !ok) return std::unexpected(ok.error());
  return rec;
}

std::expected<void, std::string> CredentialRecord::validate() const {
  // Comes first because the rules below describe version 1.
  if (schema_version != 1) return std::unexpected(fmt::format("unsupported schema version {}", schema_version));
  if (auto ok = record::clean_string("hostId", host_id); !ok) return ok;
  // A record without an account is valid, and so is an account without tokens further down. The
  // second is the state after a session has ended and the account must reconnect.
  if (!account) return {};
  const AccountRegistration& a = *account;
  if (auto ok = first_of({{"account.id", a.id}, {"account.clientId", a.client_id}}); !ok) return ok;
  if (a.client_id == kBootstrapClientId)
    return std::unexpected("stored client id must be a minted id, not the bootstrap id");
  if (auto ok = first_of({{"account.issuer", a.issuer}, {"account.subject", a.subject}}); !ok) return ok;
  if (a.email)
    if (auto ok = record::clean_string("account.email", *a.email); !ok) return ok;
  if (!a.tokens) return {};
  const TokenSet& t = *a.tokens;
  if (auto ok = record::clean_string("tokens.idToken", t.id_token); !ok) return ok;
  for (const auto& scope : t.scopes)
    if (auto ok = record::clean_string("tokens.scopes[]", scope); !ok) return ok;
  // The access token is optional because an identity-only set has none.
  if (t.access_token) {
    if (auto ok = record::clean_string("tokens.accessToken", *t.access_token); !ok) return ok;
    if (api_key_shaped(*t.access_token))
      return std::unexpected("an access token with an API-key shape is rejected everywhere");
  }
  if (t.refresh_token)
    if (auto ok = record::clean_string("tokens.refreshToken", *t.refresh_token); !ok) return ok;
  return {};
}

std::expected<core::Json, std::string> CredentialRecord::to_value() const {
  if (auto ok = validate(); !ok) return std::unexpected(ok.error());
  Json out = Json::object();
  out["schemaVersion"] = schema_version;
  out["hostId"] = host_id;
  if (account) {
    const AccountRegistration& a = *account;
    Json acc = Json::object();
    acc["id"] = a.id;
    acc["clientId"] = a.client_id;
    acc["issuer"] = a.issuer;
    acc["subject"] = a.subject;
    // Optional members are left out when unset and not written as null. reconnectRequired is
    // written only when it is true, which the reader accepts because the key may be missing.
    if (a.email) acc["email"] = *a.email;
    if (a.reconnect_required) acc["reconnectRequired"] = true;
    if (a.tokens) {
      const TokenSet& t = *a.tokens;
      Json tok = Json::object();
      tok["idToken"] = t.id_token;
      tok["scopes"] = Json::array();
      for (const auto& s : t.scopes) tok["scopes"].push_back(s);
      tok["expiresAtMs"] = t.expires_at_ms;
      if (t.access_token) tok["accessToken"] = *t.access_token;
      if (t.refresh_token) tok["refreshToken"] = *t.refresh_token;
      acc["tokens"] = std::move(tok);
    }
    out["account"] = std::move(acc);
  }
  if (background_consent) out["backgroundConsent"] = *background_consent;
  return out;
}

namespace record {

// Refuses an empty value and any control character: U+0000 to U+001F, and U+007F to U+009F. The
// error names the label and leaves out the value, which may be a token.
std::expected<void, std::string> clean_string(std::string_view label, std::string_view value) {
  if (value.empty()) return std::unexpected(fmt::format("{} is empty", label));
  std::size_t pos = 0;
  while (pos < value.size()) {
    // Works on code points, not bytes: "Å" is stored as C3 85, and a byte test would take its 85
    // for a control character. decode_next moves pos forward, which is what ends the loop.
    auto c = core::utf8::decode_next(value, pos);
    if (c && (*c <= 0x1F || (*c >= 0x7F && *c <= 0x9F)))
      return std::unexpected(fmt::format("{} contains control characters", label));
  }
  return {};
}

// Compares with kU64Max - b because a + b could already have wrapped. With a = max - 5 and b = 10,
// a is greater than max - 10, so the result is max.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kU64Max - b ? kU64Max : a + b; }

// Adds a duration in seconds to a time in milliseconds and drops fractions of a millisecond: 1000
// and 1.5 s give 2500, while 0.0004 s adds nothing.
std::uint64_t expiry_after(std::uint64_t now_ms, double seconds) {
  const double ms = std::trunc(seconds * 1000.0);
  // 2^64 is exactly representable; anything at or past it saturates before
  // the cast, which would otherwise be undefined.
  constexpr double kTwo64 = 18446744073709551616.0;
  // Written as !(ms > 0) so that NaN, for which every comparison is false, also adds 0 and never
  // reaches the cast.
  const std::uint64_t add = !(ms > 0) ? 0 : ms >= kTwo64 ? kU64Max : static_cast<std::uint64_t>(ms);
  return saturating_add(now_ms, add);
}

// Merges a token answer with the previous set. Missing full scopes give an IdentityOnly set;
// otherwise the answer must pass every check below to become a Plan set, and the first failed
// check returns an error.
std::expected<BuiltTokenSet, std::string> build_token_set(const std::optional<TokenSet>& previous,
                                                          const TokenResponseFields& answer,
                                                          std::string_view id_token, std::uint64_t now_ms) {
  TokenSet t;
  t.id_token = std::string(id_token);
  // A scope in the answer replaces the old list, even if it is blank. Without one the previous
  // scopes stay, and with no previous set the list is empty, which leads to IdentityOnly.
  if (answer.scope) {
    std::string_view s = *answer.scope;
    std::size_t pos = 0;
    std::string piece;
    while (pos < s.size()) {
      const std::size_t start = pos;
      auto c = core::utf8::decode_next(s, pos);
      if (c && core::utf8::is_white_space(*c)) {
        // Empty pieces are skipped, so leading, trailing and repeated white space adds no scope:
        // "a  b " gives "a" and "b". The exchange leaves piece empty for the next one.
        if (!piece.empty()) t.scopes.push_back(std::exchange(piece, {}));
      } else {
        piece.append(s.substr(start, pos - start));
      }
    }
    if (!piece.empty()) t.scopes.push_back(std::move(piece));
  } else if (previous) {
    t.scopes = previous->scopes;
  }
  // A new refresh token replaces the old one; if the answer has none, the old one is carried over,
  // so the check further down fails only when neither exists.
  t.refresh_token = answer.refresh_token ? answer.refresh_token : previous ? previous->refresh_token : std::nullopt;

  // Returns before the access token is looked at, so one that came with too few scopes is neither
  // checked nor kept. The id token, scopes and refresh token stay in the set.
  if (!t.has_full_scopes()) {
    t.expires_at_ms = 0;
    return BuiltTokenSet{BuiltTokenSet::Kind::IdentityOnly, std::move(t)};
  }
  if (!answer.access_token) return std::unexpected("token response carried no access token");
  if (api_key_shaped(*answer.access_token)) return std::unexpected("token response carried an API-key-shaped access token");
  // Folds ASCII letters alone and ignores the locale, so "Bearer" and "BEARER" both match.
  auto lower_eq = [](std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             auto lo = [](char ch) { return ch >= 'A' && ch <= 'Z' ? char(ch - 'A' + 'a') : ch; };
             return lo(x) == lo(y);
           });
  };
  if (!answer.token_type || !lower_eq(*answer.token_type, "bearer"))
    return std::unexpected(fmt::format("unexpected token type {}",
                                       core::utf8::debug_quoted(answer.token_type.value_or(""))));
  if (!answer.expires_in) return std::unexpected("token response carried no expiry");
  const double e = *answer.expires_in;
  // Infinity and NaN fail the first test, zero and negative numbers the second, so expiry_after
  // gets a finite positive number. A very large one still saturates there.
  if (!std::isfinite(e) || !(e > 0)) return std::unexpected("token response carried a non-positive expiry");
  if (!t.refresh_token) return std::unexpected("token response carried no refresh token");
  t.access_token = answer.access_token;
  // Stored as an absolute time: an expires_in of 3600 gives now_ms + 3,600,000.
  t.expires_at_ms = expiry_after(now_ms, e);
  return BuiltTokenSet{BuiltTokenSet::Kind::Plan, std::move(t)};
}

}  // namespace record
}  // namespace veltrani::providers::chatgpt
