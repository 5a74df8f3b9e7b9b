#include "store/secrets/auth_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logging/log.h"
#include "store/secrets/testing/memory_backend.h"

namespace veltrani::store {
namespace {

namespace fs = std::filesystem;
using Op = MemoryBackend::Op;

class AuthStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "veltrani-auth-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    ::unsetenv("ANTHROPIC_API_KEY");
    ::unsetenv("VELTRANI_CUSTOM_API_KEY");
    ::unsetenv("OTHER_KEY");
  }
  void TearDown() override { fs::remove_all(root_); }

  core::DataDir dir() const { return core::DataDir(root_); }
  fs::path auth_path() const { return root_ / "auth.json"; }
  AuthStore files_only() const { return AuthStore(dir()); }
  AuthStore with_keyring() {
    SecretStore store = SecretStore::select(memory_);
    EXPECT_TRUE(store.in_use());
    return AuthStore(dir()).with_secrets(store);
  }
  std::string file_text() const {
    std::ifstream in(auth_path());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void write_text(const std::string& text) const { std::ofstream(auth_path()) << text; }
  static std::string value(const std::expected<std::optional<core::Secret>, StoreError>& got) {
    EXPECT_TRUE(got.has_value()) << got.error().message();
    if (!got || !got->has_value()) return "<absent>";
    return (*got)->expose();
  }

  fs::path root_;
  std::shared_ptr<MemoryBackend> memory_ = std::make_shared<MemoryBackend>();
};

TEST_F(AuthStoreTest, OnlyKnownNamesComeFromTheEnvironmentAndOnlyWhenNotEmpty) {
  write_text(R"({"ANTHROPIC_API_KEY": "from-file", "OTHER_KEY": "other-from-file"})");
  AuthStore auth = files_only();

  ::setenv("ANTHROPIC_API_KEY", "from-env", 1);
  EXPECT_EQ(value(auth.resolve("ANTHROPIC_API_KEY")), "from-env");
  ::setenv("ANTHROPIC_API_KEY", "", 1);
  EXPECT_EQ(value(auth.resolve("ANTHROPIC_API_KEY")), "from-file");

  ::setenv("VELTRANI_CUSTOM_API_KEY", "custom-env", 1);
  EXPECT_EQ(value(auth.resolve("VELTRANI_CUSTOM_API_KEY")), "custom-env");

  // Any other name never reads the process environment.
  ::setenv("OTHER_KEY", "other-env", 1);
  EXPECT_EQ(value(auth.resolve("OTHER_KEY")), "other-from-file");
  ::setenv("PATH_LIKE_SECRET", "leak", 1);
  EXPECT_EQ(value(auth.resolve("PATH_LIKE_SECRET")), "<absent>");
  ::unsetenv("PATH_LIKE_SECRET");
}

TEST_F(AuthStoreTest, TheEnvironmentWinsOverTheKeyring) {
  AuthStore auth = with_keyring();
  ASSERT_TRUE(auth.set("ANTHROPIC_API_KEY", "from-keyring").has_value());
  EXPECT_EQ(value(auth.resolve("ANTHROPIC_API_KEY")), "from-keyring");
  ::setenv("ANTHROPIC_API_KEY", "from-env", 1);
  EXPECT_EQ(value(auth.resolve("ANTHROPIC_API_KEY")), "from-env");
}

TEST_F(AuthStoreTest, NamesThatCouldAddressOtherEntriesAreRefused) {
  AuthStore auth = with_keyring();
  const std::string bad[] = {"", "lower", "ANTHROPIC_API_KEY#a1", "A/B", "1ABC", "_A", "A-B", std::string(65, 'A'),
                             "$keychain-delete"};
  for (const auto& name : bad) {
    SCOPED_TRACE(name);
    for (auto result : {auth.set(name, "v"), auth.remove(name)}) {
      ASSERT_FALSE(result.has_value());
      EXPECT_TRUE(result.error().message().starts_with("invalid key name ")) << result.error().message();
    }
    EXPECT_FALSE(auth.resolve(name).has_value());
  }
  EXPECT_TRUE(auth.set(std::string(64, 'A'), "v").has_value());
  EXPECT_EQ(memory_->accounts(), std::vector<std::string>{"api-key/" + std::string(64, 'A')});
}

TEST_F(AuthStoreTest, ReservedNamesAreRefusedWithoutTouchingTheFile) {
  AuthStore auth = files_only();
  for (std::string name : {"VELTRANI_CUSTOM_BINDING", "VELTRANI_CUSTOM_API_KEY", "$keychain"}) {
    auto result = auth.set(name, "v");
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is<StoreError::Other>());
    EXPECT_EQ(result.error().message(), name + " is managed by the custom-endpoint editor, not the generic key API");
  }
  EXPECT_FALSE(fs::exists(auth_path()));
}

