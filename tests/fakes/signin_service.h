// The ChatGPT sign-in service on loopback, on our own HTTP server: the
// authorization address (answered at once with the redirect, as if the
// learner had signed in and consented), the token endpoint with the
// authorization-code grant (PKCE S256, the code bound to its client and
// redirect, each code usable once) and the refresh grant (public-client
// rotation: the old refresh token dies), RS256 id tokens signed with a key
// of its own, the key set (with an EC key a client must skip), the OpenID
// configuration and token revocation.
//
// Like the real service it mints a client id for an installation that
// comes with the bootstrap id, and hands it back in the redirect. A test
// chooses what the next sign-in grants (all six scopes, four, a refusal,
// another subject) and can script the next answers of any path instead.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/scholar_services.h"

namespace veltrani::fakes {

class SignInService {
 public:
  enum class Grant { AllScopes, FourScopes, Deny };

  // `bootstrap_client_id` is what the installation starts with; `api_base`
  // the resource every request must name.
  SignInService(std::string bootstrap_client_id, std::string api_base);
  ~SignInService();
  SignInService(const SignInService&) = delete;
  SignInService& operator=(const SignInService&) = delete;

  // "http://127.0.0.1:{port}".
  std::string issuer() const;
  // The id the service mints for the installation.
  std::string minted_client_id() const;

  void set_grant(Grant grant);
  void set_subject(std::string subject, std::string email);
  void set_expires_in(int seconds);
  // Answer the next request of `path` (e.g. "/api/accounts/oauth/token")
  // with this instead.
  void enqueue(std::string path, ScriptedAnswer answer);
  // Runs `hook` on the service's thread as each request of `path` arrives,
  // before it is answered (a caller that gives up meanwhile, say).
  void on_request(std::string path, std::function<void()> hook);
  // Move the revocation endpoint in the discovery document.
  void set_revocation_endpoint(std::string url);

  // The decoded query or form pairs of each request of `path`, in order.
  std::vector<std::vector<std::pair<std::string, std::string>>> requests(std::string_view path) const;
  // Refresh tokens revoked through the revocation endpoint.
  std::vector<std::string> revoked() const;
  // Whether a refresh token is still accepted.
  bool refresh_token_live(std::string_view token) const;
  // Whether an access token was issued here and has not expired yet.
  bool access_token_live(std::string_view token) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace veltrani::fakes
