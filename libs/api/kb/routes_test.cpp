// The integration's three routes on a served core.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

#include "api/kb/kb.h"
#include "api/remote/devices.h"
#include "api/state.h"
#include "api/testing/test_support.h"
#include "platform/rt/runtime.h"

namespace veltrani::api::kb_mcp {
namespace {

using core::Json;
using namespace api::testing;

// Runs a served core over a temporary folder. The core is optional so that a test can end it and
// start another on the same folder, while the runtime and the folder stay.
class KbRoutes : public ::testing::Test {
 protected:
  void SetUp() override { core.emplace(rt, ServerConfig::create(data.path())); }
  void TearDown() override { core.reset(); }

  Reply send(std::string method, std::string target, std::string body = {},
             std::optional<std::string> bearer = std::nullopt) {
    // bearer is the whole header value, with its "Bearer " in front; left out, the request carries
    // the core's own.
    RequestSpec spec{std::move(method), std::move(target), {{"authorization", bearer.value_or(core->bearer())}}, std::move(body)};
    if (!spec.body.empty()) spec.headers.emplace_back("content-type", "application/json");
    return request(core->port(), spec);
  }
  // Parses without exceptions: a broken body gives a discarded value, on which the checks then
  // fail.
  static Json json(const Reply& r) { return Json::parse(r.body, nullptr, false); }

  rt::Runtime rt{3, 2};
  TempDir data;
  std::optional<Served> core;
};

TEST_F(KbRoutes, RefusesABodyWithoutABooleanSwitch) {
  // Neither 1 nor null nor the text "true" stands in for a boolean.
  for (const std::string body : {R"({"enabled": "true"})", "{}", "[true]", R"({"enabled": null})", R"({"enabled": 1})"}) {
    auto r = send("PUT", "/api/integrations/kb", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, R"({"error":"the body must carry {enabled: boolean}"})") << body;
  }
  EXPECT_EQ(send("PUT", "/api/integrations/kb", "{broken").status, 400);
  // The refusals come before any change, so no record was created.
  EXPECT_FALSE(std::filesystem::exists(data.path() / "kb-mcp.json"));
}

TEST_F(KbRoutes, TurnsOnRotatesAndTurnsOff) {
  // Turning off what is already off is a success, not a conflict.
  auto off = send("PUT", "/api/integrations/kb", R"({"enabled": false})");
  EXPECT_EQ(off.status, 200);
  EXPECT_EQ(off.body,
            R"({"enabled":false,"running":false,"url":null,"port":null,"token":null,"portChanged":false,"error":null})");
  auto not_on = send("POST", "/api/integrations/kb/token");
  // The 409 and its "code" let a client tell a switched-off integration from a failure, which
  // answers 500 without a code.
  EXPECT_EQ(not_on.status, 409);
  EXPECT_EQ(not_on.body, R"({"error":"the knowledge-base integration is off","code":"kb_disabled"})");

  // The "port" in the body has no effect; the server chooses its own.
  auto on = send("PUT", "/api/integrations/kb", R"({"enabled": true, "port": 9})");
  ASSERT_EQ(on.status, 200) << on.body;
  Json first = json(on);
  EXPECT_EQ(first["running"], true);
  EXPECT_NE(first["port"], 9);
  EXPECT_EQ(first["error"], nullptr);
  auto again = json(send("PUT", "/api/integrations/kb", R"({"enabled": true})"));
  EXPECT_EQ(again["port"], first["port"]);
  EXPECT_EQ(again["token"], first["token"]);

  // The body is not JSON although it is labelled so, and the rotation still succeeds: this route
  // does not depend on it.
  auto rotated = send("POST", "/api/integrations/kb/token", "ignored");
  ASSERT_EQ(rotated.status, 200);
  EXPECT_EQ(json(rotated)["port"], first["port"]);
  EXPECT_NE(json(rotated)["token"], first["token"]);
  EXPECT_TRUE(well_formed_token(json(rotated)["token"].get<std::string>()));

  auto read = send("GET", "/api/integrations/kb");
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(json(read), json(rotated));
  std::vector<std::string> keys;
  const Json shown = json(read);
  for (const auto& [k, v] : shown.items()) keys.push_back(k);
  // The order counts as well as the names; comparing two objects read from the same route would
  // not show a change in it.
  EXPECT_EQ(keys, (std::vector<std::string>{"enabled", "running", "url", "port", "token", "portChanged", "error"}));

  auto down = json(send("PUT", "/api/integrations/kb", R"({"enabled": false})"));
  EXPECT_EQ(down["running"], false);
  // The record keeps the port while the integration is off, so that the next start can return to
  // the same address.
  EXPECT_EQ(parse_record(read_file(data.path() / "kb-mcp.json")).port, first["port"].get<std::uint16_t>());
}

TEST_F(KbRoutes, ARemoteDeviceSeesNoToken) {
  ASSERT_EQ(send("PUT", "/api/integrations/kb", R"({"enabled": true})").status, 200);
  // Adds the device straight to the running core's store, which gives a valid remote token without
  // a pairing exchange.
  auto phone = core->state().remote->device_store->add("Phone").value();
  auto remote = send("GET", "/api/integrations/kb", "", "Bearer " + phone.token.expose());
  ASSERT_EQ(remote.status, 200);
  // Just the token is withheld: the remote device still gets a 200 and sees that the server runs.
  // The core's own bearer, below, still gets the token.
  EXPECT_EQ(json(remote)["token"], nullptr);
  EXPECT_EQ(json(remote)["running"], true);
  EXPECT_TRUE(json(send("GET", "/api/integrations/kb"))["token"].is_string());
}

TEST_F(KbRoutes, AFailedTurningOnShowsInTheStatusUntilASuccess) {
  // A directory in the record's place makes the save fail; it is empty, so the plain remove below
  // clears the way again.
  std::filesystem::create_directories(data.path() / "kb-mcp.json");
  auto failed = send("PUT", "/api/integrations/kb", R"({"enabled": true})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_TRUE(json(failed)["error"].get<std::string>().starts_with("could not save the integration settings: "));
  EXPECT_FALSE(json(failed).contains("code"));
  std::filesystem::remove(data.path() / "kb-mcp.json");
  auto ok = json(send("PUT", "/api/integrations/kb", R"({"enabled": true})"));
  EXPECT_EQ(ok["error"], nullptr);
  EXPECT_EQ(json(send("GET", "/api/integrations/kb"))["error"], nullptr);
}

// The core starts the server its record asks for, and stops it with itself.
TEST_F(KbRoutes, TheCoreBootsTheServerAndStopsItWhenItStops) {
  // The core from SetUp has to go first: the record is read at start, so only a new core will act
  // on it.
  core.reset();
  write_file(data.path() / "kb-mcp.json", R"({"enabled": true})");
  core.emplace(rt, ServerConfig::create(data.path()));
  Json s;
  // The core may answer before its boot has finished, so the status is polled, 100 times 20 ms or
  // about two seconds at most.
  for (int i = 0; i < 100; ++i) {
    s = json(send("GET", "/api/integrations/kb"));
    if (s["running"] == true) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(s["running"], true);
  const auto port = s["port"].get<std::uint16_t>();
  EXPECT_TRUE(http::testing::connect_to(port).fd() >= 0);
  core->stop();
  EXPECT_FALSE(http::testing::connect_to(port).fd() >= 0);
  // Stopping the core does not turn the switch off, so the next core on this folder starts the
  // server again.
  EXPECT_EQ(parse_record(read_file(data.path() / "kb-mcp.json")).enabled, true);
}

}  // namespace
}  // namespace veltrani::api::kb_mcp
