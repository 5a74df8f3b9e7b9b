// The plan routes over HTTP: dispatch and refusals, remote devices kept
// from starting a sign-in, the one-time browser hand-off, the Claude Code
// version route, and a whole ChatGPT sign-in through the loopback sign-in
// service with curl following the hand-off as a browser would.
#include "api/routes/subscriptions.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "bridge/release/testing/gpg_signer.h"
#include "api/testing/claude_release.h"
#include "api/testing/test_support.h"
#include "providers/chatgpt/testing/account.h"

namespace veltrani::api::testing {
namespace {

using core::Json;
using namespace std::chrono_literals;

constexpr std::string_view kSignInOnServer =
    R"({"error":"sign in on the server machine: open Veltrani there and connect from Settings","code":"sign_in_on_server"})";
constexpr std::string_view kExpired = R"({"error":"this browser action is expired or already used"})";

// Each test gets its own data folder, its own local ChatGPT account service and at most one
// server. The helpers read `served`, so a test has to call `start()` before any of them.
class PlanRoutes : public ::testing::Test {
 protected:
  // The server goes down first, while the runtime, the folders and the account it was started with
  // still exist. Reverse member order gives the same result only as long as `served` stays the
  // last member.
  ~PlanRoutes() override { served.reset(); }

  // Without the flag the server has no ChatGPT account and that plan answers "not configured".
  // With it, both ChatGPT endpoints point at the local `account` member, so a sign-in never leaves
  // the machine.
  void start(bool chatgpt_account = false) {
    auto config = ServerConfig::create(data.path());
    config.chatgpt_account = chatgpt_account;
    if (chatgpt_account) config.chatgpt_endpoints = {account.service.issuer(), account.backend.api_base()};
    config.claude.env_overlay["VELTRANI_TEST_RECORD"] = record.path().string();
    served.emplace(rt, std::move(config));
  }
  std::string bearer() const { return served->bearer(); }
  // Leaving out `auth` sends the server's own bearer token here, whereas in `get_path` it sends no
  // authorization header at all. The content type is fixed, so a request without one has to be
  // built by hand.
  Reply post(std::string_view body, std::optional<std::string> auth = std::nullopt) {
    return request(served->port(), {"POST", "/api/subscriptions",
                                    {{"authorization", auth.value_or(bearer())}, {"content-type", "application/json"}},
                                    std::string(body)});
  }
  // A call without `auth` is truly anonymous, which the 401 check and the browser hand-off depend
  // on.
  Reply get_path(std::string target, std::optional<std::string> auth = std::nullopt) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (auth) headers.emplace_back("authorization", *auth);
    return get(served->port(), std::move(target), std::move(headers));
  }
  // EXPECT rather than ASSERT, since gtest's fatal assertions cannot be used in a function that
  // returns a value. A body that does not parse yields a null value instead of throwing.
  Json providers() {
    auto reply = get_path("/api/subscriptions", bearer());
    EXPECT_EQ(reply.status, 200) << reply.body;
    return core::parse_json(reply.body).value_or(Json())["providers"];
  }
  // Registers a device directly in the running server's store, so no pairing has to go over HTTP
  // first.
  std::string device_bearer() {
    return "Bearer " + served->state().remote->device_store->add("Phone").value().token.expose();
  }
  // Checks every 25 ms and once more after the deadline, so a condition that turns true during the
  // last sleep still counts and a zero limit still tests once. Callers let `done` store the last
  // answer it saw and print that on failure.
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      std::this_thread::sleep_for(25ms);
    }
    return done();
  }

  rt::Runtime rt{2, 1};
  TempDir data;
  TempFolder record;
  providers::chatgpt::testing::Account account;
  std::optional<Served> served;
};

// The order matters beyond this test: the others read ChatGPT as entry 0 and Claude as entry 1.
TEST_F(PlanRoutes, StatusListsBothPlansChatGptFirst) {
  start();
  const Json list = providers();
  ASSERT_EQ(list.size(), 2u);
  // The whole entry is compared as text, so a field that is added, dropped or moved fails here.
  EXPECT_EQ(core::dump_compact(list[0]).value(),
            R"({"id":"chatgpt","available":false,"connected":false,"pending":false,"backgroundConsent":false,)"
            R"("account":null,"lastError":"not configured"})");
  EXPECT_EQ(list[1]["id"], "claude");
  EXPECT_EQ(list[1]["installDetail"], "not installed") << "the boot refresh ran";
  EXPECT_EQ(get_path("/api/subscriptions").status, 401);
}