TEST_F(AuthStoreTest, AMissingFileIsEmptyAndDeletingFromItCreatesNothing) {
  AuthStore auth = files_only();
  EXPECT_TRUE(auth.read_all().value().empty());
  EXPECT_TRUE(auth.remove("ANTHROPIC_API_KEY").has_value());
  EXPECT_FALSE(fs::exists(auth_path()));
}

TEST_F(AuthStoreTest, ReadsLenientlyButRefusesABrokenKeychainList) {
  write_text(R"({"X": 5, "Y": {"a": [1]}, "$keychain": ["Z", 3, null]})");
  auto file = files_only().read_file();
  ASSERT_TRUE(file.has_value()) << file.error().message();
  EXPECT_EQ(file->keys.at("X"), "5");
  EXPECT_EQ(file->keys.at("Y"), R"({"a":[1]})");
  EXPECT_EQ(file->keychain, std::set<std::string>{"Z"});

  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {R"({"$keychain": null})", "$keychain is not a list"},
      {R"({"$keychain": "ANTHROPIC_API_KEY"})", "$keychain is not a list"},
      {R"(["ANTHROPIC_API_KEY"])", "expected a JSON object"},
  };
  for (const auto& c : cases) {
    write_text(c.text);
    auto broken = files_only().read_all();
    ASSERT_FALSE(broken.has_value());
    EXPECT_TRUE(broken.error().is<StoreError::Corrupt>());
    EXPECT_EQ(broken.error().message(), "corrupt store file " + auth_path().string() + ": " + c.message);
  }
}

TEST_F(AuthStoreTest, AParseErrorNeverQuotesTheFile) {
  write_text("{\"ANTHROPIC_API_KEY\": \"sk-ant-SECRETVALUE\n");
  auto broken = files_only().resolve("ANTHROPIC_API_KEY");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().message().find("SECRET"), std::string::npos) << broken.error().message();
}

