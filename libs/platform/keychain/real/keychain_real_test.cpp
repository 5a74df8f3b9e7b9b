// The client against a real Secret Service (gnome-keyring on a private
// bus, see testdata/with-private-keyring). Items that other clients wrote
// are made with libsecret directly, the way those clients would.
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/keychain/keychain.h"

// glib, gio, gobject and libsecret are not built with ThreadSanitizer: the
// atomics they synchronise with are invisible to it, so it reports races
// inside them that are not there. Only stacks through those libraries are
// silenced.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libglib-2.0.so\n"
         "race:libgobject-2.0.so\n"
         "race:libgio-2.0.so\n"
         "race:libsecret-1.so\n"
         "race:libgcrypt.so\n";
}

namespace veltrani::platform::keychain {
namespace {

constexpr char kService[] = "io.veltrani.test";

const SecretSchema kForeignSchema = {
    "org.example.OtherClient",
    SECRET_SCHEMA_NONE,
    {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
     {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// Writes an item as another program would: any bytes, any collection.
void store_foreign(const char* collection, const std::string& account, const std::string& bytes) {
  GError* error = nullptr;
  SecretValue* value = secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), "application/octet-stream");
  gboolean ok = secret_password_store_binary_sync(&kForeignSchema, collection, "foreign", value, nullptr, &error,
                                                  "service", kService, "account", account.c_str(), nullptr);
  secret_value_unref(value);
  ASSERT_TRUE(ok) << (error ? error->message : "?");
}

class RealKeyring : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("VELTRANI_PRIVATE_KEYRING_HOME") == nullptr) {
      GTEST_SKIP() << "run through testdata/with-private-keyring";
    }
  }
  Client client_;
};

TEST_F(RealKeyring, StoresReplacesAndRemoves) {
  const std::string values[] = {"", "sk-ant-plain", "ünïcödé ✓ and\nnew lines", std::string(3000, 'x')};
  for (const auto& value : values) {
    ASSERT_TRUE(client_.set(kService, "api-key/ROUND", "previous").has_value());
    auto set = client_.set(kService, "api-key/ROUND", value);
    ASSERT_TRUE(set.has_value()) << set.error().message;
    auto got = client_.get(kService, "api-key/ROUND");
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->value_or("<absent>"), value);
  }
  ASSERT_TRUE(client_.remove(kService, "api-key/ROUND").has_value());
  EXPECT_EQ(client_.get(kService, "api-key/ROUND").value(), std::nullopt);
  EXPECT_TRUE(client_.remove(kService, "api-key/ROUND").has_value()) << "removing nothing is success";
}

TEST_F(RealKeyring, ItemsAreKeyedByServiceAndAccount) {
  ASSERT_TRUE(client_.set(kService, "shared/name", "ours").has_value());
  ASSERT_TRUE(client_.set("io.veltrani.other", "shared/name", "theirs").has_value());
  ASSERT_TRUE(client_.set(kService, "shared/name#a1", "chunk").has_value());
  EXPECT_EQ(client_.get(kService, "shared/name").value(), "ours");
  EXPECT_EQ(client_.get("io.veltrani.other", "shared/name").value(), "theirs");
  EXPECT_EQ(client_.get(kService, "shared/name#a1").value(), "chunk");
  EXPECT_EQ(client_.get(kService, "shared/nam").value(), std::nullopt);
  for (auto [service, account] : {std::pair{kService, "shared/name"}, {"io.veltrani.other", "shared/name"},
                                  {kService, "shared/name#a1"}}) {
    ASSERT_TRUE(client_.remove(service, account).has_value());
  }
}

TEST_F(RealKeyring, ForeignItemsAreFoundWhateverTheirSchema) {
  store_foreign(SECRET_COLLECTION_DEFAULT, "foreign/utf8", "from elsewhere");
  EXPECT_EQ(client_.get(kService, "foreign/utf8").value(), "from elsewhere");
  ASSERT_TRUE(client_.set(kService, "foreign/utf8", "replaced").has_value());
  EXPECT_EQ(client_.get(kService, "foreign/utf8").value(), "replaced");
  ASSERT_TRUE(client_.remove(kService, "foreign/utf8").has_value());
}

TEST_F(RealKeyring, BytesThatAreNotUtf8AreRefusedOnRead) {
  store_foreign(SECRET_COLLECTION_DEFAULT, "foreign/binary", std::string("\xff\x00\xfe", 3));
  auto got = client_.get(kService, "foreign/binary");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, ErrorKind::NotUtf8);
  ASSERT_TRUE(client_.remove(kService, "foreign/binary").has_value());
}

TEST_F(RealKeyring, TwoMatchingItemsAreAmbiguousUntilRemoved) {
  store_foreign(SECRET_COLLECTION_DEFAULT, "twice", "one");
  store_foreign(SECRET_COLLECTION_SESSION, "twice", "two");
  auto got = client_.get(kService, "twice");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, ErrorKind::Ambiguous);
  EXPECT_EQ(got.error().count, 2u);
  auto set = client_.set(kService, "twice", "three");
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().kind, ErrorKind::Ambiguous);
  ASSERT_TRUE(client_.remove(kService, "twice").has_value());
  EXPECT_EQ(client_.get(kService, "twice").value(), std::nullopt);
}

// Backends are shared between threads: each thread gets its own private
// context for every call, and the connection is opened once.
TEST_F(RealKeyring, ThreadsShareOneClient) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const std::string account = "thread/" + std::to_string(t);
      for (int i = 0; i < 5; ++i) {
        const std::string value = account + "/" + std::to_string(i);
        if (!client_.set(kService, account, value)) ++failures;
        auto got = client_.get(kService, account);
        if (!got || *got != value) ++failures;
      }
      if (!client_.remove(kService, account)) ++failures;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

// Locking needs no prompt, unlocking would, and the daemon offers no quiet
// way back: this suite locks the login keyring for good, so it stays the
// last one in this file.
using RealKeyringLockedLast = RealKeyring;

TEST_F(RealKeyringLockedLast, LockedKeyringFailsWithoutPrompting) {
  ASSERT_TRUE(client_.set(kService, "locked/item", "value").has_value());
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  ASSERT_NE(service, nullptr) << error->message;
  SecretCollection* login = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                             SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_NE(login, nullptr);
  GList* objects = g_list_append(nullptr, login);
  ASSERT_EQ(secret_service_lock_sync(service, objects, nullptr, nullptr, &error), 1) << (error ? error->message : "");
  g_list_free(objects);

  Client client(Options{.timeout = std::chrono::seconds(20)});
  auto got = client.get(kService, "locked/item");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, ErrorKind::NoStorageAccess);
  auto replace = client.set(kService, "locked/item", "other");
  ASSERT_FALSE(replace.has_value());
  EXPECT_EQ(replace.error().kind, ErrorKind::NoStorageAccess);
  auto create = client.set(kService, "locked/new", "other");
  ASSERT_FALSE(create.has_value());
  EXPECT_EQ(create.error().kind, ErrorKind::NoStorageAccess);
  auto removed = client.remove(kService, "locked/item");
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().kind, ErrorKind::NoStorageAccess) << removed.error().message;
  g_object_unref(login);
  g_object_unref(service);
}

}  // namespace
}  // namespace veltrani::platform::keychain
