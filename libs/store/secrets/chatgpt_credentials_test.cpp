/*
 * Exercises the credentials file against a temporary directory and an in-memory keyring. The tests
 * go through the class and then look behind it, at the raw file with on_disk and at the raw
 * keyring item with peek, to see where each token ended up. Others plant a file or an item first,
 * or make the backend fail, and check what read, write and migration do with it. Many compare
 * dumped text instead of parsed values, because member order and repeated members are part of what
 * is checked. The last one covers the start-up migration and its log records.
 */
#include "store/secrets/chatgpt_credentials.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "logging/log.h"
#include "store/secrets/migrate.h"
#include "store/secrets/testing/memory_backend.h"

namespace veltrani::store {
namespace {

namespace fs = std::filesystem;
using core::Json;
using Op = MemoryBackend::Op;

// A mistyped literal makes value() throw, so the test fails at once instead of going on with an
// empty record.
Json parse(std::string_view text) { return core::parse_json(text).value(); }

// Gives each test its own directory and its own backend. The fixture keeps a pointer to that
// backend, so a test can plant, inspect or fail items behind the store that the class uses.
class CredentialFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "veltrani-cred-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so it needs a writable buffer and not a literal.
    root_ = ::mkdtemp(pattern.data());
  }
  void TearDown() override { fs::remove_all(root_); }

  SecretStore keyring() {
    SecretStore store = SecretStore::select(memory_);
    // An EXPECT and not an ASSERT, because a fatal assertion returns without a value and cannot
    // stand in a function that returns one.
    EXPECT_TRUE(store.in_use());
    return store;
  }
  // The default argument is a store that is not in use, so chatgpt() is the case without a
  // keyring.
  ChatGptCredentialsFile chatgpt(SecretStore store = {}) {
    return ChatGptCredentialsFile(core::DataDir(root_)).with_secrets(std::move(store));
  }
  // Reads the file directly, because read() would put the keyring's tokens back and hide whether
  // they had left the file.
  Json on_disk() const {
    std::ifstream in(root_ / "chatgpt-credentials.json");
    std::stringstream ss;
    ss << in.rdbuf();
    return parse(ss.str());
  }
  // The temporary stream closes at the end of the statement, so the text is in the file when this
  // returns.
  void write_text(const fs::path& name, const std::string& text) const { std::ofstream(root_ / name) << text; }

  fs::path root_;
  std::shared_ptr<MemoryBackend> memory_ = std::make_shared<MemoryBackend>();
};

// The tokens stand in another order than the one they are taken in, with expiresAt between them,
// so a test can see both the reordering and what stays behind.
const char kRecord[] = R"({
  "account": {"email": "l@example.org",
              "tokens": {"refreshToken": "rt", "expiresAt": 5, "idToken": "id", "accessToken": "at"}},
  "plan": "plus"
})";

TEST(TakeTokenSecrets, TakesTheThreeTokensInTheirOwnOrder) {
  Json record = parse(kRecord);
  Json taken = credentials::take_token_secrets(record);
  EXPECT_EQ(taken.dump(), R"({"idToken":"id","accessToken":"at","refreshToken":"rt"})");
  EXPECT_EQ(record["account"]["tokens"].dump(), R"({"expiresAt":5})");

  // Each record stops the search at a different point: tokens is a string, account is a number,
  // the record is an array, account is absent.
  for (const char* other : {R"({"account": {"tokens": "x"}})", R"({"account": 3})", R"([1])", R"({})"}) {
    Json unchanged = parse(other);
    EXPECT_TRUE(credentials::take_token_secrets(unchanged).empty());
    EXPECT_EQ(unchanged, parse(other));
  }
}

// A record the reader refuses for a repeated member must still give up
// every copy of a token, and come back as it was.
const char kRepeatedTokens[] =
    R"({"account":{"tokens":{"accessToken":"a1","expiresAt":5,"idToken":"id","accessToken":"a2"}}})";

TEST(TakeTokenSecrets, TakesEveryOccurrenceOfARepeatedToken) {
  Json record = parse(kRepeatedTokens);
  Json taken = credentials::take_token_secrets(record);
  EXPECT_EQ(taken.dump(), R"({"idToken":"id","accessToken":"a1","accessToken":"a2"})");
  EXPECT_EQ(record["account"]["tokens"].dump(), R"({"expiresAt":5})");
}

