// The conversations of the account provider with the ChatGPT sign-in
// service: its addresses, the authorization address, the token calls, the
// key-set fetch and the revocation of a refresh token at disconnection.
//
// One token client serves them all: it follows no redirects (a 3xx reaches
// the caller as it is), gives each request 15 s and reads at most 1 MiB of
// any answer body, so a misbehaving service cannot make the core hold an
// unbounded body. The service's own error texts never leave this file;
// callers get kinds.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "platform/http/client.h"
#include "platform/rt/cancellation.h"
#include "platform/rt/task.h"
#include "providers/chatgpt/jwks.h"
#include "providers/chatgpt/record.h"

namespace veltrani::providers::chatgpt {

// The sign-in endpoints. Only the https defaults ship; tests point both at
// loopback.
struct OAuthEndpoints {
  std::string issuer;
  std::string api_base;

  static OAuthEndpoints defaults();

  std::string models_url() const;
  std::string responses_url() const;
  std::string openid_configuration_url() const;
  std::string jwks_url() const;
  std::string token_url() const;

  bool operator==(const OAuthEndpoints&) const = default;
};

struct AuthorizeParams {
  std::string_view host_id;
  std::string_view redirect_uri;
  std::string_view state;
  std::string_view nonce;
  std::string_view code_challenge;
  std::optional<std::string_view> client_id;
  std::optional<std::string_view> id_token_hint;
  std::optional<std::string_view> login_hint;
};

enum class TokenCallError { Rejected, Failed, Cancelled };

using FormPairs = std::vector<std::pair<std::string, std::string>>;

namespace oauth {

inline constexpr std::chrono::milliseconds kRequestTimeout{15'000};
inline constexpr std::size_t kBodyCap = 1 << 20;
inline constexpr std::string_view kScopeParam =
    "openid profile email offline_access resource.invoke chatgpt.tokens.use.direct";

// The shared client of the token, key-set, model-list and revocation calls.
class TokenClient {
 public:
  explicit TokenClient(::veltrani::http::Client client) : client_(std::move(client)) {}

  // Every request gets the 15-second limit.
  rt::Task<std::expected<::veltrani::http::Response, ::veltrani::http::ClientError>> send(
      ::veltrani::http::Request request, rt::CancellationToken cancel) const;

 private:
  ::veltrani::http::Client client_;
};

// "HTTP client setup failed: {error}".
std::expected<TokenClient, std::string> build_token_client();

// application/x-www-form-urlencoded: letters, digits and "*-._" kept,
// space as "+", every other byte as %XX.
std::string form_encode(const FormPairs& pairs);

std::expected<std::string, std::string> build_authorize_url(const OAuthEndpoints& endpoints,
                                                            const AuthorizeParams& params);

// A member that is a non-empty JSON string.
std::optional<std::string> str_field(const core::Json& value, std::string_view key);

// The reduced OAuth error code of the refusal log: letters, digits, ".",
// "-" and "_", at most 64 of them.
std::string reduce_error_code(std::string_view code);

rt::Task<std::expected<TokenResponseFields, TokenCallError>> token_call(TokenClient client, OAuthEndpoints endpoints,
                                                                        FormPairs pairs,
                                                                        rt::CancellationToken cancel);

// "aborted", "JWKS fetch failed: ...", "JWKS parse failed: ..." or the key
// set's own refusal.
rt::Task<std::expected<jwks::Jwks, std::string>> fetch_jwks(TokenClient client, OAuthEndpoints endpoints,
                                                             rt::CancellationToken cancel);

// The revocation endpoint of the discovery document, only when it lies on
// the issuer's origin and carries no credentials, query or fragment.
rt::Task<std::optional<std::string>> discover_revocation_endpoint(TokenClient client, OAuthEndpoints endpoints);

// True only when the service answered 200. A 5xx or transport failure is
// tried once more after 250 ms.
rt::Task<bool> revoke_refresh_token(TokenClient client, OAuthEndpoints endpoints, std::string client_id,
                                    std::string refresh_token);

}  // namespace oauth
}  // namespace veltrani::providers::chatgpt
