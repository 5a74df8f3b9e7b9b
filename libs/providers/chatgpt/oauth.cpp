/*
 * Builds the sign-in addresses and runs the HTTP exchanges of the ChatGPT account flow. The
 * authorization address is assembled locally from the endpoints and the caller's values, while
 * token calls, the key-set fetch, discovery and revocation are coroutines that send through a
 * TokenClient. Both POST paths go through form_post and form_encode, so they share one body
 * encoding. Revocation depends on discovery: the refresh token goes out only after the advertised
 * endpoint has passed the issuer and origin checks. The functions here keep no state between
 * calls; clients, endpoints and pairs are taken by value, so a suspended coroutine owns what it
 * uses.
 */
#include "providers/chatgpt/oauth.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "core/utf8.h"
#include "logging/log.h"
#include "platform/http/status.h"
#include "platform/rt/sleep.h"

namespace veltrani::providers::chatgpt {

namespace net = ::veltrani::http;

namespace {

std::string trimmed_api_base(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base);
}

net::Request form_post(std::string url, const FormPairs& pairs) {
  net::Request req;
  req.method = "POST";
  req.url = std::move(url);
  req.headers.add("Accept", "application/json");
  req.headers.add("Content-Type", "application/x-www-form-urlencoded");
  req.body = oauth::form_encode(pairs);
  return req;
}

std::uint16_t effective_port(const boost::urls::url_view& u) {
  if (u.has_port()) return u.port_number();
  if (u.scheme() == "https") return 443;
  if (u.scheme() == "http") return 80;
  return 0;
}

}  // namespace

OAuthEndpoints OAuthEndpoints::defaults() {
  return {.issuer = "https://auth.openai.com", .api_base = "https://chatgpt.com/backend-api/codex"};
}

std::string OAuthEndpoints::models_url() const { return trimmed_api_base(api_base) + "/models"; }
std::string OAuthEndpoints::responses_url() const { return trimmed_api_base(api_base) + "/responses"; }
// The issuer is joined as it stands, unlike api_base: a trailing slash yields a double slash in
// the address. Discovery compares the same string byte for byte with the service's answer, so its
// exact spelling matters.
std::string OAuthEndpoints::openid_configuration_url() const { return issuer + "/.well-known/openid-configuration"; }
std::string OAuthEndpoints::jwks_url() const { return issuer + "/.well-known/jwks.json"; }
std::string OAuthEndpoints::token_url() const { return issuer + "/api/accounts/oauth/token"; }

namespace oauth {

rt::Task<std::expected<net::Response, net::ClientError>> TokenClient::send(net::Request request,
                                                                           rt::CancellationToken cancel) const {
  // Overwrites whatever limit the request came with, so callers cannot lengthen or shorten it.
  request.total_timeout = kRequestTimeout;
  return client_.send(std::move(request), std::move(cancel));
}

std::expected<TokenClient, std::string> build_token_client() {
  net::ClientOptions options;
  options.user_agent = "veltrani/0.1.0";
  auto client = net::Client::create(options);
  if (!client) return std::unexpected(fmt::format("HTTP client setup failed: {}", client.error().message()));
  return TokenClient(std::move(*client));
}

// Works byte by byte and keeps the order of the pairs, duplicates included. For example
// {"refresh_token", "r&t"} becomes "refresh_token=r%26t", since '&' is 0x26; left bare it would
// split the value into two pairs.
std::string form_encode(const FormPairs& pairs) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  auto encode = [&out](std::string_view s) {
    // The bytes must be unsigned: with a signed char, values from 0x80 up would be negative and c
    // >> 4 would index outside kHex.
    for (unsigned char c : s) {
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
          c == '.' || c == '_') {
        out.push_back(static_cast<char>(c));
      } else if (c == ' ') {
        out.push_back('+');
      } else {
        out.push_back('%');
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
      }
    }
  };
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i) out.push_back('&');
    encode(pairs[i].first);
    out.push_back('=');
    encode(pairs[i].second);
  }
  return out;
}

