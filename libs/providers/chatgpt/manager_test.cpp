/*
 * Runs a CredentialManager against a scripted sign-in service, an in-memory keyring and a
 * directory of its own on disk. A test typically builds a manager, signs in through the fake
 * browser, then scripts a service answer, a keyring failure or an edit of the locked state before
 * the operation under test. Results are compared across what the service received, the record
 * re-read from storage, the record in memory and the public status. Managers built in one test
 * share its file and keyring, so a second one behaves like a restart. The last tests add threads
 * to check the refresh lock, disconnection and status snapshots.
 */
#include "providers/chatgpt/manager.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "fakes/rsa_signer.h"
#include "fakes/signin_service.h"
#include "platform/rt/runtime.h"
#include "providers/chatgpt/pkce.h"
#include "providers/chatgpt/testing/browser.h"
#include "store/secrets/testing/memory_backend.h"

namespace veltrani::providers::chatgpt {
namespace {

namespace fs = std::filesystem;
using fakes::SignInService;

constexpr std::string_view kTokenPath = "/api/accounts/oauth/token";
// The three trailing slashes matter: the first sign-in test expects the `resource` parameter to
// equal this text exactly, so any trimming on the way to the token request would show.
constexpr std::string_view kApiBase = "http://127.0.0.1:1/backend///";

// Returns the first match when a key is repeated. An absent key gives nullopt, which keeps it
// distinct from a key sent with an empty value.
std::optional<std::string> value_of(const std::vector<std::pair<std::string, std::string>>& pairs,
                                    std::string_view key) {
  for (const auto& [k, v] : pairs)
    if (k == key) return v;
  return std::nullopt;
}

class SignInTest : public ::testing::Test {
 protected:
  SignInTest() {
    // Process id and test name keep parallel test processes apart. Clearing the path first removes
    // what a crashed run with the same id may have left, so a test starts without a stored record.
    root = fs::temp_directory_path() / ("chatgpt-signin-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root);
    secrets = store::SecretStore::select(std::shared_ptr<store::SecretBackend>(backend));
  }
  ~SignInTest() override { fs::remove_all(root); }

  // Builds a new handle on each call, always over the same directory and secret store. That is
  // what lets a second manager, or `stored()`, see what an earlier manager wrote.
  store::ChatGptCredentialsFile file() const {
    return store::ChatGptCredentialsFile(core::DataDir(root)).with_secrets(secrets);
  }
  std::shared_ptr<CredentialManager> make(ManagerOptions options = {}) {
    return CredentialManager::create(file(), OAuthEndpoints{service.issuer(), std::string(kApiBase)}, options).value();
  }
  MaybeError sign_in(CredentialManager& m) { return runtime.block_on(m.connect(browser.hand_off())); }
  // Takes `refresh_lock` first because `refresh_tokens` requires its caller to hold it; `held`
  // lives in the coroutine frame until the refresh has finished. The manager and the token are
  // passed as parameters, which are copied into that frame, whereas lambda captures would stay in
  // the closure object.
  MaybeError refresh(CredentialManager& m, rt::CancellationToken cancel = {}) {
    auto self = m.shared_from_this();
    return runtime.block_on([](std::shared_ptr<CredentialManager> m, rt::CancellationToken c) -> rt::Task<MaybeError> {
      auto held = co_await m->refresh_lock().lock();
      auto r = m->refresh_tokens(c, false);
      co_return co_await std::move(r);
    }(self, cancel));
  }
  // Reads through the file handle and the record parser, so the tokens kept in the keyring are
  // part of the result. Comparing it with `in_memory()` shows whether a change was really written.
  CredentialRecord stored() const {
    auto v = file().read().value();
    return CredentialRecord::from_value(v.value()).value();
  }
  // Copies the record while the state lock is held, so the caller can inspect it later without
  // racing the manager.
  CredentialRecord in_memory(CredentialManager& m) {
    return m.with_state([](manager::State& s) { return s.record; });
  }
  // Filters by grant because the code exchange of a sign-in posts to the same path; a plain
  // request count would include it. A request without a `grant_type` never matches.
  std::size_t token_requests(std::string_view grant) const {
    std::size_t n = 0;
    for (const auto& r : service.requests(kTokenPath)) n += value_of(r, "grant_type") == grant;
    return n;
  }

  // Declaration order counts here: `backend` is initialized before the constructor body hands it
  // to `secrets`, and `runtime` before `browser`, which is constructed from it. Keeping `backend`
  // as its own member lets tests read keyring items and inject failures beneath the store.
  fs::path root;
  std::shared_ptr<store::MemoryBackend> backend = std::make_shared<store::MemoryBackend>();
  store::SecretStore secrets;
  SignInService service{std::string(kBootstrapClientId), std::string(kApiBase)};
  rt::Runtime runtime{2, 1};
  testing::Browser browser{runtime};
};

TEST_F(SignInTest, FirstSignInStoresTheMintedClientAndKeepsTokensInTheKeyring) {
  auto m = make();
  EXPECT_FALSE(m->status().signed_in());
  ASSERT_EQ(sign_in(*m), std::nullopt);
  EXPECT_EQ(browser.last_visit().landing_status_and_body,
            "200 Sign-in received. You can close this tab and return to the app.");

  // The authorization request still names the bootstrap client, while the token exchange below
  // must already use the client id minted during this sign-in. Positions 0 and 1 are checked as
  // well, so the order of the first two parameters is fixed too.
  auto query = service.requests("/api/accounts/authorize").at(0);
  EXPECT_EQ(query.at(0), (std::pair<std::string, std::string>{"client_id", std::string(kBootstrapClientId)}));
  EXPECT_EQ(query.at(1), (std::pair<std::string, std::string>{"agent_name_hint", "Veltrani"}));
  EXPECT_EQ(value_of(query, "ext_agent_host_id"), in_memory(*m).host_id);
  auto exchange = service.requests(kTokenPath).at(0);
  EXPECT_EQ(value_of(exchange, "client_id"), service.minted_client_id());
  EXPECT_EQ(value_of(exchange, "resource"), std::string(kApiBase));

  const CredentialRecord rec = stored();
  EXPECT_EQ(rec, in_memory(*m));
  ASSERT_TRUE(rec.account);
  EXPECT_TRUE(rec.account->id.starts_with("acct_"));
  EXPECT_EQ(rec.account->client_id, service.minted_client_id());
  EXPECT_EQ(rec.account->issuer, service.issuer());
  EXPECT_EQ(rec.account->subject, "user-1");
  EXPECT_EQ(rec.account->email, "learner@example.org");
  EXPECT_TRUE(rec.account->tokens->has_full_scopes());
  EXPECT_TRUE(service.refresh_token_live(*rec.account->tokens->refresh_token));

  // The refresh token must be split from the file: the file is readable by its owner alone and
  // lacks the token, and the keyring item contains it.
  struct stat st {};
  ASSERT_EQ(::stat(file().path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  std::ifstream raw(file().path());
  const std::string text((std::istreambuf_iterator<char>(raw)), {});
  EXPECT_EQ(text.find(*rec.account->tokens->refresh_token), std::string::npos);
  const auto item = backend->peek(store::ChatGptCredentialsFile::kTokensAccount);
  ASSERT_TRUE(item);
  EXPECT_NE(item->find(*rec.account->tokens->refresh_token), std::string::npos);

  const auto status = m->status();
  EXPECT_TRUE(status.signed_in());
  ASSERT_EQ(status.accounts.size(), 1u);
  EXPECT_EQ(status.accounts[0].label, "learner@example.org");
  EXPECT_TRUE(status.accounts[0].usable);
  EXPECT_FALSE(status.last_error);
  EXPECT_FALSE(status.pending);
}

TEST_F(SignInTest, SignInAgainSendsTheHintsAndRefusesAnotherSubject) {
  auto m = make();
  ASSERT_EQ(sign_in(*m), std::nullopt);
  const CredentialRecord first = stored();
  ASSERT_EQ(sign_in(*m), std::nullopt);
  // Index 1 is the second sign-in's request. With an account already registered it uses the minted
  // client id, drops the agent name hint and sends the id token and email as hints.
  auto query = service.requests("/api/accounts/authorize").at(1);
  EXPECT_EQ(value_of(query, "client_id"), service.minted_client_id());
  EXPECT_FALSE(value_of(query, "agent_name_hint"));
  EXPECT_EQ(value_of(query, "id_token_hint"), first.account->tokens->id_token);
  EXPECT_EQ(value_of(query, "login_hint"), "learner@example.org");
  EXPECT_EQ(stored().account->id, first.account->id);

  // Taken after the second sign-in because that one stored a new record; a refused sign-in must
  // leave exactly this one behind, not the first.
  const CredentialRecord second = stored();
  service.set_subject("user-2", "other@example.org");
  EXPECT_EQ(sign_in(*m), PublicErrorCode::Identity);
  EXPECT_EQ(stored(), second);
  EXPECT_EQ(m->status().last_error, PublicErrorCode::Identity);
}

TEST_F(SignInTest, OutcomesOfTheServiceAnswers) {
  struct Case {
    std::string name;
    std::function<void(SignInService&)> arrange;
    MaybeError want;
    // Only the answer with too few scopes stores an account despite its error: the account is then
    // listed as needing reconnection and does not count as signed in. The other failures leave no
    // account at all.
    bool account_stored;
  };
  const Case cases[] = {
      {"learner refuses", [](auto& s) { s.set_grant(SignInService::Grant::Deny); }, PublicErrorCode::Cancelled, false},
      {"four scopes", [](auto& s) { s.set_grant(SignInService::Grant::FourScopes); }, PublicErrorCode::Scope, true},
      {"code refused",
       [](auto& s) { s.enqueue(std::string(kTokenPath), {400, {}, R"({"error":"invalid_grant"})"}); },
       PublicErrorCode::SignInRejected, false},
      {"forbidden", [](auto& s) { s.enqueue(std::string(kTokenPath), {403, {}, "{}"}); },
       PublicErrorCode::SignInRejected, false},
      {"token endpoint down", [](auto& s) { s.enqueue(std::string(kTokenPath), {500, {}, "{}"}); },
       PublicErrorCode::Network, false},
      {"no id token",
       [](auto& s) {
         s.enqueue(std::string(kTokenPath),
                   {200, {}, R"({"access_token":"a","token_type":"Bearer","expires_in":60,"refresh_token":"r"})"});
       },
       PublicErrorCode::Identity, false},
      {"key set down", [](auto& s) { s.enqueue("/.well-known/jwks.json", {503, {}, "{}"}); },
       PublicErrorCode::Network, false},
      {"key set too large",
       [](auto& s) { s.enqueue("/.well-known/jwks.json", {200, {}, std::string(2 << 20, ' ')}); },
       PublicErrorCode::Network, false},
  };
  for (const auto& c : cases) {
    // A service per case keeps a changed grant or an unused scripted answer from reaching the next
    // row. The manager is built by hand below because `make()` would point it at the fixture's
    // service.
    SignInService fresh{std::string(kBootstrapClientId), std::string(kApiBase)};
    c.arrange(fresh);
    // Drops the record of the previous row so that each manager starts without an account.
    // Removing a file that does not exist is not an error, so the first row needs no special case.
    fs::remove(file().path());
    auto m = CredentialManager::create(file(), OAuthEndpoints{fresh.issuer(), std::string(kApiBase)}).value();
    EXPECT_EQ(sign_in(*m), c.want) << c.name;
    EXPECT_EQ(in_memory(*m).account.has_value(), c.account_stored) << c.name;
    EXPECT_EQ(m->status().last_error, c.want) << c.name;
    if (c.account_stored) {
      EXPECT_FALSE(m->status().signed_in()) << c.name;
      EXPECT_TRUE(m->status().accounts.at(0).needs_reconnect) << c.name;
    }
  }
}

TEST_F(SignInTest, RotatedRefreshTokenIsPersistedAndTheOldOneEndsTheSession) {
  auto m = make();
  ASSERT_EQ(sign_in(*m), std::nullopt);
  const std::string old_refresh = *stored().account->tokens->refresh_token;
  const std::string old_id_token = stored().account->tokens->id_token;

  ASSERT_EQ(refresh(*m), std::nullopt);
  const TokenSet renewed = *stored().account->tokens;
  EXPECT_NE(renewed.refresh_token, old_refresh);
  EXPECT_NE(renewed.id_token, old_id_token);
  EXPECT_EQ(renewed, *in_memory(*m).account->tokens);
  EXPECT_FALSE(service.refresh_token_live(old_refresh));
  // The latest token request is the refresh. The form is checked by position: grant type first,
  // then the minted client id, then the token that was stored before the refresh.
  auto form = service.requests(kTokenPath).back();
  EXPECT_EQ(form.at(0).first, "grant_type");
  EXPECT_EQ(form.at(1), (std::pair<std::string, std::string>{"client_id", service.minted_client_id()}));
  EXPECT_EQ(form.at(2), (std::pair<std::string, std::string>{"refresh_token", old_refresh}));

  // Put the dead token back, as a refresh that was never persisted would.
  m->with_state([&](manager::State& s) { s.record.account->tokens->refresh_token = old_refresh; });
  // Captured before the refused refresh, as a running request would hold them. The refusal must
  // cancel both tokens and make the scope stale; the account itself stays stored, without its
  // tokens.
  auto scope = m->capture_scope("gpt-x").value();
  auto [inflight, background] = m->invalidation_tokens(true);
  EXPECT_EQ(refresh(*m), PublicErrorCode::Expired);
  EXPECT_TRUE(inflight.is_cancelled());
  EXPECT_TRUE(background->is_cancelled());
  EXPECT_FALSE(m->scope_current(scope));
  EXPECT_FALSE(stored().account->tokens);
  EXPECT_EQ(m->status().last_error, PublicErrorCode::Expired);
  EXPECT_EQ(runtime.block_on(m->recheck_session()), RecheckOutcome::ReconnectRequired);
}

TEST_F(SignInTest, RefreshAnswersTable) {
  struct Case {
    std::string name;
    fakes::ScriptedAnswer answer;
    MaybeError want;
    bool tokens_kept;
  };
  fakes::RsaSigner stranger;
  // Throttling and server errors are passing failures and leave the stored tokens untouched, while
  // 401 ends the session and drops them. A good answer without an id token is a success: the new
  // access token is stored, and the old id token and refresh token stay.
  const Case cases[] = {
      {"throttled", {429, {}, "{}"}, PublicErrorCode::Network, true},
      {"server error", {500, {}, "{}"}, PublicErrorCode::Network, true},
      {"unauthorized", {401, {}, "{}"}, PublicErrorCode::Expired, false},
      {"no id token",
       {200, {}, R"({"access_token":"new","token_type":"bearer","expires_in":600,"scope":"openid profile email offline_access resource.invoke chatgpt.tokens.use.direct"})"},
       std::nullopt, true},
  };
  for (const auto& c : cases) {
    fs::remove(file().path());
    auto m = make();
    ASSERT_EQ(sign_in(*m), std::nullopt);
    const TokenSet before = *stored().account->tokens;
    // Counted after the sign-in, which reads the key set itself, so an unchanged number shows that
    // the refresh did not fetch it when there was no id token to verify.
    const auto jwks_before = service.requests("/.well-known/jwks.json").size();
    // Must come after the sign-in; queued earlier, the answer would be used up by the code
    // exchange instead of the refresh.
    service.enqueue(std::string(kTokenPath), c.answer);
    EXPECT_EQ(refresh(*m), c.want) << c.name;
    EXPECT_EQ(stored().account->tokens.has_value(), c.tokens_kept) << c.name;
    // The branch is chosen by the row's name. Renaming the row would send it to the check below,
    // which expects unchanged tokens and would fail.
    if (c.name == "no id token") {
      EXPECT_EQ(service.requests("/.well-known/jwks.json").size(), jwks_before);
      EXPECT_EQ(stored().account->tokens->id_token, before.id_token);
      EXPECT_EQ(stored().account->tokens->access_token, "new");
      EXPECT_EQ(stored().account->tokens->refresh_token, before.refresh_token);
    } else if (c.tokens_kept) {
      EXPECT_EQ(*stored().account->tokens, before) << c.name;
      EXPECT_EQ(runtime.block_on(m->recheck_session()), RecheckOutcome::Fine) << c.name;
    }
  }
}

TEST_F(SignInTest, ARotatedRefreshTokenOutlivesAFailureAfterTheTokenAnswer) {
  // The service has retired the old refresh token by the time each of these
  // goes wrong; the account lives on only through the rotated one.
  struct Case {
    std::string name;
    bool background;
    std::function<void(SignInService&, CredentialManager&, rt::CancellationToken)> arrange;
    PublicErrorCode want;
  };
  const Case cases[] = {
      {"key set unavailable", false,
       [](SignInService& s, CredentialManager&, rt::CancellationToken) {
         s.enqueue("/.well-known/jwks.json", {503, {}, "{}"});
       },
       PublicErrorCode::Network},
      {"caller stops during the token request", false,
       [](SignInService& s, CredentialManager&, rt::CancellationToken caller) {
         // The hook runs while the token request is under way. The captured copy shares its state
         // with the token given to `refresh_tokens`, so cancelling it here stops the refresh after
         // the old refresh token has been spent.
         s.on_request(std::string(kTokenPath), [caller] { caller.cancel(); });
       },
       PublicErrorCode::Disconnected},
      {"background use ends during the token request", true,
       [](SignInService& s, CredentialManager& m, rt::CancellationToken) {
         // Ends only background use, so this row has to refresh with `background` set; the
         // caller's own token stays uncancelled.
         s.on_request(std::string(kTokenPath), [&m] { m.fan_out_invalidate_background(); });
       },
       PublicErrorCode::Disconnected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(file().path());
    auto m = make();
    ASSERT_EQ(sign_in(*m), std::nullopt);
    const TokenSet before = *stored().account->tokens;
    rt::CancellationToken caller;
    c.arrange(service, *m, caller);
    auto refreshing = [](std::shared_ptr<CredentialManager> m, rt::CancellationToken cancel,
                         bool background) -> rt::Task<MaybeError> {
      auto held = co_await m->refresh_lock().lock();
      auto r = m->refresh_tokens(cancel, background);
      co_return co_await std::move(r);
    };
    EXPECT_EQ(runtime.block_on(refreshing(m, caller, c.background)), c.want);
    // The service outlives this iteration, but the hook may refer to its manager. Left in place,
    // it would also fire during the next row's sign-in.
    service.on_request(std::string(kTokenPath), nullptr);

    // Only the refresh token may differ from the earlier set. The access token and id token stay
    // as they were because the refresh as a whole failed.
    const TokenSet kept = *stored().account->tokens;
    EXPECT_FALSE(service.refresh_token_live(*before.refresh_token));
    ASSERT_TRUE(kept.refresh_token);
    EXPECT_TRUE(service.refresh_token_live(*kept.refresh_token));
    EXPECT_EQ(kept.access_token, before.access_token);
    EXPECT_EQ(kept.id_token, before.id_token);
    EXPECT_EQ(kept, *in_memory(*m).account->tokens);

    // A restart reads the rotated token, and it renews the account.
    auto restarted = make();
    const MaybeError renewed = refresh(*restarted);
    EXPECT_EQ(renewed, std::nullopt);
    // After a failed renewal the remaining checks would only repeat the same failure, so the loop
    // moves on to the next row.
    if (renewed) continue;
    EXPECT_NE(stored().account->tokens->access_token, before.access_token);
    EXPECT_TRUE(restarted->status().signed_in());
  }
}

TEST_F(SignInTest, RefreshedIdentityOfAnotherSubjectMarksTheAccountForReconnection) {
  auto m = make();
  ASSERT_EQ(sign_in(*m), std::nullopt);
  const TokenSet before = *stored().account->tokens;
  service.set_subject("user-2", "x@example.org");
  // `m` keeps its record in memory, while `m2` finds no file and so has no earlier subject to be
  // held to.
  fs::remove(file().path());
  auto m2 = make();
  ASSERT_EQ(sign_in(*m2), std::nullopt);  // user-2 signs in on a fresh installation
  const std::string foreign_refresh = *stored().account->tokens->refresh_token;
  // Give the first installation the second one's refresh token: the answer
  // then carries user-2's identity.
  m->with_state([&](manager::State& s) { s.record.account->tokens->refresh_token = foreign_refresh; });
  EXPECT_EQ(refresh(*m), PublicErrorCode::Identity);
  // Both managers write to the same place, and `m` wrote last, so this is the first installation's
  // record. It keeps its old id token and the rotated refresh token but loses its access token and
  // scopes, which leaves nothing usable for requests under the wrong identity.
  const auto rec = stored();
  EXPECT_TRUE(rec.account->reconnect_required);
  EXPECT_FALSE(rec.account->tokens->access_token);
  EXPECT_TRUE(rec.account->tokens->scopes.empty());
  EXPECT_EQ(rec.account->tokens->id_token, before.id_token);
  EXPECT_TRUE(rec.account->tokens->refresh_token);
  EXPECT_NE(rec.account->tokens->refresh_token, foreign_refresh);  // the answer's rotated one
  EXPECT_FALSE(m->status().signed_in());
}

TEST_F(SignInTest, DisconnectRevokesAlsoForAnAccountThatMustReconnect) {
  auto m = make();
  ASSERT_EQ(sign_in(*m), std::nullopt);
  const auto before = stored();
  // Set in memory only. An account in this state cannot serve requests, yet its refresh token is
  // still live at the service and has to be revoked.
  m->with_state([](manager::State& s) { s.record.account->reconnect_required = true; });
  auto [inflight, _] = m->invalidation_tokens(false);
  EXPECT_EQ(runtime.block_on(m->disconnect()), std::nullopt);
  EXPECT_EQ(service.revoked(), std::vector<std::string>{*before.account->tokens->refresh_token});
  EXPECT_TRUE(inflight.is_cancelled());
  const auto after = stored();
  EXPECT_FALSE(after.account);
  // Disconnecting also replaces the host id, so a later sign-in does not present the one used
  // before.
  EXPECT_NE(after.host_id, before.host_id);
  EXPECT_FALSE(m->status().revocation_warning);
  // Nothing connected: nothing changes.
  const auto revision = m->status().revision;
  EXPECT_EQ(runtime.block_on(m->disconnect()), std::nullopt);
  EXPECT_EQ(m->status().revision, revision);
}

TEST_F(SignInTest, UnconfirmedRevocationWarnsUntilTheNextSignIn) {
  auto m = make();
  ASSERT_EQ(sign_in(*m), std::nullopt);
  service.set_revocation_endpoint("http://127.0.0.1:1/oauth/revoke");  // off the issuer's origin
  // Local disconnection succeeds even though the revocation could not be confirmed; the doubt is
  // reported through the warning, not as an error.
  EXPECT_EQ(runtime.block_on(m->disconnect()), std::nullopt);
  EXPECT_EQ(m->status().revocation_warning, std::string(kRevocationWarning));
  EXPECT_TRUE(service.revoked().empty());
  ASSERT_EQ(sign_in(*m), std::nullopt);
  EXPECT_FALSE(m->status().revocation_warning);
}

TEST_F(SignInTest, RevocationRetriesOnceAfterAServerError) {
  auto m = make();
  ASSERT_EQ(sign_in(*m), std::nullopt);
  struct Case {
    std::vector<int> statuses;
    bool confirmed;
    std::size_t posts;
  };
  // Only a server error earns a second post: 503 then 200 is confirmed after two, and 500 then 502
  // gives up after two. A 400 is final after one, and so is 204, which does not count as
  // confirmation although it is a success status.
  const Case cases[] = {{{503, 200}, true, 2}, {{400}, false, 1}, {{204}, false, 1}, {{500, 502}, false, 2}};
  for (const auto& c : cases) {
    // The service keeps its whole request log, so each row compares the difference. Each row also
    // uses exactly as many answers as it queues, leaving none for the next.
    const auto posts_before = service.requests("/oauth/revoke").size();
    for (int s : c.statuses) service.enqueue("/oauth/revoke", {s, {}, ""});
    auto revoking = oauth::revoke_refresh_token(m->token_client(), m->endpoints(), "c", "r");
    EXPECT_EQ(runtime.block_on(std::move(revoking)), c.confirmed);
    EXPECT_EQ(service.requests("/oauth/revoke").size() - posts_before, c.posts);
  }
}

TEST_F(SignInTest, CancelAfterTheWriteRestoresThePreviousRecord) {
  auto m = make();
  ASSERT_EQ(sign_in(*m), std::nullopt);
  const auto before = stored();
  // The keyring write of the commit is the moment the learner cancels.
  backend->fail_when([&](store::MemoryBackend::Op op, std::string_view) -> std::optional<store::SecretError> {
    // Returning nullopt lets the write go through, so the cancellation arrives when the new record
    // is already being stored and has to be undone. The undo passes through this hook as well, and
    // cancelling again must not disturb it.
    if (op == store::MemoryBackend::Op::Set) m->cancel_signin();
    return std::nullopt;
  });
  EXPECT_EQ(sign_in(*m), PublicErrorCode::Cancelled);
  backend->fail_when(nullptr);
  EXPECT_EQ(stored(), before);
  EXPECT_EQ(in_memory(*m), before);
  EXPECT_TRUE(m->status().available);
}

TEST_F(SignInTest, FailedUndoLeavesTheManagerStorageDenied) {
  auto m = make();
  ASSERT_EQ(sign_in(*m), std::nullopt);
  int sets = 0;
  backend->fail_when([&](store::MemoryBackend::Op op, std::string_view) -> std::optional<store::SecretError> {
    if (op != store::MemoryBackend::Op::Set) return std::nullopt;
    // The first write is the commit's and succeeds while the sign-in is cancelled; the second is
    // the undo and fails. The attempt still reports Cancelled, but storage can no longer be relied
    // on, so the manager becomes unavailable.
    if (++sets == 1) {
      m->cancel_signin();
      return std::nullopt;
    }
    return store::SecretError::unavailable("keyring gone");
  });
  EXPECT_EQ(sign_in(*m), PublicErrorCode::Cancelled);
  backend->fail_when(nullptr);
  EXPECT_FALSE(m->status().available);
  EXPECT_EQ(m->dead_session_verdict().has_value(), true);
}

TEST_F(SignInTest, TimeLimitClosesTheReceiverAndPendingRefusesASecondSignIn) {
  ManagerOptions options;
  // Short enough to end the test quickly, yet the second `connect` below has to start within these
  // 400 ms to find the first one still pending.
  options.signin_limit = std::chrono::milliseconds(400);
  auto m = make(options);
  std::string url;
  // The learner never comes back from the browser.
  HandOff silent = [&](const std::string& u) -> std::expected<void, std::string> {
    url = u;
    return {};
  };
  std::promise<MaybeError> first;
  std::thread t([&] { first.set_value(runtime.block_on(m->connect(silent))); });
  while (!m->status().pending) std::this_thread::yield();
  // The second attempt is refused at once; it neither waits for the first nor ends it, as the
  // first still runs into its own time limit.
  EXPECT_EQ(runtime.block_on(m->connect(silent)), PublicErrorCode::Pending);
  t.join();
  EXPECT_EQ(first.get_future().get(), PublicErrorCode::Timeout);
  EXPECT_FALSE(m->status().pending);
  // The receiver's port is closed once the attempt has ended.
  auto client = ::veltrani::http::Client::create().value();
  const auto at = url.find("redirect_uri=http%3A%2F%2F127.0.0.1%3A");
  ASSERT_NE(at, std::string::npos);
  // 38 is the length of the text searched for above, so the port starts at `at + 38` and ends
  // before the next `%2F`. For `...127.0.0.1%3A5123%2Fauth` this gives `5123`. Changing the search
  // text means changing the number in all three places.
  const auto port = url.substr(at + 38, url.find("%2F", at + 38) - at - 38);
  ::veltrani::http::Request probe;
  probe.url = "http://127.0.0.1:" + port + "/auth/callback";
  auto sent = runtime.block_on(client.send(probe, {}));
  EXPECT_FALSE(sent);
}

TEST_F(SignInTest, StartUpStates) {
  auto m = make();
  auto s = m->status();
  EXPECT_TRUE(s.available);
  EXPECT_FALSE(s.account_id);
  EXPECT_TRUE(s.background_consent);
  EXPECT_FALSE(s.last_error);
  EXPECT_FALSE(s.signed_in());
  EXPECT_FALSE(fs::exists(file().path()));  // nothing written at start

  // The unknown member makes the record invalid. The temporary stream closes at the end of the
  // statement, so the text is on disk before the next manager reads it.
  std::ofstream(file().path()) << R"({"schemaVersion":1,"hostId":"h","surprise":true})";
  m = make();
  s = m->status();
  EXPECT_FALSE(s.available);
  EXPECT_EQ(s.last_error, PublicErrorCode::Storage);
  EXPECT_FALSE(s.account_id);
  // Even an empty scope with no catalog demanded is refused as Disconnected, because a
  // storage-denied manager admits nothing.
  EXPECT_EQ(m->check_authorization(AdmissionScope{}, false, false), PublicErrorCode::Disconnected);
  EXPECT_TRUE(m->dead_session_verdict());
}

TEST_F(SignInTest, ExpiryAndAuthorizationChecks) {
  // Fixed near the real time, so that the service's id tokens are current.
  const std::uint64_t now = pkce::now_ms();
  // The manager keeps a pointer to this clock, so it is declared before the manager and destroyed
  // after it.
  core::FixedClock clock = core::FixedClock::at_millis(static_cast<std::int64_t>(now));
  ManagerOptions options;
  options.clock = &clock;
  auto m = make(options);
  ASSERT_EQ(sign_in(*m), std::nullopt);
  auto set_expiry = [&](std::uint64_t ms) { m->with_state([&](manager::State& s) { s.record.account->tokens->expires_at_ms = ms; }); };
  // Pins the edge of the 60-second window: a token with 59,999 ms left is due for refresh, one
  // with exactly 60,000 ms left is not.
  set_expiry(now + 59'999);
  EXPECT_TRUE(m->needs_refresh());
  set_expiry(now + 60'000);
  EXPECT_FALSE(m->needs_refresh());
  set_expiry(1);
  EXPECT_TRUE(m->status().signed_in());  // expired, still signed in
  EXPECT_FALSE(m->status().accounts[0].usable);

  m->with_state([](manager::State& s) { s.catalog = {{"gpt-x"}}; });
  // The edits through `with_state` do not touch the generations, so this scope stays current and
  // each refusal below comes from the one condition just changed.
  auto scope = m->capture_scope("gpt-x").value();
  EXPECT_EQ(m->check_authorization(scope, true, true), std::nullopt);
  m->with_state([](manager::State& s) { s.record.background_consent = false; });
  EXPECT_EQ(m->check_authorization(scope, false, true), std::nullopt);
  EXPECT_EQ(m->check_authorization(scope, true, true), PublicErrorCode::Background);
  auto other = scope;
  // A model outside the catalog is refused only when the caller asks for the catalog check.
  other.model = "gpt-y";
  EXPECT_EQ(m->check_authorization(other, false, true), PublicErrorCode::Catalog);
  EXPECT_EQ(m->check_authorization(other, false, false), std::nullopt);
  // The expiry is still 1, far in the past, yet no refresh is due because there is no access token
  // to renew. Authorization then fails with Scope.
  m->with_state([](manager::State& s) { s.record.account->tokens->access_token = ""; });
  EXPECT_FALSE(m->needs_refresh());
  EXPECT_EQ(m->check_authorization(scope, false, true), PublicErrorCode::Scope);
  // The access token is still empty here, so the change from Scope to Disconnected shows that
  // denied storage is reported first.
  m->enter_storage_denied();
  EXPECT_EQ(m->check_authorization(scope, false, true), PublicErrorCode::Disconnected);
  EXPECT_FALSE(m->scope_current(scope));
}

TEST_F(SignInTest, CatalogFailureOfAnOlderRequestChangesNothing) {
  auto m = make();
  m->with_state([](manager::State& s) {
    // Stands for two started refreshes, of which request 2 is the latest. Request 1 must then
    // neither empty the list nor report an error.
    s.catalog_request = 2;
    s.catalog = {{"a"}};
  });
  EXPECT_EQ(m->catalog_failure(1, PublicErrorCode::Network), std::nullopt);
  EXPECT_EQ(m->status().catalog.size(), 1u);
  EXPECT_EQ(m->catalog_failure(2, PublicErrorCode::Network), PublicErrorCode::Network);
  const auto s = m->status();
  EXPECT_TRUE(s.catalog.empty());
  // The caller gets the actual cause, Network, while the status shows the general Catalog error.
  // The generation went from 1 to 2, so only the second call advanced it.
  EXPECT_EQ(s.catalog_error, PublicErrorCode::Catalog);
  EXPECT_EQ(s.catalog_generation, 2u);
}

TEST_F(SignInTest, BackgroundConsentIsOnOnlyOnceWritten) {
  auto m = make();
  auto [_, background] = m->invalidation_tokens(true);
  EXPECT_EQ(runtime.block_on(m->set_background_consent(false)), std::nullopt);
  EXPECT_TRUE(background->is_cancelled());
  EXPECT_TRUE(m->background_consent_off());
  EXPECT_EQ(stored().background_consent, false);

  backend->fail_when([](auto, auto) -> std::optional<store::SecretError> { return store::SecretError::unavailable("x"); });
  // Turning consent on takes effect only after a successful write. When the write fails, consent
  // stays off in memory and in storage, and the manager becomes storage-denied.
  EXPECT_EQ(runtime.block_on(m->set_background_consent(true)), PublicErrorCode::Storage);
  backend->fail_when(nullptr);
  EXPECT_TRUE(m->background_consent_off());
  EXPECT_FALSE(m->status().available);
  EXPECT_EQ(stored().background_consent, false);
}

// Named for the thread-sanitizer run, which takes the tests of this name.
using ChatGptConcurrency = SignInTest;

TEST_F(ChatGptConcurrency, TwoDueRefreshesSendOneTokenRequest) {
  service.set_expires_in(30);  // always due: expires within 60 s
  auto m = make();
  ASSERT_EQ(sign_in(*m), std::nullopt);
  // The renewed token lasts an hour, so whichever thread gets the lock second finds nothing due.
  // With 30 seconds it would refresh again and the count would be 2.
  service.set_expires_in(3600);
  auto admit = [](std::shared_ptr<CredentialManager> m) -> rt::Task<MaybeError> {
    auto held = co_await m->refresh_lock().lock();
    // Checked only once the lock is held; a check made before waiting could act on a token that
    // the other thread has already renewed.
    if (!m->needs_refresh()) co_return std::nullopt;
    rt::CancellationToken cancel;
    auto r = m->refresh_tokens(cancel, false);
    co_return co_await std::move(r);
  };
  std::vector<std::thread> users;
  std::atomic<int> ok = 0;
  for (int i = 0; i < 2; ++i)
    users.emplace_back([&] { ok += !runtime.block_on(admit(m)).has_value(); });
  for (auto& u : users) u.join();
  EXPECT_EQ(ok, 2);
  EXPECT_EQ(token_requests("refresh_token"), 1u);
}

TEST_F(ChatGptConcurrency, DisconnectDuringARefreshWaitsForIt) {
  auto m = make();
  ASSERT_EQ(sign_in(*m), std::nullopt);
  // The two threads may take the lock in either order, so the refresh result is ignored. What must
  // hold is that no refresh brings the account back after the disconnection.
  std::thread refresher([&] { (void)refresh(*m); });
  EXPECT_EQ(runtime.block_on(m->disconnect()), std::nullopt);
  refresher.join();
  EXPECT_FALSE(stored().account);
  EXPECT_FALSE(in_memory(*m).account);
}

TEST_F(ChatGptConcurrency, StatusWhileASignInCommits) {
  auto m = make();
  std::atomic<bool> done = false;
  std::thread reader([&] {
    std::uint64_t last = 0;
    while (!done) {
      const auto s = m->status();
      EXPECT_GE(s.revision, last);  // revisions only grow
      last = s.revision;
      // The id and the list must come from the same locked copy, so a snapshot that names an
      // account also lists it, even in the middle of a commit.
      if (s.account_id) {
        EXPECT_EQ(s.accounts.size(), 1u);
      }
    }
  });
  // Has to be an EXPECT: an ASSERT that returned here would skip the join, and destroying a
  // joinable thread terminates the process.
  EXPECT_EQ(sign_in(*m), std::nullopt);
  done = true;
  reader.join();
  EXPECT_TRUE(m->status().signed_in());
}

TEST_F(SignInTest, PendingGuardAndCancelSignIn) {
  auto m = make();
  m->cancel_signin();  // nothing running: nothing happens
  std::atomic<bool> flag = true;
  { PendingGuard guard(flag); }
  EXPECT_FALSE(flag);
  EXPECT_EQ(code_name(PublicErrorCode::SignInRejected), "SignInRejected");
  // Pins the numbering of the error codes: Unavailable is the thirteenth, counted from 0, so
  // adding or removing a code before it fails here.
  EXPECT_EQ(static_cast<int>(PublicErrorCode::Unavailable), 12);
}

}  // namespace
}  // namespace veltrani::providers::chatgpt
