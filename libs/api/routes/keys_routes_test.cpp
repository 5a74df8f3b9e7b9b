// The key and secret-storage routes over HTTP: rows from the environment
// and "auth.json", writes of the Anthropic key, and where secrets are kept.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "api/testing/chats_fixture.h"
#include "logging/log.h"
#include "store/secrets/testing/memory_backend.h"

namespace veltrani::api::testing {
namespace {

constexpr const char* kProviders = R"("providers":[{"id":"anthropic-api","envVar":"ANTHROPIC_API_KEY","label":"Anthropic"}])";

class KeyRoutes : public ChatsFixture {
 protected:
  KeyRoutes() { clear_env(); }
  ~KeyRoutes() override { clear_env(); }
  static void clear_env() {
    for (const char* name : {"ANTHROPIC_API_KEY", "VELTRANI_CUSTOM_API_KEY", "B_KEY"}) ::unsetenv(name);
  }
  std::filesystem::path auth_file() const { return data.path() / "auth.json"; }
  void auth(std::string_view json) { write_file(auth_file(), json); }
  Reply put_key(std::string id, std::string body) { return send("PUT", "/api/keys/" + id, std::move(body)); }
  static std::string row(std::string_view id, std::string_view info, std::string_view masked, std::string_view source,
                         bool shadowed) {
    const bool present = masked != "null";
    return std::string(R"({"id":")") + std::string(id) + R"(","info":)" + std::string(info) +
           R"(,"present":)" + (present ? "true" : "false") + R"(,"masked":)" + std::string(masked) +
           R"(,"source":")" + std::string(source) + R"(","shadowedByEnv":)" + (shadowed ? "true" : "false") + "}";
  }
};

TEST_F(KeyRoutes, RowsComeFromTheEnvironmentOverTheStore) {
  start();
  EXPECT_EQ(send("GET", "/api/keys").body, std::string(R"({"keys":[],)") + kProviders + "}");

  ::setenv("ANTHROPIC_API_KEY", "sk-from-env-1234", 1);
  EXPECT_EQ(send("GET", "/api/keys").body,
            R"({"keys":[)" + row("ANTHROPIC_API_KEY", R"("Anthropic")", R"({"last4":"1234","length":16})", "env", false) +
                "]," + kProviders + "}");

  // Both: the environment's value is described, the stored one shadowed.
  auth(R"({"ANTHROPIC_API_KEY":"sk-stored-abcdefgh"})");
  EXPECT_EQ(send("GET", "/api/keys").body,
            R"({"keys":[)" + row("ANTHROPIC_API_KEY", R"("Anthropic")", R"({"last4":"1234","length":16})", "env", true) +
                "]," + kProviders + "}");

  // A variable set but empty supplies nothing.
  ::setenv("ANTHROPIC_API_KEY", "", 1);
  EXPECT_EQ(json(send("GET", "/api/keys"))["keys"][0].dump(),
            row("ANTHROPIC_API_KEY", R"("Anthropic")", R"({"last4":"efgh","length":18})", "file", false));
}

TEST_F(KeyRoutes, StoredNamesFollowInOrderWithoutTheBindingOrTheCustomKeysEnd) {
  // Characters are scalar values: "€" and "𝄞" are one each.
  auth(R"({"Z_KEY":"abc","VELTRANI_CUSTOM_BINDING":"{\"nonce\":\"n\",\"baseUrl\":\"http://x\",\"authMode\":\"apiKey\"}",
          "VELTRANI_CUSTOM_API_KEY":"custom-secret-1","B_KEY":"clé-€𝄞xy"})");
  start();
  ::setenv("B_KEY", "", 1);
  const auto keys = json(send("GET", "/api/keys"))["keys"];
  ASSERT_EQ(keys.size(), 3u) << keys.dump();
  EXPECT_EQ(keys[0].dump(), row("B_KEY", "null", R"({"last4":"€𝄞xy","length":8})", "file", false));
  EXPECT_EQ(keys[1].dump(), row("VELTRANI_CUSTOM_API_KEY", "null", R"({"last4":null,"length":15})", "file", false));
  EXPECT_EQ(keys[2].dump(), row("Z_KEY", "null", R"({"last4":"abc","length":3})", "file", false));

  // The Anthropic row leads when present, and is not listed twice.
  ASSERT_EQ(put_key("ANTHROPIC_API_KEY", R"({"value":"sk-ant-0123456789"})").status, 200);
  const auto again = json(send("GET", "/api/keys"))["keys"];
  ASSERT_EQ(again.size(), 4u) << again.dump();
  EXPECT_EQ(again[0]["id"], "ANTHROPIC_API_KEY");
  EXPECT_EQ(again[0]["info"], "Anthropic");
  EXPECT_EQ(again[1]["id"], "B_KEY");
}

TEST_F(KeyRoutes, PutTrimsTheKeyAndRefusesAnythingButOneWholeToken) {
  start();
  logging::ScopedCapture log;
  const std::string white = "the key must be a single token with no whitespace";
  const std::string truncated = "the key looks truncated (fewer than 12 characters) — paste the whole value";
  struct Case {
    std::string body;
    int status;
    std::string error_or_stored;
  } cases[] = {
      {R"({"value":"  sk-ant-1234567  "})", 200, "sk-ant-1234567"},
      {R"({"value":"sk-ant-7654321\n"})", 200, "sk-ant-7654321"},
      {"{\"value\":\"\u3000\u00a0sk-ant-abcdefg\u2029\"}", 200, "sk-ant-abcdefg"},
      {R"({"value":"abcdefghijkl"})", 200, "abcdefghijkl"},
      {R"({"value":" abcdefghijk "})", 400, truncated},
      // Eleven characters in twenty-two bytes are still too few.
      {R"({"value":"ééééééééééé"})", 400, truncated},
      // White space is examined before length.
      {R"({"value":"sk ant"})", 400, white},
      {"{\"value\":\"sk-ant\u3000123456789\"}", 400, white},
      {R"({"value":"sk-ant-12345\n6789"})", 400, white},
      {R"({"value":" \t\n"})", 400, white},
      {R"({"value":""})", 400, white},
      {R"({"value":123456789012345})", 400, white},
      {R"({"value":null})", 400, white},
      {R"({"key":"sk-ant-123456789"})", 400, white},
      {R"(["sk-ant-123456789"])", 400, white},
  };
  std::string stored;
  for (const auto& c : cases) {
    auto reply = put_key("ANTHROPIC_API_KEY", c.body);
    ASSERT_EQ(reply.status, c.status) << c.body << " " << reply.body;
    if (c.status == 200) {
      stored = c.error_or_stored;
      EXPECT_EQ(json(reply)["status"].dump(),
                row("ANTHROPIC_API_KEY", "null",
                    R"({"last4":")" + stored.substr(stored.size() - 4) + R"(","length":)" +
                        std::to_string(stored.size()) + "}",
                    "file", false));
    } else {
      EXPECT_EQ(json(reply)["error"], c.error_or_stored) << c.body;
    }
    // A refusal leaves the last stored key in place.
    EXPECT_EQ(core::parse_json(read_file(auth_file())).value()["ANTHROPIC_API_KEY"], stored) << c.body;
  }
  for (const auto& record : log.records()) {
    std::string all = record.message;
    for (const auto& [k, v] : record.fields) all += " " + v;
    EXPECT_EQ(all.find("sk-ant"), std::string::npos) << all;
  }
}

TEST_F(KeyRoutes, OnlyTheAnthropicKeyIsWritableAndItsBodyIsReadFirst) {
  start();
  for (const char* method : {"PUT", "DELETE"}) {
    auto reply = send(method, "/api/keys/OPENAI_API_KEY", method == std::string("PUT") ? R"({"value":"x"})" : "");
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body, R"({"error":"OPENAI_API_KEY is not a writable key"})");
    auto quoted = send(method, "/api/keys/a%22b%FF", method == std::string("PUT") ? R"({"value":"x"})" : "");
    EXPECT_EQ(quoted.body, "{\"error\":\"a\\\"b\xef\xbf\xbd is not a writable key\"}");
  }
  // The body is judged before the name.
  auto unreadable = send("PUT", "/api/keys/OPENAI_API_KEY", "{not json");
  EXPECT_EQ(unreadable.status, 400);
  EXPECT_TRUE(unreadable.body.starts_with("the request body is not valid JSON")) << unreadable.body;
  EXPECT_FALSE(std::filesystem::exists(auth_file()));
}

TEST_F(KeyRoutes, DeleteForgetsTheStoredKeyAndShowsTheEnvironmentsStill) {
  start();
  const std::string gone = row("ANTHROPIC_API_KEY", "null", "null", "none", false);
  EXPECT_EQ(send("DELETE", "/api/keys/ANTHROPIC_API_KEY").body, R"({"status":)" + gone + "}");

  auth(R"({"ANTHROPIC_API_KEY":"sk-stored-abcdefgh","Z_KEY":"zzz"})");
  ::setenv("ANTHROPIC_API_KEY", "sk-env-key-0000", 1);
  EXPECT_EQ(send("DELETE", "/api/keys/ANTHROPIC_API_KEY").body,
            R"({"status":)" + row("ANTHROPIC_API_KEY", "null", R"({"last4":"0000","length":15})", "env", false) + "}");
  EXPECT_EQ(compact(core::parse_json(read_file(auth_file())).value()), R"({"Z_KEY":"zzz"})");
}

TEST_F(KeyRoutes, AStoreThatFailsAnswers500OnWritesAndNothingOnReads) {
  start();
  std::filesystem::create_directories(auth_file());
  ::setenv("ANTHROPIC_API_KEY", "sk-from-env-1234", 1);
  auto listed = send("GET", "/api/keys");
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body,
            R"({"keys":[)" + row("ANTHROPIC_API_KEY", R"("Anthropic")", R"({"last4":"1234","length":16})", "env", false) +
                "]," + kProviders + "}");
  for (const auto& [method, body] : {std::pair{"PUT", R"({"value":"sk-ant-0123456789"})"}, std::pair{"DELETE", ""}}) {
    auto reply = send(method, "/api/keys/ANTHROPIC_API_KEY", body);
    EXPECT_EQ(reply.status, 500) << method;
    EXPECT_TRUE(json(reply)["error"].get<std::string>().starts_with("your input could not be saved: I/O error at "))
        << reply.body;
  }
}

TEST_F(KeyRoutes, AKeyringThatRefusesTheWriteAnswers500AndKeepsNothing) {
  auto backend = std::make_shared<store::MemoryBackend>();
  auto config = ServerConfig::create(data.path());
  config.secrets = store::SecretStore::select(backend);
  ASSERT_TRUE(config.secrets.in_use());
  backend->fail_when([](store::MemoryBackend::Op op, std::string_view) -> std::optional<store::SecretError> {
    if (op != store::MemoryBackend::Op::Set) return std::nullopt;
    return store::SecretError::unavailable("the keyring is locked");
  });
  served.emplace(rt, std::move(config));
  auto reply = put_key("ANTHROPIC_API_KEY", R"({"value":"sk-ant-0123456789"})");
  EXPECT_EQ(reply.status, 500);
  EXPECT_TRUE(json(reply)["error"].get<std::string>().starts_with("your input could not be saved: ")) << reply.body;
  EXPECT_EQ(json(send("GET", "/api/keys"))["keys"], core::Json::array());
  EXPECT_EQ(send("GET", "/api/security").body, R"({"secretStorage":"keychain","keychainName":"the system keyring"})");
}

TEST_F(KeyRoutes, SecurityWithoutAKeyringNamesFiles) {
  start();
  auto reply = send("GET", "/api/security");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"secretStorage":"file","keychainName":null})");
}

}  // namespace
}  // namespace veltrani::api::testing
