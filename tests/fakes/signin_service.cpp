/*
 * Plays an OAuth and OpenID Connect sign-in provider on loopback, with real PKCE checks and signed
 * ID tokens. A single fallback handler takes the requests: it runs the test's hook for the path,
 * then answers under one mutex, with a scripted answer if one is queued and otherwise from the
 * live endpoints. The authorize endpoint stores a code, the token endpoint trades a code or
 * refresh token for new tokens, and the revoke endpoint removes a refresh token. Tests change and
 * inspect the same state through the locking methods at the end.
 */
#include "fakes/signin_service.h"

#include <chrono>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include <fmt/format.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "core/json.h"
#include "fakes/rsa_signer.h"
#include "platform/http_server/server.h"
#include "platform/rt/runtime.h"

namespace veltrani::fakes {

namespace {

using core::Json;
using http::server::Request;
using http::server::Response;
using Pairs = std::vector<std::pair<std::string, std::string>>;

constexpr std::string_view kAuthorize = "/api/accounts/authorize";
constexpr std::string_view kToken = "/api/accounts/oauth/token";
constexpr std::string_view kJwks = "/.well-known/jwks.json";
constexpr std::string_view kDiscovery = "/.well-known/openid-configuration";
constexpr std::string_view kRevoke = "/oauth/revoke";
// Compared as a whole string, so an authorization request must list these scopes in exactly this
// order.
constexpr std::string_view kSixScopes = "openid profile email offline_access resource.invoke chatgpt.tokens.use.direct";
constexpr std::string_view kFourScopes = "openid profile email offline_access";

// Splits before decoding, so an encoded "&" or "=" stays inside its value: "a=1&b&c=x%3Dy" gives
// a="1", b="" and c="x=y". Text that fails to decode becomes empty, and repeated keys are all kept
// in order.
Pairs decode_form(std::string_view text) {
  Pairs out;
  while (!text.empty()) {
    const auto amp = text.find('&');
    const auto pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    auto key = http::server::percent_decode(pair.substr(0, eq), true).value_or("");
    auto value = eq == std::string_view::npos ? std::string()
                                              : http::server::percent_decode(pair.substr(eq + 1), true).value_or("");
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

// The first pair with the key wins; nothing means the key is absent, which differs from an empty
// value.
std::optional<std::string> value_of(const Pairs& pairs, std::string_view key) {
  for (const auto& [k, v] : pairs)
    if (k == key) return v;
  return std::nullopt;
}

// 18 bytes divide evenly by three, so they encode to 24 characters with no padding.
std::string random_text() {
  unsigned char bytes[18];
  RAND_bytes(bytes, sizeof bytes);
  return RsaSigner::b64url(std::string_view(reinterpret_cast<char*>(bytes), sizeof bytes));
}

// The PKCE challenge is computed over the raw digest bytes, not their hex form, so that it equals
// what a client sent as code_challenge.
std::string s256(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return RsaSigner::b64url(std::string_view(reinterpret_cast<char*>(digest), sizeof digest));
}

// Query-component encoding for the redirect the fake builds.
std::string enc(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
      out.push_back(static_cast<char>(c));
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

Response json(int status, const Json& body) {
  Response r = Response::text(status, body.dump(), "application/json");
  r.headers.set("Cache-Control", "no-store");
  return r;
}

Response oauth_error(std::string_view code) {
  return json(400, {{"error", std::string(code)}, {"error_description", "refused by the fake"}});
}

// What an authorization request tied to its code. The token endpoint checks client, redirect and
// challenge against it and passes the rest into the tokens. Subject and email are copied when the
// code is made, so a later set_subject leaves it unchanged.
struct Code {
  std::string client_id, redirect_uri, challenge, nonce, scope, subject, email;
};
// The part of a grant that outlives the code and passes from one refresh token to the next.
struct Issued {
  std::string client_id, scope, subject, email;
};

}  // namespace

struct SignInService::State {
  rt::Runtime runtime{2, 1};
  std::unique_ptr<http::server::Server> server;
  rt::CancellationToken stop;
  std::promise<void> stopped;
  RsaSigner key;
  // Set before the server starts and not changed afterwards, so these are read without the mutex.
  std::string bootstrap, api_base, minted = "app_minted_" + random_text().substr(0, 8);

  mutable std::mutex mutex;
  SignInService::Grant grant = SignInService::Grant::AllScopes;
  std::string subject = "user-1", email = "learner@example.org";
  int expires_in = 3600;
  std::optional<std::string> revocation_endpoint;
  std::map<std::string, std::deque<ScriptedAnswer>, std::less<>> scripted;
  std::map<std::string, std::function<void()>, std::less<>> hooks;
  std::map<std::string, std::vector<Pairs>, std::less<>> seen;
  std::map<std::string, Code> codes;
  // Spent codes stay in the codes map and are only marked here.
  std::set<std::string> used_codes;
  std::map<std::string, Issued> refresh_tokens;  // live ones
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> access_tokens;  // and their expiry
  std::vector<std::string> revoked;

  // Needs the bound port, so it works only once the constructor has stored the server.
  std::string issuer() const { return fmt::format("http://127.0.0.1:{}", server->port()); }

  std::string id_token(const std::string& client, const std::string& sub, const std::string& mail,
                       const std::optional<std::string>& nonce) const {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // The ID token lasts an hour whatever set_expires_in says; that setting applies to the access
    // token. Times come from the system clock because JWT dates count seconds since the epoch.
    Json claims = {{"iss", issuer()}, {"sub", sub}, {"aud", client}, {"exp", now + 3600}, {"iat", now}};
    if (nonce) claims["nonce"] = *nonce;
    claims["email"] = mail;
    claims["at_hash"] = "ignored";
    return key.sign(Json{{"alg", "RS256"}, {"kid", "fake-rsa"}, {"typ", "JWT"}}.dump(), claims.dump());
  }

  // Needs the mutex held. Both tokens are stored before they are returned, so a client can use
  // them at once. The lifetime is fixed at issue: a later set_expires_in affects only later
  // tokens, and with 0 the access token is expired from the start.
  Json token_answer(const Issued& g, const std::optional<std::string>& nonce) {
    const std::string refresh = "rt_" + random_text();
    refresh_tokens[refresh] = g;
    const std::string access = "at_" + random_text();
    access_tokens[access] = std::chrono::steady_clock::now() + std::chrono::seconds(expires_in);
    return {{"access_token", access}, {"token_type", "Bearer"}, {"expires_in", expires_in},
            {"refresh_token", refresh}, {"scope", g.scope}, {"id_token", id_token(g.client_id, g.subject, g.email, nonce)}};
  }

  Response authorize(const Pairs& q) {
    auto client = value_of(q, "client_id").value_or("");
    if (client == bootstrap) {
      // An absent parameter compares unequal to any text, so a missing hint is refused just like a
      // wrong one; the checks below rely on the same rule.
      if (value_of(q, "agent_name_hint") != "Veltrani") return Response::text(400, "agent_name_hint missing");
      // A first sign-in comes with the bootstrap id and goes on under the minted one. The code is
      // tied to the minted id, and the redirect reports it, so the token request must use that id.
      client = minted;
    }
    if (client != minted) return Response::text(400, "unknown client");
    const auto redirect = value_of(q, "redirect_uri").value_or("");
    if (!redirect.starts_with("http://127.0.0.1:") || value_of(q, "response_type") != "code" ||
        value_of(q, "code_challenge_method") != "S256" || value_of(q, "resource") != api_base ||
        value_of(q, "scope") != kSixScopes)
      return Response::text(400, "bad authorization request");
    const auto state = value_of(q, "state").value_or("");
    std::string location;
    if (grant == SignInService::Grant::Deny) {
      // A refusal still travels back through the redirect with state and issuer, but no code is
      // stored.
      location = fmt::format("{}?error=access_denied&state={}&iss={}", redirect, enc(state), enc(issuer()));
    } else {
      const std::string code = "code_" + random_text();
      codes[code] = {client,
                     redirect,
                     value_of(q, "code_challenge").value_or(""),
                     value_of(q, "nonce").value_or(""),
                     std::string(grant == SignInService::Grant::AllScopes ? kSixScopes : kFourScopes),
                     subject,
                     email};
      location = fmt::format("{}?code={}&state={}&client_id={}&iss={}", redirect, code, enc(state), enc(client),
                             enc(issuer()));
    }
    Response r = Response::empty(302);
    r.headers.set("Location", location);
    return r;
  }

  Response token(const Pairs& f) {
    // Checked before the grant type, so a wrong resource gives invalid_target even when the grant
    // type is unknown too.
    if (value_of(f, "resource") != api_base) return oauth_error("invalid_target");
    const auto grant_type = value_of(f, "grant_type").value_or("");
    const auto client = value_of(f, "client_id").value_or("");
    if (grant_type == "authorization_code") {
      const auto code = value_of(f, "code").value_or("");
      auto it = codes.find(code);
      if (it == codes.end() || used_codes.contains(code)) return oauth_error("invalid_grant");
      // The code is spent before the checks below, so an attempt with a wrong verifier uses it up,
      // and a second try with the right one gets invalid_grant.
      used_codes.insert(code);
      const Code& c = it->second;
      if (c.client_id != client || c.redirect_uri != value_of(f, "redirect_uri") ||
          c.challenge != s256(value_of(f, "code_verifier").value_or("")))
        return oauth_error("invalid_grant");
      return json(200, token_answer(Issued{c.client_id, c.scope, c.subject, c.email}, c.nonce));
    }
    if (grant_type == "refresh_token") {
      auto it = refresh_tokens.find(value_of(f, "refresh_token").value_or(""));
      // A request from another client is refused without using up the token.
      if (it == refresh_tokens.end() || it->second.client_id != client) return oauth_error("invalid_grant");
      // Copied because the erase on the next line destroys the entry.
      Issued g = it->second;
      refresh_tokens.erase(it);  // rotation: the old token dies
      // No nonce here: it belongs to an authorization request, and a refresh has none.
      return json(200, token_answer(g, std::nullopt));
    }
    return oauth_error("unsupported_grant_type");
  }

  Response answer(const Request& request) {
    // Held for the whole answer. The endpoint methods count on it and must not lock again, since
    // the mutex is not recursive.
    std::lock_guard lock(mutex);
    const Pairs pairs = decode_form(request.method == "GET" ? std::string_view(request.query) : request.body);
    // Recorded before the scripted answers are looked at, so requests() also shows those that got
    // a scripted failure.
    seen[request.path].push_back(pairs);
    // A scripted answer replaces the endpoint's work altogether: after a scripted 500 from the
    // token endpoint, the code is still unspent and a retry can succeed.
    if (auto s = scripted.find(request.path); s != scripted.end() && !s->second.empty()) {
      ScriptedAnswer a = std::move(s->second.front());
      s->second.pop_front();
      Response r = Response::text(a.status, std::move(a.body), a.content_type);
      for (auto& [name, value] : a.headers) r.headers.add(name, value);
      return r;
    }
    if (request.path == kAuthorize && request.method == "GET") return authorize(pairs);
    if (request.path == kToken && request.method == "POST") return token(pairs);
    if (request.path == kJwks) {
      // The EC key is listed first and signs nothing, so a client has to pick the key by its id to
      // verify an ID token.
      Json ec = {{"kty", "EC"}, {"kid", "fake-ec"}, {"crv", "P-256"}, {"x", "f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU"},
                 {"y", "x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0"}};
      return json(200, {{"keys", {ec, key.jwk("fake-rsa")}}});
    }
    if (request.path == kDiscovery) {
      // A set revocation endpoint changes only what is advertised here; the built-in revoke path
      // goes on answering.
      return json(200, {{"issuer", issuer()},
                        {"authorization_endpoint", issuer() + std::string(kAuthorize)},
                        {"token_endpoint", issuer() + std::string(kToken)},
                        {"jwks_uri", issuer() + std::string(kJwks)},
                        {"revocation_endpoint", revocation_endpoint.value_or(issuer() + std::string(kRevoke))}});
    }
    if (request.path == kRevoke && request.method == "POST") {
      const auto token = value_of(pairs, "token").value_or("");
      auto it = refresh_tokens.find(token);
      // The answer is 200 either way, but only a live token of the same client is removed and
      // listed in revoked(). Access tokens are left alone.
      if (it != refresh_tokens.end() && it->second.client_id == value_of(pairs, "client_id")) {
        refresh_tokens.erase(it);
        revoked.push_back(token);
      }
      return Response::empty(200);
    }
    return Response::text(404, "no such endpoint");
  }
};

SignInService::SignInService(std::string bootstrap_client_id, std::string api_base)
    : state_(std::make_shared<State>()) {
  state_->bootstrap = std::move(bootstrap_client_id);
  state_->api_base = std::move(api_base);
  http::server::Router router;
  // The state owns the server, which is given this handler; a shared pointer here would close a
  // cycle and keep the state alive forever.
  std::weak_ptr<State> weak = state_;
  router.fallback([weak](Request& request) -> rt::Task<Response> {
    auto state = weak.lock();
    if (!state) co_return Response::text(503, "stopped");
    std::function<void()> hook;
    {
      std::lock_guard lock(state->mutex);
      if (auto h = state->hooks.find(request.path); h != state->hooks.end()) hook = h->second;
    }
    // Runs without the lock and before the answer is chosen, so a hook may call the setters, or
    // enqueue an answer that this very request then gets.
    if (hook) hook();
    co_return state->answer(request);
  });
  http::server::ServerOptions options;
  options.drain_timeout = std::chrono::milliseconds(200);
  auto bound = http::server::Server::bind(state_->runtime.executor(), options,
                                          std::make_shared<http::server::Router>(std::move(router)));
  if (!bound) throw std::runtime_error("sign-in fake: " + bound.error().text);
  state_->server = std::move(*bound);
  // The coroutine gets its pointers as parameters, which live in its frame. Captures would sit in
  // the temporary lambda, which is gone once this statement ends.
  state_->runtime.spawn([](http::server::Server* server, rt::CancellationToken stop,
                           std::promise<void>* stopped) -> rt::Task<void> {
    co_await server->serve(stop);
    stopped->set_value();
  }(state_->server.get(), state_->stop, &state_->stopped));
}

SignInService::~SignInService() {
  // The order matters: the cancel lets serve return, the wait sees that it has, and only then does
  // the runtime that ran it shut down.
  state_->stop.cancel();
  state_->stopped.get_future().wait();
  state_->runtime.shutdown();
}

std::string SignInService::issuer() const { return state_->issuer(); }
std::string SignInService::minted_client_id() const { return state_->minted; }

void SignInService::set_grant(Grant grant) {
  std::lock_guard lock(state_->mutex);
  state_->grant = grant;
}
void SignInService::set_subject(std::string subject, std::string email) {
  std::lock_guard lock(state_->mutex);
  state_->subject = std::move(subject);
  state_->email = std::move(email);
}
void SignInService::set_expires_in(int seconds) {
  std::lock_guard lock(state_->mutex);
  state_->expires_in = seconds;
}
void SignInService::enqueue(std::string path, ScriptedAnswer answer) {
  std::lock_guard lock(state_->mutex);
  state_->scripted[std::move(path)].push_back(std::move(answer));
}
void SignInService::on_request(std::string path, std::function<void()> hook) {
  std::lock_guard lock(state_->mutex);
  // A path has one hook, and a new one replaces the old, whereas enqueued answers pile up.
  state_->hooks[std::move(path)] = std::move(hook);
}
void SignInService::set_revocation_endpoint(std::string url) {
  std::lock_guard lock(state_->mutex);
  state_->revocation_endpoint = std::move(url);
}
std::vector<std::vector<std::pair<std::string, std::string>>> SignInService::requests(std::string_view path) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->seen.find(path);
  return it == state_->seen.end() ? std::vector<Pairs>{} : it->second;
}
std::vector<std::string> SignInService::revoked() const {
  std::lock_guard lock(state_->mutex);
  return state_->revoked;
}
bool SignInService::refresh_token_live(std::string_view token) const {
  std::lock_guard lock(state_->mutex);
  // False once the token has been rotated by a refresh or revoked, and for a token never issued.
  return state_->refresh_tokens.contains(std::string(token));
}

bool SignInService::access_token_live(std::string_view token) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->access_tokens.find(token);
  return it != state_->access_tokens.end() && std::chrono::steady_clock::now() < it->second;
}

}  // namespace veltrani::fakes
