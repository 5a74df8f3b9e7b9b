// The key and secret-storage routes on a real keyring: gnome-keyring on a
// private session bus (libs/platform/keychain/testdata/with-private-keyring).
// The key goes into the keyring, "auth.json" only names it, and no reply
// carries it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "api/testing/test_support.h"
#include "platform/keychain/keychain.h"
#include "store/secrets/secret_store.h"

namespace veltrani::api::testing {
namespace {

class KeyringKeyRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("VELTRANI_PRIVATE_KEYRING_HOME") == nullptr) {
      GTEST_SKIP() << "run through libs/platform/keychain/testdata/with-private-keyring";
    }
    ::unsetenv("ANTHROPIC_API_KEY");
    auto config = ServerConfig::create(data.path());
    config.secrets = store::SecretStore::select_os();
    ASSERT_TRUE(config.secrets.in_use()) << "the probe failed on a working keyring";
    served.emplace(rt, std::move(config));
  }
  void TearDown() override { served.reset(); }

  Reply send(std::string method, std::string target, std::string body = "") {
    RequestSpec spec{std::move(method), std::move(target), {{"authorization", served->bearer()}}, std::move(body)};
    if (!spec.body.empty()) spec.headers.emplace_back("content-type", "application/json");
    return request(served->port(), spec);
  }
  std::optional<std::string> in_keyring() {
    auto got = keyring.get(store::kSecretService, "api-key/ANTHROPIC_API_KEY");
    EXPECT_TRUE(got.has_value());
    return got.value_or(std::nullopt);
  }

  rt::Runtime rt{2, 1};
  TempDir data;
  std::optional<Served> served;
  platform::keychain::Client keyring;
};

TEST_F(KeyringKeyRoutes, TheKeyLivesInTheKeyringAndRepliesShowOnlyItsMask) {
  EXPECT_EQ(send("GET", "/api/security").body, R"({"secretStorage":"keychain","keychainName":"the system keyring"})");

  const std::string key = "sk-ant-keyring-0123456789";
  auto put = send("PUT", "/api/keys/ANTHROPIC_API_KEY", R"({"value":"  )" + key + R"(\n"})");
  ASSERT_EQ(put.status, 200) << put.body;
  const std::string row =
      R"({"id":"ANTHROPIC_API_KEY","info":null,"present":true,"masked":{"last4":"6789","length":25},"source":"file","shadowedByEnv":false})";
  EXPECT_EQ(put.body, R"({"status":)" + row + "}");
  EXPECT_EQ(in_keyring(), key);
  const std::string file = read_file(data.path() / "auth.json");
  EXPECT_EQ(file.find(key), std::string::npos) << file;
  EXPECT_NE(file.find("\"$keychain\""), std::string::npos) << file;

  auto listed = send("GET", "/api/keys");
  EXPECT_NE(listed.body.find(R"("masked":{"last4":"6789","length":25},"source":"file")"), std::string::npos)
      << listed.body;
  EXPECT_EQ(listed.body.find(key), std::string::npos);

  auto deleted = send("DELETE", "/api/keys/ANTHROPIC_API_KEY");
  EXPECT_EQ(deleted.body,
            R"({"status":{"id":"ANTHROPIC_API_KEY","info":null,"present":false,"masked":null,"source":"none","shadowedByEnv":false}})");
  EXPECT_EQ(in_keyring(), std::nullopt);
}

}  // namespace
}  // namespace veltrani::api::testing
