#include "api/turns/account_follow_ups.h"

#include <gtest/gtest.h>

#include <atomic>

#include "api/testing/test_support.h"
#include "platform/rt/runtime.h"
#include "providers/chatgpt/record.h"

namespace veltrani::api {
namespace {

namespace chatgpt = providers::chatgpt;

// Answers "inner" to an auth failure, a name the account follow-ups do not produce themselves, so
// the result shows who answered.
class Recording final : public TurnFollowUps {
 public:
  void warm_books(const store::SessionRecord&) override {}
  core::Json queue_imports(const store::SessionRecord&, std::span<const chat::AttachmentPick>) override { return {}; }
  void schedule_subject(const store::SessionRecord&) override {}
  void extract(std::string_view) override { ++extracted; }
  void schedule_title(std::string_view) override {}
  void review_writeback(std::string_view) override {}
  rt::Task<std::optional<std::string>> after_auth_failure(std::string provider) override {
    asked = provider;
    co_return std::string("inner");
  }
  std::string asked;
  int extracted = 0;
};

struct Case {
  std::string name;
  std::string provider;
  bool with_manager;
  // Prepares the manager's state before the call; null leaves the account as created, with nobody
  // signed in.
  std::function<void(chatgpt::manager::State&)> account;
  // The expected return value: "inner" when delegated, an account name when a new sign-in is
  // needed, or nothing when the session may still be good.
  std::optional<std::string> want;
  bool delegated;
  bool announced;
};

TEST(AccountFollowUps, ChatGptFailuresRecheckTheSessionOthersPassThrough) {
  rt::Runtime runtime{2, 1};
  // A complete account whose token expired 1 ms after the epoch, so the recheck cannot settle for
  // the token it has and must try a refresh.
  auto signed_in = [](chatgpt::manager::State& s) {
    s.record.account = chatgpt::AccountRegistration{.id = "acct_1", .client_id = "app_m", .issuer = "i", .subject = "s"};
    s.record.account->tokens = chatgpt::TokenSet{
        .id_token = "h.p.s",
        .scopes = {"openid", "profile", "email", "offline_access", "resource.invoke", "chatgpt.tokens.use.direct"},
        .expires_at_ms = 1,
        .access_token = "at",
        .refresh_token = "rt"};
  };
  const Case cases[] = {
      {"api-key provider", "anthropic-api", true, nullptr, "inner", true, false},
      {"no manager", "chatgpt-subscription", false, nullptr, "inner", true, false},
      {"no account", "chatgpt-subscription", true, nullptr, "chatgpt", false, true},
      // The refresh cannot reach the service: the session is not dead.
      {"refresh fails on the network", "chatgpt-subscription", true, signed_in, std::nullopt, false, true},
      {"marked for reconnection", "chatgpt-subscription", true,
       [&](auto& s) {
         // Starts from the same usable account, so the reconnect mark is the one difference from
         // the case before.
         signed_in(s);
         s.record.account->reconnect_required = true;
       },
       "chatgpt", false, true},
  };
  for (const auto& c : cases) {
    // A new folder, manager and recorder for each case, so that no credentials or counts carry
    // over.
    testing::TempDir data;
    std::shared_ptr<chatgpt::CredentialManager> manager;
    if (c.with_manager) {
      // Port 1 on loopback: nothing listens there.
      manager = chatgpt::CredentialManager::create(store::ChatGptCredentialsFile(core::DataDir(data.path())),
                                                   {"http://127.0.0.1:1", "http://127.0.0.1:1/api"})
                    .value();
      if (c.account) manager->with_state(c.account);
    }
    auto inner = std::make_shared<Recording>();
    std::atomic<int> announced = 0;
    AccountFollowUps follow_ups(inner, manager, [&] { ++announced; });
    EXPECT_EQ(runtime.block_on(follow_ups.after_auth_failure(c.provider)), c.want) << c.name;
    // The recorder's field stays empty unless it was asked, so equality means that the failure was
    // delegated.
    EXPECT_EQ(inner->asked == c.provider, c.delegated) << c.name;
    EXPECT_EQ(announced.load(), c.announced ? 1 : 0) << c.name;
    // Calls other than the auth failure must reach the wrapped object whatever the account's
    // state.
    follow_ups.extract("s1");
    EXPECT_EQ(inner->extracted, 1) << c.name;
  }
}

class Connection final : public ClaudeConnection {
 public:
  rt::Task<void> refresh() override { co_return; }
  bool available() const override { return up; }
  void mark_signed_out() override { up = false; }
  bool up = true;
};

TEST(AccountFollowUps, ClaudeCodeFailuresSignTheConnectionOut) {
  rt::Runtime runtime{2, 1};
  auto inner = std::make_shared<Recording>();
  auto claude = std::make_shared<Connection>();
  std::atomic<int> announced = 0;
  // No ChatGPT manager is given: the Claude path must work without one.
  AccountFollowUps follow_ups(inner, nullptr, [&] { ++announced; }, claude);
  EXPECT_EQ(runtime.block_on(follow_ups.after_auth_failure("claude-cli")), "claude");
  EXPECT_FALSE(claude->available());
  EXPECT_EQ(announced.load(), 1);
  // Handled here, so the wrapped follow-ups must not have been asked as well.
  EXPECT_TRUE(inner->asked.empty());
  // Without the connection the failure goes to the wrapped follow-ups.
  AccountFollowUps without(inner, nullptr, [&] { ++announced; });
  EXPECT_EQ(runtime.block_on(without.after_auth_failure("claude-cli")), "inner");
  // Still the one announcement from before: a delegated failure does not announce.
  EXPECT_EQ(announced.load(), 1);
}

}  // namespace
}  // namespace veltrani::api
