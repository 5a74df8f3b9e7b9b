// The sign-in, refresh and revocation against a real OpenID provider (npm
// oidc-provider in tests/oidc) as the sign-in service, with curl as the
// learner's browser: PKCE, redirect and code checks, refresh-token rotation,
// id-token hints and revocation are judged by the provider, not by us.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "fakes/responses_backend.h"
#include "platform/rt/runtime.h"
#include "providers/chatgpt/engine.h"
#include "providers/chatgpt/manager.h"
#include "providers/chatgpt/testing/oidc_peer.h"
#include "store/secrets/testing/memory_backend.h"

namespace veltrani::providers::chatgpt {
namespace {

namespace fs = std::filesystem;
using testing::OidcPeer;

constexpr std::string_view kMinted = OidcPeer::kMintedClientId;
// Given to the provider and to the manager alike, because the provider compares the two. The last
// test runs model turns and puts its fake backend's address in place of this one.
constexpr std::string_view kApiBase = "http://127.0.0.1:1/backend-api";

// Gives each test a newly started provider, an empty data directory and a fresh in-memory secret
// store, so no account is left over from the test before.
class RealProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VELTRANI_REQUIRE_OIDC_PEER(started, std::string(kApiBase));
    peer = std::move(started);
    issuer = peer->issuer();
    // The process id keeps test processes that run side by side apart. The directory is removed
    // first in case an earlier process with the same id left one behind.
    root = fs::temp_directory_path() / ("chatgpt-oidc-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
    secrets = store::SecretStore::select(std::shared_ptr<store::SecretBackend>(std::make_shared<store::MemoryBackend>()));
  }
  void TearDown() override {
    peer.reset();
    // root is still empty if SetUp ended before it was set, and then there is nothing to remove.
    if (!root.empty()) fs::remove_all(root);
  }

  // Reads issuer at the moment of the call, so a test that restarts the provider must update
  // issuer first. A manager that cannot be created makes value() throw, which fails the test.
  std::shared_ptr<CredentialManager> make(std::string api_base = std::string(kApiBase)) {
    auto file = store::ChatGptCredentialsFile(core::DataDir(root)).with_secrets(secrets);
    ManagerOptions options;
    options.signin_limit = std::chrono::seconds(30);  // a fault here ends in Timeout, not a hang
    return CredentialManager::create(file, OAuthEndpoints{issuer, std::move(api_base)}, options).value();
  }

  bool token_active(std::string_view token) { return peer->token_active(token); }
  // Sets how the provider answers the sign-in that follows. A failed ASSERT here marks the test as
  // failed but returns from this helper alone.
  void choose(std::string_view body) { ASSERT_TRUE(peer->choose(body)); }

  MaybeError sign_in(CredentialManager& m) { return runtime.block_on(m.connect(peer->browser())); }
  MaybeError refresh(std::shared_ptr<CredentialManager> m) {
    return runtime.block_on([](std::shared_ptr<CredentialManager> m) -> rt::Task<MaybeError> {
      // The lock is held in the coroutine frame until the refresh has finished. The manager comes
      // in as a parameter, so the frame owns its own pointer to it while it runs.
      auto held = co_await m->refresh_lock().lock();
      rt::CancellationToken cancel;
      auto r = m->refresh_tokens(cancel, false);
      co_return co_await std::move(r);
    }(m));
  }
  // Returns a copy, so a record taken before an operation can be compared with the one after it.
  CredentialRecord record(CredentialManager& m) {
    return m.with_state([](manager::State& s) { return s.record; });
  }