TEST_F(PlanRoutes, OperationsAreDispatchedOrRefused) {
  start();
  // The answer has to repeat all 10,240 characters, so the op is not cut short in the refusal.
  const std::string long_op(10'240, 'x');
  struct Case {
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {"[]", 400, R"({"error":"unknown provider \"\""})"},
      {"{}", 400, R"({"error":"unknown provider \"\""})"},
      {R"({"providerId": 7, "op": "login"})", 400, R"({"error":"unknown provider \"\""})"},
      {R"({"providerId": "ChatGPT", "op": "login"})", 400, R"({"error":"unknown provider \"ChatGPT\""})"},
      {R"({"providerId": "claude", "op": "open"})", 400, R"({"error":"unknown op \"open\" for the Claude connection"})"},
      {R"({"providerId": "claude", "op": "logout"})", 400, R"({"error":"unknown op \"logout\" for the Claude connection"})"},
      {R"({"providerId": "claude"})", 400, R"({"error":"unknown op \"\" for the Claude connection"})"},
      {R"({"providerId": "claude", "op": "a\"b\\c\n\u0001"})", 400,
       R"({"error":"unknown op \"a\\\"b\\\\c\\n\\u{1}\" for the Claude connection"})"},
      {R"({"providerId": "claude", "op": ")" + long_op + R"("})", 400,
       R"({"error":"unknown op \")" + long_op + R"(\" for the Claude connection"})"},
      {R"({"providerId": "claude", "op": "cancel"})", 200, R"({"ok":true})"},
      {R"({"providerId": "claude", "op": "disconnect"})", 200, R"({"ok":true})"},
      {R"({"providerId": "chatgpt", "op": "open"})", 400, R"({"error":"the ChatGPT connection is not configured"})"},
  };
  for (const auto& c : cases) {
    auto reply = post(c.body);
    // Only the first 80 characters of the body go into a failure message, because of the very long
    // op.
    EXPECT_EQ(reply.status, c.status) << c.body.substr(0, 80);
    EXPECT_EQ(reply.body, c.answer) << c.body.substr(0, 80);
  }
  EXPECT_EQ(post("{").status, 400);
  // The same `{}` with a content type got 400 in the table, so the missing header alone accounts
  // for the 415.
  auto untyped = request(served->port(), {"POST", "/api/subscriptions", {{"authorization", bearer()}}, "{}"});
  EXPECT_EQ(untyped.status, 415);
  EXPECT_EQ(providers()[1]["connected"], false) << "a disconnect without sign-in data still reads signed out";
}

// ChatGPT is not configured here and Claude has no "open" op, yet a device gets 403 for both. The
// device check therefore comes before the provider looks at the op.
TEST_F(PlanRoutes, ARemoteDeviceCannotStartASignIn) {
  start();
  const std::string device = device_bearer();
  for (const char* provider : {"chatgpt", "claude"}) {
    for (const char* op : {"open", "login", "retry"}) {
      auto reply = post(fmt::format(R"({{"providerId": "{}", "op": "{}"}})", provider, op), device);
      EXPECT_EQ(reply.status, 403) << provider << " " << op;
      EXPECT_EQ(reply.body, kSignInOnServer) << provider << " " << op;
    }
  }
  // The other operations reach their provider.
  auto consent = post(R"({"providerId": "chatgpt", "op": "consent", "allowed": true})", device);
  EXPECT_EQ(consent.body, R"({"error":"the ChatGPT connection is not configured"})");
  EXPECT_EQ(post(R"({"providerId": "claude", "op": "cancel"})", device).body, R"({"ok":true})");
  // A misspelt provider is still a 400 for a device, since the 403 covers known providers only.
  EXPECT_EQ(post(R"({"providerId": "ChatGPT", "op": "login"})", device).status, 400);
}

