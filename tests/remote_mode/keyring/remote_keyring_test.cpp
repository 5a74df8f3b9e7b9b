// The device token in a real Secret Service (gnome-keyring on a private
// session bus, see libs/platform/keychain/testdata/with-private-keyring):
// saved under its account and nowhere else, read at the start, removed from
// both places.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/keychain/keychain.h"
#include "shell/desktop/remote_commands.h"
#include "shell/desktop/testing/fakes.h"

namespace veltrani::shell::remote {
namespace {

namespace fs = std::filesystem;

TEST(RealKeyring, TheTokenLivesInTheKeyringAlone) {
  if (std::getenv("VELTRANI_PRIVATE_KEYRING_HOME") == nullptr) {
    if (const char* ci = std::getenv("CI"); ci && std::string(ci) == "true") FAIL() << "no private keyring in CI";
    GTEST_SKIP() << "run through libs/platform/keychain/testdata/with-private-keyring";
  }
  testing::ScratchHome home;
  fs::create_directories(home.data_dir());
  store::SecretStore secrets = store::SecretStore::select_os();
  ASSERT_TRUE(secrets.in_use()) << "the probe failed on a working keyring";
  auto ctx = std::make_shared<RemoteCtx>(home.data_dir(), secrets);
  webview::StateRegistry state;
  state.manage(ctx);
  state.manage(std::make_shared<RemoteMode>());

  const std::string token = "vlt_" + std::string(64, '7');
  SaveArgs args{"https://10.0.0.5:8700/", "laptop", token};
  auto saved = remote_save("main", state, args);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ((*saved)["tokenSaved"], true);
  EXPECT_EQ((*saved)["storage"], "keychain");
  EXPECT_FALSE(fs::exists(home.data_dir() / "remote-device-token"));

  // What the keyring itself holds under the account.
  platform::keychain::Client client;
  auto raw = client.get(store::kSecretService, "remote-client/device-token");
  ASSERT_TRUE(raw.has_value()) << raw.error().message;
  EXPECT_EQ(*raw, token);

  // The next start finds it there.
  ASSERT_TRUE(remote_connect("main", state));
  RemoteCtx fresh(home.data_dir(), store::SecretStore::select_os());
  auto session = launch_session(fresh);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->token, token);

  // Forgetting removes the item and a file left from a start without it.
  std::ofstream(home.data_dir() / "remote-device-token") << token;
  ASSERT_TRUE(remote_disconnect("main", state, true));
  raw = client.get(store::kSecretService, "remote-client/device-token");
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(*raw, std::nullopt);
  EXPECT_FALSE(fs::exists(home.data_dir() / "remote-device-token"));
  EXPECT_FALSE(fs::exists(home.data_dir() / "remote-server.json"));
}

}  // namespace
}  // namespace veltrani::shell::remote
