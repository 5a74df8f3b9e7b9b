// The integration's token on a real keyring: gnome-keyring on a private
// session bus (libs/platform/keychain/testdata/with-private-keyring). The
// token lives in the keyring and never in "kb-mcp.json".
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "api/kb/kb.h"
#include "api/testing/test_support.h"
#include "platform/keychain/keychain.h"
#include "store/secrets/secret_store.h"

namespace veltrani::api::testing {
namespace {

TEST(KbKeyring, TheTokenLivesInTheKeyringAndMovesThereFromTheRecord) {
  // Stops before any keyring is opened unless the wrapper script has set up the private one.
  if (std::getenv("VELTRANI_PRIVATE_KEYRING_HOME") == nullptr) {
    GTEST_SKIP() << "run through libs/platform/keychain/testdata/with-private-keyring";
  }
  rt::Runtime rt{2, 1};
  TempDir data;
  platform::keychain::Client keyring;
  // A token kept in the record by a run without a keyring.
  const std::string old = "vel_" + std::string(64, 'a');
  // Written before the core starts, since the boot reads it. The switch is already on, so the boot
  // may move the token before the PUT arrives; the checks hold either way.
  write_file(data.path() / "kb-mcp.json", R"({"enabled": true, "token": ")" + old + R"("})");
  auto config = ServerConfig::create(data.path());
  config.secrets = store::SecretStore::select_os();
  ASSERT_TRUE(config.secrets.in_use()) << "the probe failed on a working keyring";
  Served served(rt, std::move(config));
  auto send = [&](std::string method, std::string target, std::string body = "") {
    RequestSpec spec{std::move(method), std::move(target), {{"authorization", served.bearer()}}, std::move(body)};
    if (!spec.body.empty()) spec.headers.emplace_back("content-type", "application/json");
    return request(served.port(), spec);
  };
  // A failed read counts as no item, so a comparison fails instead of the lookup throwing.
  auto stored = [&] { return keyring.get(store::kSecretService, "kb-mcp/token").value_or(std::nullopt); };

  auto on = send("PUT", "/api/integrations/kb", R"({"enabled": true})");
  ASSERT_EQ(on.status, 200) << on.body;
  auto status = core::parse_json(on.body).value();
  // The old token is well formed, so it is moved and not replaced: clients keep working after a
  // keyring appears.
  EXPECT_EQ(status["token"], old);
  EXPECT_EQ(stored(), old);
  auto record = kb_mcp::parse_record(read_file(data.path() / "kb-mcp.json"));
  EXPECT_EQ(record.token, std::nullopt);
  EXPECT_TRUE(record.enabled);

  auto rotated = send("POST", "/api/integrations/kb/token");
  ASSERT_EQ(rotated.status, 200);
  auto fresh = core::parse_json(rotated.body).value()["token"].get<std::string>();
  EXPECT_NE(fresh, old);
  EXPECT_EQ(stored(), fresh);
  // Searches the raw text, because parse_record would read a damaged file as a record without a
  // token.
  EXPECT_EQ(read_file(data.path() / "kb-mcp.json").find(fresh), std::string::npos);
  // The keyring is not part of the temporary folder, so the item has to be removed by hand.
  ASSERT_TRUE(keyring.remove(store::kSecretService, "kb-mcp/token"));
}

}  // namespace
}  // namespace veltrani::api::testing