TEST_F(CredentialFiles, ARepeatedTokenLeavesTheFileWholeAndComesBackRepeated) {
  write_text("chatgpt-credentials.json", kRepeatedTokens);
  auto file = chatgpt(keyring());
  // The count is of occurrences, not of names: one idToken and two accessToken make 3.
  EXPECT_EQ(file.migrate_to_keychain().value(), 3u);
  EXPECT_EQ(on_disk()["account"]["tokens"].dump(), R"({"expiresAt":5})");
  EXPECT_EQ(file.read().value()->dump(),
            R"({"account":{"tokens":{"expiresAt":5,"idToken":"id","accessToken":"a1","accessToken":"a2"}}})");

  // The same record again, now through write, which has to split it just as the migration did.
  ASSERT_TRUE(file.write(parse(kRepeatedTokens)).has_value());
  EXPECT_EQ(on_disk()["account"]["tokens"].dump(), R"({"expiresAt":5})");
  EXPECT_EQ(memory_->peek("chatgpt/tokens"), R"({"idToken":"id","accessToken":"a1","accessToken":"a2"})");
}

TEST_F(CredentialFiles, WithAKeyringTokensLeaveTheFileAndComeBackAfterTheOtherMembers) {
  auto file = chatgpt(keyring());
  ASSERT_TRUE(file.write(parse(kRecord)).has_value());
  EXPECT_EQ(on_disk()["account"]["tokens"].dump(), R"({"expiresAt":5})");
  EXPECT_EQ(memory_->peek("chatgpt/tokens"), R"({"idToken":"id","accessToken":"at","refreshToken":"rt"})");

  auto back = file.read();
  ASSERT_TRUE(back.has_value() && back->has_value());
  EXPECT_EQ((**back)["account"]["tokens"].dump(),
            R"({"expiresAt":5,"idToken":"id","accessToken":"at","refreshToken":"rt"})");
  EXPECT_EQ((**back)["plan"], "plus");

  struct stat st {};
  // The mask drops the file type bits from st_mode and leaves the permissions, which must be read
  // and write for the owner alone.
  ASSERT_EQ(::stat((root_ / "chatgpt-credentials.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(CredentialFiles, RecordsWithoutATokensObjectPassUnchangedAndClearTheItem) {
  auto file = chatgpt(keyring());
  // A leftover item gives the write something to clear; without it the check for an absent item
  // would prove nothing.
  memory_->put("chatgpt/tokens", R"({"idToken":"stale"})");
  for (const char* text : {R"({"account": {"email": "x"}})", R"({"account": {"tokens": ["x"]}})"}) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(file.write(parse(text)).has_value());
    EXPECT_FALSE(memory_->peek("chatgpt/tokens").has_value());
    EXPECT_EQ(on_disk(), parse(text));
    EXPECT_EQ(file.read().value(), parse(text));
    // Planted again for the next round, since this round's write removed it.
    memory_->put("chatgpt/tokens", R"({"idToken":"stale"})");
  }
}

TEST_F(CredentialFiles, TokensInTheFileWinOverTheKeyring) {
  write_text("chatgpt-credentials.json", R"({"account": {"tokens": {"accessToken": "file"}}})");
  memory_->put("chatgpt/tokens", R"({"accessToken":"keyring","refreshToken":"rt"})");
  // The refreshToken in the keyring must not show up either: a token in the file rules out the
  // whole item, not just the member of the same name.
  EXPECT_EQ(chatgpt(keyring()).read().value()->dump(), R"({"account":{"tokens":{"accessToken":"file"}}})");
}

TEST_F(CredentialFiles, ATokenItemThatIsNotAnObjectIsAnError) {
  // The tokens object has to be there and hold no token, or read would return before it looked at
  // the keyring item.
  write_text("chatgpt-credentials.json", R"({"account": {"tokens": {}}})");
  memory_->put("chatgpt/tokens", R"(["id"])");
  auto read = chatgpt(keyring()).read();
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message(), "a keychain entry is unreadable (chatgpt/tokens): the token set is not a JSON object");
}

TEST_F(CredentialFiles, AKeyringFailureOnWriteLeavesTheFileAlone) {
  auto file = chatgpt(keyring());
  ASSERT_TRUE(file.write(parse(kRecord)).has_value());
  // Set after the first write, so that a good file exists to compare with. The callback ignores
  // the operation and fails them all.
  memory_->fail_when([](Op, std::string_view) { return std::optional(SecretError::unavailable("platform failure: x")); });
  auto failed = file.write(parse(R"({"account": {"tokens": {"idToken": "new"}}, "plan": "pro"})"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().is<SecretError>());
  // The failed write carried the plan "pro", so "plus" shows that the file was not rewritten.
  EXPECT_EQ(on_disk()["plan"], "plus");
}

TEST_F(CredentialFiles, WithoutAKeyringEverythingStaysInTheFile) {
  auto file = chatgpt();
  // No file has been written yet: that is an empty optional and not an error.
  EXPECT_EQ(file.read().value(), std::nullopt);
  ASSERT_TRUE(file.write(parse(kRecord)).has_value());
  EXPECT_EQ(on_disk(), parse(kRecord));
  EXPECT_EQ(file.read().value(), parse(kRecord));
  EXPECT_EQ(file.migrate_to_keychain().value(), 0u);
}

TEST_F(CredentialFiles, MigrationMovesTokensOnceAndOnlyAfterReadingThemBack) {
  write_text("chatgpt-credentials.json", kRecord);
  auto file = chatgpt(keyring());
  EXPECT_EQ(file.migrate_to_keychain().value(), 3u);
  EXPECT_EQ(on_disk()["account"]["tokens"].dump(), R"({"expiresAt":5})");
  EXPECT_EQ(file.read().value(), parse(R"({
    "account": {"email": "l@example.org", "tokens": {"expiresAt": 5, "idToken": "id", "accessToken": "at",
                "refreshToken": "rt"}},
    "plan": "plus"})"));
  // The second run finds no token in the file and returns 0, and the item from the first run
  // stays.
  EXPECT_EQ(file.migrate_to_keychain().value(), 0u);

  // A keyring that does not give the value back keeps the file as it was.
  write_text("chatgpt-credentials.json", kRecord);
  // Reads fail while other operations go through, so the error comes from a read and not from
  // storing the value.
  memory_->fail_when([](Op op, std::string_view) -> std::optional<SecretError> {
    if (op == Op::Get) return SecretError::unavailable("platform failure: read");
    return std::nullopt;
  });
  auto failed = file.migrate_to_keychain();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(on_disk(), parse(kRecord));
}

TEST_F(CredentialFiles, StartUpMigrationReportsAndSurvivesABrokenFile) {
  write_text("auth.json", R"({"A_KEY": "a", "B_KEY": "b"})");
  write_text("chatgpt-credentials.json", "{broken");
  SecretStore store = keyring();
  // Has to be in place before the migration runs, or its records would be missed.
  logging::ScopedCapture capture;
  auto result = migrate::migrate_plaintext(core::DataDir(root_), store);
  EXPECT_EQ(result.api_keys, 2u);
  EXPECT_EQ(result.chatgpt_tokens, 0u);
  // The unreadable credentials file counts as one failure and does not keep the two keys of
  // auth.json from moving.
  EXPECT_EQ(result.failed, 1u);

  auto records = capture.records();
  // The order matters: the warning about the tokens comes first, then the summary of what moved.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "ChatGPT tokens were not moved to the keychain this launch");
  EXPECT_EQ(records[0].field("file"), "chatgpt-credentials.json");
  EXPECT_EQ(records[1].message, "moved plaintext credentials into the system keychain");
  EXPECT_EQ(records[1].field("migrated"), "2");
  EXPECT_EQ(records[1].field("api_keys"), "2");
  EXPECT_EQ(records[1].field("chatgpt_tokens"), "0");
  EXPECT_EQ(records[1].field("backend"), "the system keyring");

  // With a store that is not in use there is nothing to move to, so even the broken file is not
  // counted as a failure.
  auto empty = migrate::migrate_plaintext(core::DataDir(root_), SecretStore());
  EXPECT_EQ(empty.api_keys + empty.chatgpt_tokens + empty.failed, 0u);
}

}  // namespace
}  // namespace veltrani::store