TEST_F(PlanRoutes, ABrowserHandOffIsTakenOnceWithoutAToken) {
  start();
  auto& state = served->state();
  const std::string address = "https://auth.example.test/authorize?client_id=a&state=b";
  const std::string id = state.mint_browser_action("chatgpt", address).value();
  // No authorization header is sent: the id in the address is all the browser has to present.
  auto first = get_path("/api/subscriptions/browser?id=" + id);
  EXPECT_EQ(first.status, 302);
  EXPECT_EQ(first.header("location").value_or(""), address);
  EXPECT_EQ(first.body, "");
  // A used, a missing and an unknown id get the same answer, so a caller cannot tell them apart.
  for (const std::string& target : {"/api/subscriptions/browser?id=" + id, std::string("/api/subscriptions/browser"),
                                   std::string("/api/subscriptions/browser?id=act_unknown")}) {
    auto again = get_path(target);
    EXPECT_EQ(again.status, 410) << target;
    EXPECT_EQ(again.body, kExpired) << target;
  }
  const std::string twice = state.mint_browser_action("chatgpt", address).value();
  // The id is fresh, so it is the repeated parameter that is refused.
  EXPECT_EQ(get_path("/api/subscriptions/browser?id=" + twice + "&id=" + twice).status, 400);
  // A hand-off lives 120 s.
  const auto now = std::chrono::steady_clock::now();
  const std::string old = state.mint_browser_action("chatgpt", address).value();
  // Passing the time in avoids a real wait. `now` was read before minting, so the hand-off is
  // slightly younger than 121 s at this point, still past its 120 s unless minting took a full
  // second.
  EXPECT_FALSE(state.take_browser_action(old, now + 121s));
  const std::string young = state.mint_browser_action("chatgpt", address).value();
  EXPECT_EQ(state.take_browser_action(young, now + 100s), address);
}

TEST_F(PlanRoutes, TheClaudeCodeRouteAnswersOnlyWhileConnected) {
  start();
  const std::string refused = R"({"error":"the Claude integration is not connected \u2014 run Connect Claude first"})";
  auto not_connected = get_path("/api/claude-code", bearer());
  EXPECT_EQ(not_connected.status, 403);
  // Both sides are parsed, so it does not matter whether the server writes the dash as an escape
  // or as plain UTF-8.
  EXPECT_EQ(core::parse_json(not_connected.body).value(), core::parse_json(refused).value());

  const fs::path program = data.path() / "cli" / "2.1.318" / "claude";
  fs::create_directories(program.parent_path());
  write_file(program, program_script("2.1.318"));
  fs::permissions(program, fs::perms(0755));
  write_file(data.path() / "claude-config" / "signed-in", "");
  auto claude = served->state().claude;
  // The refresh at boot found nothing installed, so the program and the sign-in marker must be in
  // place before this one.
  rt.block_on(claude->refresh());
  ASSERT_TRUE(claude->available());
  // The program's models are offered while the plan is usable, and no longer
  // once a turn finds it signed out.
  const auto claude_rows = [&] {
    int n = 0;
    for (const auto& m : served->state().engine_registry->live_catalog()) n += m.provider == "claude-cli";
    return n;
  };
  EXPECT_TRUE(served->state().engine_registry->key_present("claude-cli"));
  EXPECT_GT(claude_rows(), 0);
  EXPECT_EQ(get_path("/api/claude-code", bearer()).body,
            R"({"state":"meets-minimum","version":"2.1.318","minimumVersion":"2.1.318"})");
  // No refresh follows before the checks below, so the registry and the route have to react to the
  // mark itself.
  claude->mark_signed_out();
  EXPECT_FALSE(served->state().engine_registry->key_present("claude-cli"));
  EXPECT_EQ(claude_rows(), 0);
  EXPECT_EQ(get_path("/api/claude-code", bearer()).status, 403) << "signed out reads as not connected";
  rt.block_on(claude->refresh());
  // The program is swapped after the refresh, so the new version in the answer shows that the
  // route does not rely on what that refresh found.
  write_file(program, program_script("2.1.319"));
  EXPECT_EQ(get_path("/api/claude-code", bearer()).body,
            R"({"state":"update-required","version":"2.1.319","minimumVersion":"2.1.318"})");
  fs::remove(program);
  EXPECT_EQ(get_path("/api/claude-code", bearer()).status, 403);
}