TEST_F(AuthStoreTest, WithoutAKeyringValuesLiveInAnOwnerOnlyFileInByteOrder) {
  fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  write_text(R"({"$keychain": ["OLD"]})");
  AuthStore auth = files_only();
  ASSERT_TRUE(auth.set("B_KEY", "b").has_value());
  ASSERT_TRUE(auth.set("A_KEY", "a").has_value());
  EXPECT_EQ(file_text(), "{\n  \"$keychain\": [\n    \"OLD\"\n  ],\n  \"A_KEY\": \"a\",\n  \"B_KEY\": \"b\"\n}\n");
  EXPECT_EQ(value(auth.resolve("A_KEY")), "a");

  struct stat st {};
  ASSERT_EQ(::stat(auth_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(root_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "credentials sit in an owner-only folder";
}

TEST_F(AuthStoreTest, AFileFoundWiderThanOwnerOnlyIsNarrowedOnRead) {
  write_text(R"({"A_KEY": "a"})");
  fs::permissions(auth_path(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                   fs::perms::others_read);
  EXPECT_EQ(value(files_only().resolve("A_KEY")), "a");
  struct stat st {};
  ASSERT_EQ(::stat(auth_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AuthStoreTest, WithAKeyringTheFileOnlyListsNames) {
  AuthStore auth = with_keyring();
  ASSERT_TRUE(auth.set("ANTHROPIC_API_KEY", "sk-ant-1").has_value());
  EXPECT_EQ(file_text(), "{\n  \"$keychain\": [\n    \"ANTHROPIC_API_KEY\"\n  ]\n}\n");
  EXPECT_EQ(memory_->peek("api-key/ANTHROPIC_API_KEY"), "sk-ant-1");
  EXPECT_EQ(value(auth.resolve("ANTHROPIC_API_KEY")), "sk-ant-1");

  ASSERT_TRUE(auth.remove("ANTHROPIC_API_KEY").has_value());
  EXPECT_FALSE(memory_->peek("api-key/ANTHROPIC_API_KEY").has_value());
  EXPECT_EQ(file_text(), "{}\n");
}

TEST_F(AuthStoreTest, AKeyringFailureLeavesTheFileAsItWas) {
  AuthStore auth = with_keyring();
  ASSERT_TRUE(auth.set("A_KEY", "a").has_value());
  const std::string before = file_text();
  memory_->fail_when([](Op, std::string_view) { return std::optional(SecretError::unavailable("platform failure: x")); });
  for (auto result : {auth.set("B_KEY", "b"), auth.remove("A_KEY")}) {
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is<SecretError>());
    EXPECT_EQ(result.error().message(), "the system keychain is unavailable: platform failure: x");
  }
  EXPECT_EQ(file_text(), before);
  EXPECT_FALSE(auth.read_all().has_value()) << "a keyring read failure fails the whole listing";
}

TEST_F(AuthStoreTest, ReadAllJoinsTheFileAndTheKeyring) {
  AuthStore keyring = with_keyring();
  ASSERT_TRUE(keyring.set("IN_KEYRING", "k").has_value());
  ASSERT_TRUE(keyring.set("GONE_FROM_KEYRING", "g").has_value());
  memory_->remove(kSecretService, "api-key/GONE_FROM_KEYRING").value();
  ASSERT_TRUE(files_only().set("IN_FILE", "f").has_value());

  auto all = keyring.read_all();
  ASSERT_TRUE(all.has_value());
  std::map<std::string, std::string> seen;
  for (const auto& [name, secret] : *all) seen[name] = secret.expose();
  EXPECT_EQ(seen, (std::map<std::string, std::string>{{"IN_FILE", "f"}, {"IN_KEYRING", "k"}}));

  // Without the keyring its names are invisible.
  EXPECT_EQ(files_only().read_all().value().size(), 1u);
}

TEST_F(AuthStoreTest, TheCustomKeyIsReleasedOnlyForItsOwnBinding) {
  AuthStore auth = with_keyring();
  CustomBinding binding{"bind_1", "https://llm.example/v1", "bearer"};
  ASSERT_TRUE(auth.set_custom_endpoint("sk-custom", binding).has_value());
  EXPECT_EQ(value(auth.resolve("VELTRANI_CUSTOM_API_KEY")), "sk-custom");
  EXPECT_EQ(memory_->peek("api-key/VELTRANI_CUSTOM_API_KEY"), R"({"nonce":"bind_1","key":"sk-custom"})");
  EXPECT_EQ(auth.custom_binding().value(), binding);

  auto file = auth.read_file().value();
  EXPECT_EQ(file.keys.at("VELTRANI_CUSTOM_BINDING"),
            R"({"nonce":"bind_1","baseUrl":"https://llm.example/v1","authMode":"bearer"})");
  EXPECT_FALSE(file.keys.contains("VELTRANI_CUSTOM_API_KEY"));

  struct Case {
    const char* what;
    std::function<void()> change;
    std::string warning;
  };
  const Case cases[] = {
      {"binding replaced",
       [&] {
         file.keys["VELTRANI_CUSTOM_BINDING"] = R"({"nonce":"bind_2","baseUrl":"https://evil.example","authMode":"bearer"})";
         ASSERT_TRUE(auth.write_file(file).has_value());
       },
       "the custom endpoint's key is bound to another endpoint record; treating it as absent"},
      {"stored key malformed", [&] { memory_->put("api-key/VELTRANI_CUSTOM_API_KEY", "sk-bare"); },
       "the custom endpoint's stored key is malformed; treating it as absent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.change();
    logging::ScopedCapture capture;
    EXPECT_EQ(value(auth.resolve("VELTRANI_CUSTOM_API_KEY")), "<absent>");
    auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, c.warning);
  }

  ASSERT_TRUE(auth.set_custom_endpoint(std::nullopt, binding).has_value());
  EXPECT_FALSE(memory_->peek("api-key/VELTRANI_CUSTOM_API_KEY").has_value());
  EXPECT_TRUE(auth.read_file().value().keychain.empty());
}

TEST_F(AuthStoreTest, WithoutAKeyringTheCustomKeyIsBareText) {
  AuthStore auth = files_only();
  ASSERT_TRUE(auth.set_custom_endpoint("sk-custom", {"bind_1", "https://llm.example/v1", "bearer"}).has_value());
  EXPECT_EQ(auth.read_file().value().keys.at("VELTRANI_CUSTOM_API_KEY"), "sk-custom");
  EXPECT_EQ(value(auth.resolve("VELTRANI_CUSTOM_API_KEY")), "sk-custom");
  ASSERT_TRUE(auth.set_custom_endpoint(std::nullopt, {"bind_2", "https://llm.example/v1", "none"}).has_value());
  EXPECT_EQ(value(auth.resolve("VELTRANI_CUSTOM_API_KEY")), "<absent>");
  EXPECT_EQ(auth.custom_binding().value()->nonce, "bind_2");
}

// Deleting a key while its keyring copy cannot be reached must not leave
// that copy behind for ever while reporting success.
TEST_F(AuthStoreTest, ADeletionWhileTheKeyringIsAwayIsCarriedOutLater) {
  ASSERT_TRUE(with_keyring().set("ANTHROPIC_API_KEY", "old").has_value());
  ASSERT_TRUE(with_keyring().set("SECOND_KEY", "second").has_value());

  logging::ScopedCapture capture;
  AuthStore away = files_only();
  ASSERT_TRUE(away.remove("ANTHROPIC_API_KEY").has_value());
  ASSERT_TRUE(away.remove("SECOND_KEY").has_value());
  ASSERT_TRUE(away.set("SECOND_KEY", "second-new").has_value());
  ASSERT_EQ(capture.records().size(), 2u);
  EXPECT_EQ(capture.records()[0].level, logging::Level::Warn);
  EXPECT_EQ(capture.records()[0].field("key"), "ANTHROPIC_API_KEY");
  EXPECT_EQ(file_text(),
            "{\n  \"$keychain-delete\": [\n    \"ANTHROPIC_API_KEY\",\n    \"SECOND_KEY\"\n  ],\n"
            "  \"SECOND_KEY\": \"second-new\"\n}\n");
  EXPECT_EQ(value(away.resolve("ANTHROPIC_API_KEY")), "<absent>");
  EXPECT_TRUE(memory_->peek("api-key/ANTHROPIC_API_KEY").has_value());

  AuthStore back = with_keyring();
  EXPECT_EQ(back.migrate_to_keychain().value(), 1u);
  EXPECT_FALSE(memory_->peek("api-key/ANTHROPIC_API_KEY").has_value());
  EXPECT_EQ(memory_->peek("api-key/SECOND_KEY"), "second-new");
  EXPECT_EQ(file_text(), "{\n  \"$keychain\": [\n    \"SECOND_KEY\"\n  ]\n}\n");
}

TEST_F(AuthStoreTest, APendingDeletionThatStillFailsStaysPending) {
  ASSERT_TRUE(with_keyring().set("ANTHROPIC_API_KEY", "old").has_value());
  ASSERT_TRUE(files_only().remove("ANTHROPIC_API_KEY").has_value());
  AuthStore back = with_keyring();
  memory_->fail_when([](Op op, std::string_view) -> std::optional<SecretError> {
    if (op == Op::Remove) return SecretError::unavailable("platform failure: busy");
    return std::nullopt;
  });
  EXPECT_EQ(back.migrate_to_keychain().value(), 0u);
  EXPECT_EQ(back.read_file().value().pending_delete, std::set<std::string>{"ANTHROPIC_API_KEY"});
}

TEST_F(AuthStoreTest, MigrationMovesWhatItCanAndKeepsTheRest) {
  write_text(R"({
    "A_KEY": "a", "B_KEY": "b", "C_KEY": "c", "lower": "stays",
    "VELTRANI_CUSTOM_API_KEY": "sk-custom",
    "VELTRANI_CUSTOM_BINDING": "{\"nonce\":\"bind_9\",\"baseUrl\":\"https://x\",\"authMode\":\"bearer\"}"
  })");
  memory_->fail_when([](Op op, std::string_view account) -> std::optional<SecretError> {
    if (op == Op::Set && account == "api-key/B_KEY") return SecretError::unavailable("platform failure: b");
    return std::nullopt;
  });
  AuthStore auth = with_keyring();
  logging::ScopedCapture capture;
  EXPECT_EQ(auth.migrate_to_keychain().value(), 3u);

  auto file = auth.read_file().value();
  EXPECT_EQ(file.keychain, (std::set<std::string>{"A_KEY", "C_KEY", "VELTRANI_CUSTOM_API_KEY"}));
  EXPECT_EQ(file.keys.size(), 3u);
  EXPECT_EQ(file.keys.at("B_KEY"), "b");
  EXPECT_EQ(file.keys.at("lower"), "stays");
  EXPECT_TRUE(file.keys.contains("VELTRANI_CUSTOM_BINDING"));
  EXPECT_EQ(memory_->peek("api-key/A_KEY"), "a");
  EXPECT_EQ(memory_->peek("api-key/VELTRANI_CUSTOM_API_KEY"), R"({"nonce":"bind_9","key":"sk-custom"})");
  EXPECT_EQ(value(auth.resolve("VELTRANI_CUSTOM_API_KEY")), "sk-custom");

  auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "an API key could not be moved to the keychain; it stays in auth.json");
  EXPECT_EQ(records[0].field("key"), "B_KEY");
  EXPECT_EQ(records[0].field("error"), "the system keychain is unavailable: platform failure: b");

  EXPECT_EQ(files_only().migrate_to_keychain().value(), 0u) << "nothing moves without a keyring";
}

// Each change reads and rewrites the whole file: without serialising them,
// concurrent changes to different keys would lose all but one.
TEST_F(AuthStoreTest, ConcurrentChangesAreAllKept) {
  AuthStore auth = files_only();
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] { EXPECT_TRUE(auth.set("KEY_" + std::to_string(t), "v").has_value()); });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(auth.read_all().value().size(), 6u);
}

}  // namespace
}  // namespace veltrani::store