// Returns the parser's message when the issuer does not form a valid URI. The order of the pairs
// is fixed, and the tests compare the whole string, so moving a line here changes the expected
// bytes.
std::expected<std::string, std::string> build_authorize_url(const OAuthEndpoints& endpoints,
                                                            const AuthorizeParams& p) {
  const std::string base = endpoints.issuer + "/api/accounts/authorize";
  auto parsed = boost::urls::parse_uri(base);
  if (!parsed) return std::unexpected(parsed.error().message());
  boost::urls::url url(*parsed);
  FormPairs pairs;
  // Without a client id of its own the caller goes out under the bootstrap id together with a name
  // hint; once an id is given, the name hint is left out.
  if (p.client_id) {
    pairs.emplace_back("client_id", std::string(*p.client_id));
  } else {
    pairs.emplace_back("client_id", std::string(kBootstrapClientId));
    pairs.emplace_back("agent_name_hint", "Veltrani");
  }
  pairs.emplace_back("ext_agent_host_id", std::string(p.host_id));
  // An absent hint leaves out the whole pair, rather than sending an empty value.
  if (p.id_token_hint) pairs.emplace_back("id_token_hint", std::string(*p.id_token_hint));
  if (p.login_hint) pairs.emplace_back("login_hint", std::string(*p.login_hint));
  pairs.emplace_back("response_type", "code");
  pairs.emplace_back("redirect_uri", std::string(p.redirect_uri));
  pairs.emplace_back("scope", std::string(kScopeParam));
  // The untrimmed api_base is sent, the same string token_call adds as its resource, so both steps
  // name the resource identically.
  pairs.emplace_back("resource", endpoints.api_base);
  pairs.emplace_back("state", std::string(p.state));
  pairs.emplace_back("nonce", std::string(p.nonce));
  pairs.emplace_back("code_challenge_method", "S256");
  pairs.emplace_back("code_challenge", std::string(p.code_challenge));
  std::string query = url.has_query() ? std::string(url.encoded_query()) : std::string();
  if (!query.empty()) query.push_back('&');
  query += form_encode(pairs);
  // Our encoding only emits characters a query may hold as they stand.
  url.set_encoded_query(query);
  return std::string(url.buffer());
}

// Absent, wrongly typed and empty members all read as nullopt. The object check comes first
// because token_call passes a null document when the body was not JSON.
std::optional<std::string> str_field(const core::Json& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
  return it->get<std::string>();
}

std::string reduce_error_code(std::string_view code) {
  std::string out;
  for (char c : code) {
    // The cap counts kept characters, not input: dropped ones use up no room, so "bad code!" gives
    // "badcode".
    if (out.size() == 64) break;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
        c == '_')
      out.push_back(c);
  }
  return out;
}

// Sends one grant and sorts the outcome: any 2xx yields the fields found, a refused grant yields
// Rejected, and the rest yields Failed or Cancelled. A 2xx answer may still lack an access token,
// so the caller has to check each field it needs.
rt::Task<std::expected<TokenResponseFields, TokenCallError>> token_call(TokenClient client, OAuthEndpoints endpoints,
                                                                        FormPairs pairs,
                                                                        rt::CancellationToken cancel) {
  pairs.emplace_back("resource", endpoints.api_base);
  auto request = form_post(endpoints.token_url(), pairs);
  auto response = co_await client.send(std::move(request), cancel);
  if (!response) {
    // The cancellation flag is consulted only once the send has failed, so an answer that arrived
    // despite a cancellation is still processed.
    if (cancel.is_cancelled()) co_return std::unexpected(TokenCallError::Cancelled);
    co_return std::unexpected(TokenCallError::Failed);
  }
  auto body = co_await net::read_capped(*response, kBodyCap);
  // An answer read in full is the caller's even when it stopped caring
  // meanwhile: the service may already have acted on the grant.
  if (!body) co_return std::unexpected(cancel.is_cancelled() ? TokenCallError::Cancelled : TokenCallError::Failed);
  const std::string text = core::utf8::lossy(*body);
  // Stays null when the body does not parse. That is no error in itself: a 200 with HTML gives
  // empty fields, and a 401 with plain text is still judged by its status.
  core::Json doc = nullptr;
  if (auto parsed = core::parse_json(text)) doc = std::move(*parsed);

  const int status = response->status();
  if (status >= 200 && status <= 299) {
    TokenResponseFields f;
    f.access_token = str_field(doc, "access_token");
    f.refresh_token = str_field(doc, "refresh_token");
    f.id_token = str_field(doc, "id_token");
    f.scope = str_field(doc, "scope");
    f.token_type = str_field(doc, "token_type");
    // Only a JSON number counts: 3600.5 is kept with its fraction, while the string "3600" leaves
    // the field unset.
    if (doc.is_object())
      if (auto it = doc.find("expires_in"); it != doc.end() && it->is_number()) f.expires_in = it->get<double>();
    co_return f;
  }
  std::optional<std::string> code;
  if (doc.is_object())
    if (auto it = doc.find("error"); it != doc.end() && it->is_string()) code = it->get<std::string>();
  // Taken from the caller's pairs for the log entry; it stays empty if none is named grant_type.
  std::string grant;
  for (const auto& [k, v] : pairs)
    if (k == "grant_type") {
      grant = v;
      break;
    }
  // Logs the status, the grant type and the reduced code, but neither the body nor the other
  // pairs, which can hold tokens.
  logging::warn("chatgpt", "the ChatGPT token endpoint refused the request",
                {{"status", status}, {"grant", grant}, {"oauth_error", reduce_error_code(code.value_or(""))}});
  // The unreduced code is compared, and it outranks the status: a 500 carrying invalid_grant is
  // Rejected, while a 400 with invalid_request is Failed. An absent code equals no string.
  if (code == "invalid_grant" || status == 401 || status == 403) co_return std::unexpected(TokenCallError::Rejected);
  co_return std::unexpected(TokenCallError::Failed);
}

