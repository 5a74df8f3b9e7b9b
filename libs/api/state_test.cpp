/*
 * Checks what a built application state takes over from its configuration, how it reads settings
 * from disk, and how browser actions are minted, looked up, taken and expired. The tests get their
 * states from the fixture's build(), which gives them one runtime, one cancellation token and one
 * temporary folder. The fixture keeps each state it built, so that its destructor can cancel the
 * shared token and wait for the boot tasks while the runtime still exists.
 */
#include "api/state.h"

#include <gtest/gtest.h>

#include "api/testing/test_support.h"
#include "platform/rt/runtime.h"

namespace veltrani::api {
namespace {

using namespace std::chrono_literals;
using testing::FailingRandom;
using testing::TempDir;
using testing::write_file;

class StateTest : public ::testing::Test {
 protected:
  // Takes the configuration by value, so a test can pass a copy, change its own and build again.
  // The token text is 64 times "a", which the first test compares against.
  std::shared_ptr<AppState> build(ServerConfig config) {
    built.push_back(
        AppState::build(std::move(config), core::Secret::from_text(std::string(64, 'a')), rt.executor(), cancel));
    return built.back();
  }
  // Cancels before joining, so that boot tasks watching the token can end early; each join waits
  // at most 5 s.
  ~StateTest() override {
    cancel.cancel();
    for (const auto& state : built) {
      for (const auto& task : state->boot_tasks) rt.block_on(task.join_for(std::chrono::seconds(5)));
    }
  }

  // Declared first and so destroyed last: the states, the folder and the token go before the
  // runtime they were used with.
  rt::Runtime rt{1, 1};
  rt::CancellationToken cancel;
  TempDir data;
  std::vector<std::shared_ptr<AppState>> built;
};

TEST_F(StateTest, ConfigurationDefaultsAndWhatTheStateTakesFromThem) {
  auto config = ServerConfig::create(data.path());
  EXPECT_EQ(config.title_retry_delays, (std::vector<std::chrono::milliseconds>{3s, 15s}));
  EXPECT_TRUE(config.auto_titles);
  EXPECT_TRUE(config.auto_subjects);
  EXPECT_FALSE(config.remote_autostart);
  EXPECT_FALSE(config.ui_dist);
  EXPECT_FALSE(config.update_check);
  EXPECT_TRUE(UpdateCheckConfig::create("1.0.1").feed_url.ends_with("/releases/latest.json"));

  auto state = build(config);
  EXPECT_EQ(state->remote->version, "0.1.0") << "without update settings";
  EXPECT_EQ(state->settings_file, data.path() / "settings.json");
  EXPECT_TRUE(state->token->ct_eq(std::string(64, 'a')));
  EXPECT_EQ(state->import_permits->available(), 3u);
  ASSERT_TRUE(state->chatgpt);
  EXPECT_EQ(state->chatgpt->endpoints(), providers::chatgpt::OAuthEndpoints::defaults());
  EXPECT_TRUE(state->chatgpt->status().available);

  config.update_check = UpdateCheckConfig::create("1.0.1");
  EXPECT_EQ(build(config)->remote->version, "1.0.1");
}

TEST_F(StateTest, ResolvedSettingsReadTheFileAtEveryCall) {
  auto state = build(ServerConfig::create(data.path()));
  EXPECT_EQ(state->resolved_settings(), store::ResolvedSettings{}) << "no file";
  // The file changes under a state that is already built. Broken JSON must give the defaults, not
  // an error, and the valid file after it must take effect without a rebuild.
  write_file(state->settings_file, "{ not json");
  EXPECT_EQ(state->resolved_settings(), store::ResolvedSettings{});
  write_file(state->settings_file, R"({"compaction":{"thresholdTokens":64000}})");
  EXPECT_EQ(state->resolved_settings().compaction_threshold_tokens, 64000u);
}

TEST_F(StateTest, BrowserActionsAreOneTimeCapabilitiesThatExpire) {
  rt::UnboundedChannel<std::string> notices;
  auto config = ServerConfig::create(data.path());
  // The state sends into the same channel that the test reads below.
  config.browser_notices = notices;
  auto state = build(std::move(config));

  auto first = state->mint_browser_action("chatgpt", "https://auth.example/a");
  auto second = state->mint_browser_action("chatgpt", "https://auth.example/b");
  auto other = state->mint_browser_action("claude", "https://auth.example/c");
  ASSERT_TRUE(first && second && other);
  EXPECT_TRUE(first->starts_with("act_"));
  EXPECT_EQ(first->size(), 4u + 32u) << "128 random bits";
  // A notice carries the address, not the id, and notices arrive in minting order.
  EXPECT_EQ(notices.try_recv(), "https://auth.example/a");
  EXPECT_EQ(notices.try_recv(), "https://auth.example/b");
  EXPECT_EQ(notices.try_recv(), "https://auth.example/c");

  // Looked up per provider: the newer "chatgpt" action wins, and the "claude" one minted after it
  // does not count.
  EXPECT_EQ(state->latest_browser_action("chatgpt"), *second);
  EXPECT_EQ(state->take_browser_action(*first), "https://auth.example/a");
  EXPECT_EQ(state->take_browser_action(*first), std::nullopt) << "taken once";
  // 35 of the 36 characters: a prefix of an id must not match.
  EXPECT_EQ(state->take_browser_action(first->substr(0, 35)), std::nullopt);
  EXPECT_EQ(state->take_browser_action("act"), std::nullopt);

  // Read after the minting, so each action is at least 120 s old at this time. Passing the time in
  // spares the test a real wait.
  auto later = std::chrono::steady_clock::now() + 120s;
  EXPECT_EQ(state->latest_browser_action("claude", later), std::nullopt) << "120 s old: gone";
  EXPECT_EQ(state->take_browser_action(*second, later), std::nullopt);

  FailingRandom broken;
  EXPECT_EQ(state->mint_browser_action("chatgpt", "https://auth.example/d", broken), std::nullopt)
      << "no guessable fallback id";
  EXPECT_FALSE(notices.try_recv()) << "nothing is announced for an action that was not made";

  auto quiet = build(ServerConfig::create(data.path()));
  auto id = quiet->mint_browser_action("chatgpt", "https://auth.example/e");
  ASSERT_TRUE(id);
  EXPECT_EQ(quiet->take_browser_action(*id), "https://auth.example/e") << "stored without a notice channel";
}

}  // namespace
}  // namespace veltrani::api
