// The real OpenID provider of tests/oidc (npm oidc-provider) as the ChatGPT
// account's sign-in service, for any module's tests: PKCE, redirect and code
// checks, refresh-token rotation, id-token hints and revocation are judged
// by the provider, not by us. curl plays the learner's browser, and the
// provider's introspection tells a loopback model API whether a bearer is
// live, as the real service knows the tokens its sign-in issued.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/rt/child.h"
#include "platform/rt/runtime.h"
#include "providers/chatgpt/manager.h"
#include "providers/chatgpt/oauth.h"

namespace veltrani::providers::chatgpt::testing {

class OidcPeer {
 public:
  // The client id the provider hands an installation that arrives with the
  // bootstrap id.
  static constexpr std::string_view kMintedClientId = "app_minted_oidc_01";

  // Why the provider cannot run on this machine (node or the package is
  // missing), or nothing.
  static std::optional<std::string> missing();

  // Starts the provider for the model API at `api_base`, which it checks as
  // the sign-in's "resource"; the reason when it did not come up.
  static std::expected<std::unique_ptr<OidcPeer>, std::string> start(std::string api_base);

  OidcPeer(const OidcPeer&) = delete;
  OidcPeer& operator=(const OidcPeer&) = delete;
  ~OidcPeer();

  const std::string& issuer() const { return issuer_; }
  OAuthEndpoints endpoints() const { return {issuer_, api_base_}; }

  // The provider's introspection of a bearer: true while it is live.
  // Callable from any thread that is not one of this peer's own.
  bool token_active(std::string_view token);

  // The learner's browser, as a sign-in's hand-off: curl follows the
  // provider's redirects with a cookie jar of its own down to the loopback
  // receiver (a private window each time).
  HandOff browser();

  // What the learner answers next: {"grant": "all" | "four" | "deny",
  // "subject": "..."}; false when the provider refused it.
  bool choose(std::string_view body);

 private:
  explicit OidcPeer(std::string api_base) : api_base_(std::move(api_base)) {}

  rt::Runtime runtime_{2, 1};
  std::optional<rt::Child> child_;
  std::string api_base_;
  std::string issuer_;
  std::filesystem::path jars_;
  std::mutex browsers_mutex_;
  std::vector<std::thread> browsers_;
};

inline bool in_ci() {
  const char* ci = std::getenv("CI");
  return ci && std::string_view(ci) == "true";
}

}  // namespace veltrani::providers::chatgpt::testing

// Starts the provider into `var` (a std::unique_ptr<OidcPeer>) for a model
// API at `api_base`. Without node or the package the test is skipped on a
// developer's machine and fails under CI=true.
#define VELTRANI_REQUIRE_OIDC_PEER(var, api_base)                                                       \
  std::unique_ptr<::veltrani::providers::chatgpt::testing::OidcPeer> var;                               \
  if (auto oidc_missing_ = ::veltrani::providers::chatgpt::testing::OidcPeer::missing()) {              \
    if (::veltrani::providers::chatgpt::testing::in_ci()) GTEST_FAIL() << *oidc_missing_;                \
    GTEST_SKIP() << *oidc_missing_;                                                                     \
  } else if (auto oidc_started_ = ::veltrani::providers::chatgpt::testing::OidcPeer::start(api_base)) { \
    var = std::move(*oidc_started_);                                                                    \
  } else {                                                                                              \
    GTEST_FAIL() << oidc_started_.error();                                                              \
  }
