// The sign-in, refresh and revocation against a real OpenID provider (npm
// oidc-provider in tests/oidc) as the sign-in service, with curl as the
// learner's browser: PKCE, redirect and code checks, refresh-token rotation,
// id-token hints and revocation are judged by the provider, not by us.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/http/client.h"
#include "platform/rt/child.h"
#include "platform/rt/runtime.h"
#include "providers/chatgpt/manager.h"
#include "store/secrets/testing/memory_backend.h"

namespace veltrani::providers::chatgpt {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMinted = "app_minted_oidc_01";
constexpr std::string_view kApiBase = "http://127.0.0.1:1/backend-api";

std::optional<std::string> find_node() {
  for (const char* p : {"/usr/bin/node", "/usr/local/bin/node"})
    if (fs::exists(p)) return std::string(p);
  return std::nullopt;
}

class RealProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path dir = VELTRANI_OIDC_DIR;
    auto node = find_node();
    const bool ci = std::getenv("CI") && std::string_view(std::getenv("CI")) == "true";
    std::string missing;
    if (!node) missing = "node is not installed";
    else if (!fs::exists(dir / "node_modules" / "oidc-provider" / "package.json"))
      missing = "oidc-provider is not installed (scripts/install-deps runs npm ci in tests/oidc)";
    if (!missing.empty()) {
      if (ci) FAIL() << missing;
      GTEST_SKIP() << missing;
    }
    rt::Command command{.program = *node,
                        .args = {"provider.mjs", std::string(kBootstrapClientId), std::string(kMinted),
                                 std::string(kApiBase)},
                        .cwd = dir};
    child.emplace(rt::Child::spawn(runtime.executor(), command).value());
    rt::LineReader lines(child->take_stdout().value());
    auto first = runtime.block_on(lines.next_line());
    ASSERT_TRUE(first && *first) << "the provider did not start";
    issuer = core::parse_json(**first).value().at("issuer").get<std::string>();
    root = fs::temp_directory_path() / ("chatgpt-oidc-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
    secrets = store::SecretStore::select(std::shared_ptr<store::SecretBackend>(std::make_shared<store::MemoryBackend>()));
  }
  void TearDown() override {
    for (auto& b : browsers) b.join();
    if (!root.empty()) fs::remove_all(root);
  }

  std::shared_ptr<CredentialManager> make() {
    auto file = store::ChatGptCredentialsFile(core::DataDir(root)).with_secrets(secrets);
    ManagerOptions options;
    options.signin_limit = std::chrono::seconds(30);  // a fault here ends in Timeout, not a hang
    return CredentialManager::create(file, OAuthEndpoints{issuer, std::string(kApiBase)}, options).value();
  }

  // curl follows the provider's redirects with a cookie jar down to the
  // loopback receiver, as a browser would; a private window each time (a
  // session of another person would need the provider's script pages).
  HandOff browser() {
    return [this](const std::string& url) -> std::expected<void, std::string> {
      const fs::path jar = root / ("cookies-" + std::to_string(browsers.size()) + ".txt");
      browsers.emplace_back([url, jar] {
        const std::string cmd = "curl -s -L --max-redirs 10 -c '" + jar.string() + "' -b '" + jar.string() +
                                "' -o /dev/null '" + url + "'";
        (void)std::system(cmd.c_str());
      });
      return {};
    };
  }

  void choose(std::string_view body) {
    auto client = ::veltrani::http::Client::create().value();
    ::veltrani::http::Request req;
    req.method = "POST";
    req.url = issuer + "/__control";
    req.body = std::string(body);
    auto r = runtime.block_on(client.send(req, {}));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status(), 200);
  }

  MaybeError sign_in(CredentialManager& m) { return runtime.block_on(m.connect(browser())); }
  MaybeError refresh(std::shared_ptr<CredentialManager> m) {
    return runtime.block_on([](std::shared_ptr<CredentialManager> m) -> rt::Task<MaybeError> {
      auto held = co_await m->refresh_lock().lock();
      rt::CancellationToken cancel;
      auto r = m->refresh_tokens(cancel, false);
      co_return co_await std::move(r);
    }(m));
  }
  CredentialRecord record(CredentialManager& m) {
    return m.with_state([](manager::State& s) { return s.record; });
  }

  rt::Runtime runtime{2, 1};
  std::optional<rt::Child> child;
  std::string issuer;
  fs::path root;
  store::SecretStore secrets;
  std::vector<std::thread> browsers;
};

TEST_F(RealProviderTest, SignInRefreshRotationHintsAndRevocation) {
  auto m = make();
  ASSERT_EQ(sign_in(*m), std::nullopt);
  const auto first = record(*m);
  ASSERT_TRUE(first.account);
  EXPECT_EQ(first.account->client_id, kMinted);
  EXPECT_EQ(first.account->issuer, issuer);
  EXPECT_EQ(first.account->subject, "user-1");
  EXPECT_EQ(first.account->email, "user-1@example.org");
  EXPECT_TRUE(first.account->tokens->has_full_scopes());
  EXPECT_TRUE(m->status().signed_in());

  ASSERT_EQ(refresh(m), std::nullopt);
  const auto renewed = record(*m);
  EXPECT_NE(renewed.account->tokens->refresh_token, first.account->tokens->refresh_token);
  EXPECT_NE(renewed.account->tokens->access_token, first.account->tokens->access_token);

  // A second sign-in sends the stored client id and the id token as hint,
  // which the provider checks.
  ASSERT_EQ(sign_in(*m), std::nullopt);
  EXPECT_EQ(record(*m).account->id, first.account->id);

  ASSERT_EQ(runtime.block_on(m->disconnect()), std::nullopt);
  EXPECT_FALSE(m->status().revocation_warning) << "the provider confirmed the revocation";
  EXPECT_FALSE(record(*m).account);
}

TEST_F(RealProviderTest, ReusingARotatedRefreshTokenEndsTheSession) {
  auto m = make();
  ASSERT_EQ(sign_in(*m), std::nullopt);
  const auto old_refresh = *record(*m).account->tokens->refresh_token;
  ASSERT_EQ(refresh(m), std::nullopt);
  m->with_state([&](manager::State& s) { s.record.account->tokens->refresh_token = old_refresh; });
  auto [inflight, _] = m->invalidation_tokens(false);
  EXPECT_EQ(refresh(m), PublicErrorCode::Expired);
  EXPECT_TRUE(inflight.is_cancelled());
  EXPECT_FALSE(record(*m).account->tokens);
  // Disconnecting the account that must reconnect still works.
  EXPECT_EQ(runtime.block_on(m->disconnect()), std::nullopt);
  EXPECT_FALSE(record(*m).account);
}

TEST_F(RealProviderTest, RefusalFewerScopesAndAnotherSubject) {
  auto m = make();
  choose(R"({"grant":"deny"})");
  EXPECT_EQ(sign_in(*m), PublicErrorCode::Cancelled);
  EXPECT_FALSE(record(*m).account);

  choose(R"({"grant":"four"})");
  EXPECT_EQ(sign_in(*m), PublicErrorCode::Scope);
  ASSERT_TRUE(record(*m).account);
  EXPECT_TRUE(m->status().accounts.at(0).needs_reconnect);

  choose(R"({"grant":"all","subject":"user-2"})");
  const auto before = record(*m);
  EXPECT_EQ(sign_in(*m), PublicErrorCode::Identity);
  EXPECT_EQ(record(*m), before);
}

}  // namespace
}  // namespace veltrani::providers::chatgpt