rt::Task<std::expected<jwks::Jwks, std::string>> fetch_jwks(TokenClient client, OAuthEndpoints endpoints,
                                                             rt::CancellationToken cancel) {
  net::Request request;
  request.url = endpoints.jwks_url();
  auto response = co_await client.send(std::move(request), cancel);
  if (!response) {
    if (cancel.is_cancelled()) co_return std::unexpected("aborted");
    co_return std::unexpected(fmt::format("JWKS fetch failed: {}", response.error().message()));
  }
  const int status = response->status();
  // The status is judged before the body is read, so a redirect or error answer ends here with its
  // status in the message.
  if (status < 200 || status > 299)
    co_return std::unexpected(fmt::format("JWKS fetch failed: HTTP {}", net::status_text(status)));
  auto body = co_await net::read_capped(*response, kBodyCap);
  // A body over the cap of 1,048,576 bytes is reported as a fetch failure, while other read errors
  // carry the parse wording.
  if (!body) {
    if (body.error().kind == net::ReadCapError::Kind::TooLarge)
      co_return std::unexpected(fmt::format("JWKS fetch failed: body larger than {} bytes", kBodyCap));
    co_return std::unexpected(fmt::format("JWKS parse failed: {}", body.error().cause.message()));
  }
  auto doc = core::parse_json(*body);
  if (!doc) co_return std::unexpected(fmt::format("JWKS parse failed: {}", doc.error().message()));
  co_return jwks::Jwks::from_value(*doc);
}

// Every failure, from transport to a mismatched origin, collapses into nullopt, so the caller
// learns only that there is no usable endpoint.
rt::Task<std::optional<std::string>> discover_revocation_endpoint(TokenClient client, OAuthEndpoints endpoints) {
  net::Request request;
  request.url = endpoints.openid_configuration_url();
  rt::CancellationToken never;
  auto response = co_await client.send(std::move(request), never);
  if (!response || response->status() < 200 || response->status() > 299) co_return std::nullopt;
  auto body = co_await net::read_capped(*response, kBodyCap);
  if (!body) co_return std::nullopt;
  auto doc = core::parse_json(*body);
  if (!doc || !doc->is_object()) co_return std::nullopt;
  auto issuer = doc->find("issuer");
  auto endpoint = doc->find("revocation_endpoint");
  // The document must name exactly the configured issuer; a differing trailing slash is enough to
  // refuse it.
  if (issuer == doc->end() || !issuer->is_string() || issuer->get<std::string>() != endpoints.issuer)
    co_return std::nullopt;
  if (endpoint == doc->end() || !endpoint->is_string()) co_return std::nullopt;
  const std::string text = endpoint->get<std::string>();
  // The absolute form is required, so a relative path such as "/revoke" is refused instead of
  // being resolved against the issuer.
  auto rev = boost::urls::parse_absolute_uri(text);
  auto iss = boost::urls::parse_uri(endpoints.issuer);
  if (!rev || !iss) co_return std::nullopt;
  // Scheme, host and effective port must agree; the path is free to differ.
  const bool same_origin = rev->scheme() == iss->scheme() && rev->has_authority() == iss->has_authority() &&
                           rev->host() == iss->host() && effective_port(*rev) == effective_port(*iss);
  if (!same_origin || rev->has_userinfo() || rev->has_query() || rev->has_fragment()) co_return std::nullopt;
  co_return text;
}

rt::Task<bool> revoke_refresh_token(TokenClient client, OAuthEndpoints endpoints, std::string client_id,
                                    std::string refresh_token) {
  auto endpoint = co_await discover_revocation_endpoint(client, endpoints);
  // Without an accepted endpoint the refresh token is not sent anywhere.
  if (!endpoint) co_return false;
  const FormPairs pairs{{"token", refresh_token}, {"token_type_hint", "refresh_token"}, {"client_id", client_id}};
  // At most two attempts: 503 then 200 gives true, 503 twice gives false, and a 400 gives false at
  // once. The request is rebuilt each time because send consumes it.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt == 1) co_await rt::sleep_for(std::chrono::milliseconds(250));
    auto request = form_post(*endpoint, pairs);
    rt::CancellationToken never;
    auto response = co_await client.send(std::move(request), never);
    if (!response) continue;
    const int status = response->status();
    // Only 200 counts as revoked; another 2xx such as 204 ends in false without a second attempt.
    if (status == 200) co_return true;
    if (status >= 500 && status <= 599) continue;
    co_return false;
  }
  co_return false;
}

}  // namespace oauth
}  // namespace veltrani::providers::chatgpt