  // Declared first and therefore destroyed last, after the provider handle and the secret store.
  rt::Runtime runtime{2, 1};
  std::unique_ptr<OidcPeer> peer;
  std::string issuer;
  fs::path root;
  store::SecretStore secrets;
};

TEST_F(RealProviderTest, SignInRefreshRotationHintsAndRevocation) {
  auto m = make();
  // An empty MaybeError means success. ASSERT stops the test here, since the lines below
  // dereference the account.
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
  // Rotation means that the refresh token changes as well as the access token; a refresh that kept
  // the old one would fail here.
  EXPECT_NE(renewed.account->tokens->refresh_token, first.account->tokens->refresh_token);
  EXPECT_NE(renewed.account->tokens->access_token, first.account->tokens->access_token);

  // A second sign-in sends the stored client id and the id token as hint,
  // which the provider checks.
  ASSERT_EQ(sign_in(*m), std::nullopt);
  // The account keeps its local id, so signing in again renews the registration and does not
  // create another.
  EXPECT_EQ(record(*m).account->id, first.account->id);

  ASSERT_EQ(runtime.block_on(m->disconnect()), std::nullopt);
  EXPECT_FALSE(m->status().revocation_warning) << "the provider confirmed the revocation";
  EXPECT_FALSE(record(*m).account);
}

TEST_F(RealProviderTest, ReusingARotatedRefreshTokenEndsTheSession) {
  auto m = make();
  ASSERT_EQ(sign_in(*m), std::nullopt);
  // Copied before the refresh below makes it outdated.
  const auto old_refresh = *record(*m).account->tokens->refresh_token;
  ASSERT_EQ(refresh(m), std::nullopt);
  // Puts the used token back into the live state, so the next refresh presents a token that the
  // provider has already exchanged.
  m->with_state([&](manager::State& s) { s.record.account->tokens->refresh_token = old_refresh; });
  // Taken before the failing refresh, so that the test can see that refresh cancel work already in
  // flight.
  auto [inflight, _] = m->invalidation_tokens(false);
  EXPECT_EQ(refresh(m), PublicErrorCode::Expired);
  EXPECT_TRUE(inflight.is_cancelled());
  // Just the tokens go; the account stays registered until the disconnect below removes it.
  EXPECT_FALSE(record(*m).account->tokens);
  // Disconnecting the account that must reconnect still works.
  EXPECT_EQ(runtime.block_on(m->disconnect()), std::nullopt);
  EXPECT_FALSE(record(*m).account);
}

TEST_F(RealProviderTest, RefusalFewerScopesAndAnotherSubject) {
  auto m = make();
  // Three sign-ins build on each other in this order: a denial saves nothing, too few scopes save
  // an account that needs reconnecting, and another subject then meets that saved account.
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
  // The whole record is compared, so a refused subject may not alter even one field of the saved
  // account.
  EXPECT_EQ(record(*m), before);
}

TEST_F(RealProviderTest, TurnsRunOnTheProvidersTokensAndADueTokenIsRenewedMidway) {
  namespace eng = ::veltrani::engine;
  fakes::ResponsesBackend backend;
  // Looks up peer at each call, so the check goes to the restarted provider although it is
  // installed before the restart.
  backend.set_token_check([this](std::string_view token) { return token_active(token); });
  // The provider checks "resource" against the address it was started with.
  peer.reset();
  VELTRANI_REQUIRE_OIDC_PEER(restarted, backend.api_base());
  peer = std::move(restarted);
  issuer = peer->issuer();

  auto m = make(backend.api_base());
  ASSERT_EQ(sign_in(*m), std::nullopt);
  const CatalogEntry entry{"gpt-5", "GPT-5", std::nullopt, std::nullopt, std::nullopt};
  // The catalog is set by hand with the same entry that the engine is built for, so the turns do
  // not depend on a fetched model list.
  m->with_state([&](manager::State& s) { s.catalog = {entry}; });
  auto engine = ChatGptEngine::for_catalog_model(m, entry, false, runtime.executor()).value();
  auto turn = [&] {
    return runtime.block_on([](std::shared_ptr<ChatGptEngine> e) -> rt::Task<eng::EngineEvent> {
      eng::TurnRequest r;
      r.messages = eng::MessageList({eng::Message::user_text("Why is the sky blue?")});
      auto stream = e->start_turn(std::move(r));
      // Keeps the latest event while the stream is drained, so the caller gets the final one.
      // Started is returned if the stream yields nothing.
      eng::EngineEvent last = eng::event::Started{};
      for (;;) {
        auto next = co_await stream.next();
        if (!next) break;
        last = std::move(*next);
      }
      co_return last;
    }(engine));
  };

  backend.enqueue_stream(fakes::ResponsesStream().text("Rayleigh ").text("scattering.").completed(), 9);
  auto done = turn();
  ASSERT_TRUE(std::holds_alternative<eng::event::Done>(done)) << std::get<eng::event::Failed>(done).error;
  const std::string first_token = *record(*m).account->tokens->access_token;

  // The token is due: the turn renews it at the provider before it posts.
  m->with_state([](manager::State& s) { s.record.account->tokens->expires_at_ms = 1; });
  backend.enqueue_stream(fakes::ResponsesStream().text("Again.").completed(), 4);
  done = turn();
  ASSERT_TRUE(std::holds_alternative<eng::event::Done>(done)) << std::get<eng::event::Failed>(done).error;
  const std::string renewed = *record(*m).account->tokens->access_token;
  EXPECT_NE(renewed, first_token);
  // The newest request must carry the renewed token, which shows that the renewal came before the
  // post.
  EXPECT_EQ(backend.requests("/responses").back().header("authorization"), "Bearer " + renewed);

  // Disconnecting revokes the grant at the provider: the old bearer is now
  // refused by the model API itself.
  ASSERT_EQ(runtime.block_on(m->disconnect()), std::nullopt);
  EXPECT_FALSE(token_active(renewed));
}

}  // namespace
}  // namespace veltrani::providers::chatgpt