TEST_F(PlanRoutes, AChatGptSignInGoesThroughTheHandOff) {
  start(true);
  auto chatgpt = [&] { return providers()[0]; };
  EXPECT_EQ(post(R"({"providerId": "chatgpt", "op": "open"})").body,
            R"({"error":"no browser step is pending","code":"not_pending"})");
  EXPECT_EQ(post(R"({"providerId": "chatgpt", "op": "login"})").body, R"({"ok":true,"pending":true})");
  Json seen;
  // Login answers before the browser step exists, so the status is polled until an id appears. The
  // assertion is fatal because the id is used as a string below.
  ASSERT_TRUE(wait_until([&] { return (seen = chatgpt())["browserAction"].is_string(); })) << seen.dump();
  EXPECT_EQ(seen["pending"], true);
  auto open = core::parse_json(post(R"({"providerId": "chatgpt", "op": "open"})").body).value();
  // Opening hands back the id already shown in the status instead of minting another.
  ASSERT_EQ(open["browserAction"], seen["browserAction"]);
  auto hand_off = get_path("/api/subscriptions/browser?id=" + open["browserAction"].get<std::string>());
  ASSERT_EQ(hand_off.status, 302);
  // The single quotes keep the shell from splitting the address at its `&` signs.
  ASSERT_TRUE(run_command("curl -s -L -o /dev/null '" + hand_off.header("location").value_or("") + "'"))
      << "curl follows the sign-in service back to the core's receiver";
  ASSERT_TRUE(wait_until([&] { return (seen = chatgpt())["connected"] == true && seen["pending"] == false; })) << seen.dump();
  EXPECT_EQ(seen["lastError"], nullptr);
  EXPECT_EQ(seen["browserAction"], nullptr) << "the hand-off was taken";

  // A logout whose revocation cannot be confirmed keeps the account and warns.
  account.service.set_revocation_endpoint("http://127.0.0.1:9/revoke");
  const std::string warning = R"("Disconnected locally; remote revocation of the ChatGPT session is unconfirmed.")";
  // The logout still succeeds. `warning` carries its own quotes, so it can be spliced in here and
  // compared with the dumped field below.
  EXPECT_EQ(post(R"({"providerId": "chatgpt", "op": "logout"})").body, R"({"ok":true,"warning":)" + warning + "}");
  seen = chatgpt();
  EXPECT_EQ(seen["connected"], false);
  EXPECT_TRUE(seen["account"].is_object()) << seen.dump();
  EXPECT_EQ(core::dump_compact(seen["revocationWarning"]).value(), warning);
  // Disconnect is what removes the account that the logout left behind.
  EXPECT_EQ(post(R"({"providerId": "chatgpt", "op": "disconnect"})").body, R"({"ok":true,"warning":null})");
  EXPECT_EQ(chatgpt()["account"], nullptr);

  // Consent: a boolean only, and a write that fails changes nothing.
  EXPECT_EQ(post(R"({"providerId": "chatgpt", "op": "consent", "allowed": "yes"})").body,
            R"({"error":"consent needs allowed: boolean"})");
  EXPECT_EQ(post(R"({"providerId": "chatgpt", "op": "consent", "allowed": false})").body, R"({"ok":true})");
  EXPECT_EQ(chatgpt()["backgroundConsent"], false);
  const fs::path file = data.path() / "chatgpt-credentials.json";
  fs::remove(file);
  // A directory now stands where the credentials file belongs, so the write fails. The child keeps
  // it non-empty, so a plain remove cannot clear it either.
  fs::create_directories(file / "in-the-way");
  auto failed = post(R"({"providerId": "chatgpt", "op": "consent", "allowed": true})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, R"({"error":"Credential storage failed. Sign in again to restore the ChatGPT connection."})");
  // Still the value stored by the earlier successful call, not the one from the failed request.
  EXPECT_EQ(chatgpt()["backgroundConsent"], false);
  EXPECT_EQ(post(R"({"providerId": "chatgpt", "op": "frobnicate"})").body, R"({"error":"unknown op \"frobnicate\""})");
}

}  // namespace
}  // namespace veltrani::api::testing
