// The secret store on a real keyring (gnome-keyring on a private bus, see
// libs/platform/keychain/testdata/with-private-keyring): what boot selects,
// and a chunked entry stored, replaced, read and deleted item by item.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/keychain/keychain.h"
#include "store/secrets/auth_store.h"
#include "store/secrets/chatgpt_credentials.h"
#include "store/secrets/chunked.h"
#include "store/secrets/migrate.h"
#include "store/secrets/secret_store.h"

namespace veltrani::store {
namespace {

namespace fs = std::filesystem;

class RealKeyringStore : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("VELTRANI_PRIVATE_KEYRING_HOME") == nullptr) {
      GTEST_SKIP() << "run through libs/platform/keychain/testdata/with-private-keyring";
    }
    store_ = SecretStore::select_os();
    ASSERT_TRUE(store_.in_use()) << "the probe failed on a working keyring";
  }
  // What the keyring itself holds under an account, bypassing the chunking.
  std::optional<std::string> raw(const std::string& account) {
    auto got = client_.get(kSecretService, account);
    EXPECT_TRUE(got.has_value()) << got.error().message;
    return got.value_or(std::nullopt);
  }

  SecretStore store_;
  platform::keychain::Client client_;
};

TEST_F(RealKeyringStore, BootSelectsTheKeyringAndLeavesNoProbeBehind) {
  EXPECT_EQ(store_.backend_name(), "the system keyring");
  EXPECT_EQ(raw("probe/startup"), std::nullopt);
}

TEST_F(RealKeyringStore, AChunkedEntryIsStoredReplacedAndDeletedWhole) {
  const std::string account = "api-key/LONG_KEY";
  std::string first;
  while (first.size() < 9000) first += "token-\xe2\x82\xac-";  // multi-byte characters across cuts
  ASSERT_TRUE(store_.set_verified(account, first).has_value());
  EXPECT_EQ(store_.get(account).value()->expose(), first);
  EXPECT_EQ(raw(account), "veltrani-chunked:v1:a:4:" + chunked::digest16(first));
  for (int k = 1; k <= 4; ++k) EXPECT_TRUE(raw(chunked::chunk_account(account, 'a', k)).has_value()) << k;

  const std::string second(3 * 2560, 'z');
  ASSERT_TRUE(store_.set(account, second).has_value());
  EXPECT_EQ(store_.get(account).value()->expose(), second);
  EXPECT_EQ(raw(account), "veltrani-chunked:v1:b:3:" + chunked::digest16(second));
  for (int k = 1; k <= 4; ++k) EXPECT_EQ(raw(chunked::chunk_account(account, 'a', k)), std::nullopt) << k;

  ASSERT_TRUE(store_.remove(account).has_value());
  EXPECT_EQ(store_.get(account).value(), std::nullopt);
  EXPECT_EQ(raw(account), std::nullopt);
  for (int k = 1; k <= 3; ++k) EXPECT_EQ(raw(chunked::chunk_account(account, 'b', k)), std::nullopt) << k;
}

TEST_F(RealKeyringStore, StartUpMigrationMovesPlainTextSecretsIntoTheKeyring) {
  std::string pattern = (fs::temp_directory_path() / "veltrani-real-XXXXXX").string();
  fs::path root = ::mkdtemp(pattern.data());
  std::ofstream(root / "auth.json") << R"({"ANTHROPIC_API_KEY": "sk-ant-real"})";
  std::ofstream(root / "chatgpt-credentials.json") << R"({"account": {"tokens": {"accessToken": "at"}}})";
  ::unsetenv("ANTHROPIC_API_KEY");

  auto moved = migrate::migrate_plaintext(core::DataDir(root), store_);
  EXPECT_EQ(moved.api_keys, 1u);
  EXPECT_EQ(moved.chatgpt_tokens, 1u);
  AuthStore auth = AuthStore(core::DataDir(root)).with_secrets(store_);
  EXPECT_EQ(auth.resolve("ANTHROPIC_API_KEY").value()->expose(), "sk-ant-real");
  EXPECT_EQ(raw("api-key/ANTHROPIC_API_KEY"), "sk-ant-real");
  auto record = ChatGptCredentialsFile(core::DataDir(root)).with_secrets(store_).read().value();
  EXPECT_EQ((*record)["account"]["tokens"]["accessToken"], "at");

  ASSERT_TRUE(auth.remove("ANTHROPIC_API_KEY").has_value());
  EXPECT_EQ(raw("api-key/ANTHROPIC_API_KEY"), std::nullopt);
  fs::remove_all(root);
}


TEST_F(RealKeyringStore, TheChatGptTokensLiveInTheKeyringAndTheFileKeepsTheRest) {
  std::string pattern = (fs::temp_directory_path() / "veltrani-real-XXXXXX").string();
  fs::path root = ::mkdtemp(pattern.data());
  auto file = ChatGptCredentialsFile(core::DataDir(root)).with_secrets(store_);
  core::Json record = {{"account",
                        {{"email", "learner@example.org"},
                         {"tokens", {{"idToken", "id-1"}, {"accessToken", "at-1"}, {"refreshToken", "rt-1"}}}}}};
  ASSERT_TRUE(file.write(record).has_value());

  // On disk: the record without a single token; in the keyring: the three.
  std::ifstream in(root / "chatgpt-credentials.json");
  std::string on_disk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const char* secret : {"id-1", "at-1", "rt-1"}) EXPECT_EQ(on_disk.find(secret), std::string::npos) << secret;
  EXPECT_NE(on_disk.find("learner@example.org"), std::string::npos);
  auto held = raw(std::string(ChatGptCredentialsFile::kTokensAccount));
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(core::Json::parse(*held), record["account"]["tokens"]);
  EXPECT_EQ(file.read().value(), record);

  // A rotated token replaces the keyring's item; a record without tokens
  // (a disconnect keeping the account's name) removes it.
  record["account"]["tokens"]["refreshToken"] = "rt-2";
  ASSERT_TRUE(file.write(record).has_value());
  EXPECT_EQ(core::Json::parse(*raw(std::string(ChatGptCredentialsFile::kTokensAccount)))["refreshToken"], "rt-2");
  record["account"].erase("tokens");
  ASSERT_TRUE(file.write(record).has_value());
  EXPECT_EQ(raw(std::string(ChatGptCredentialsFile::kTokensAccount)), std::nullopt);
  fs::remove_all(root);
}

}  // namespace
}  // namespace veltrani::store
