// "remote_test" against the real headless server (started here, a device
// added with its own command line) and against a scripted loopback server
// for the answers a real server never gives.
#include <signal.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "core/json.h"
#include "e2e/program.h"
#include "fakes/scripted_server.h"
#include "platform/rt/runtime.h"
#include "shell/desktop/dispatch.h"
#include "shell/desktop/remote_commands.h"
#include "shell/desktop/testing/fakes.h"

namespace veltrani::shell::remote {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the remote_test command against servers on this machine and compares its whole JSON answer.
// The command asks /api/remote/hello without credentials, judges the reply, and only when that is
// fine sends the token to /api/security, so scripted replies must be queued in that order. The
// fixture registers one RemoteCtx in the state, where the command finds it, and keeps it in ctx,
// where the tests change the token; point_at sets up the connection, then test() runs the command
// and waits. judge_hello, the step that reads the hello, is also checked alone.
const std::string kToken = "vlt_" + std::string(64, 'a');

class RemoteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home.data_dir());
    ctx = std::make_shared<RemoteCtx>(home.data_dir(), store::SecretStore());
    state.manage(ctx);
    state.manage(std::make_shared<RemoteMode>());
  }
  // A failed command marks the test as failed and gives a JSON null, so the caller's comparison
  // fails as well instead of reading a value that isn't there.
  core::Json test(std::chrono::milliseconds timeout = kRequestTimeout) {
    auto answer = runtime.block_on(remote_test("main", &state, timeout));
    EXPECT_TRUE(answer) << answer.error();
    return answer.value_or(core::Json(nullptr));
  }
  // The connection is saved as inactive, which shows that the command can try a server before the
  // user switches to it. Without a token, one saved by an earlier call is removed, so that it
  // can't leak into the next case.
  void point_at(const std::string& url, std::optional<std::string> token) {
    ASSERT_TRUE(write_config(home.data_dir(), RemoteConfig{url, "laptop", false}));
    if (token) ASSERT_TRUE(ctx->tokens.set(*token));
    else ctx->tokens.remove();
  }

  // Members are destroyed in reverse order, so the scratch home is the last to go, after the
  // context and the runtime that work on it.
  testing::ScratchHome home;
  rt::Runtime runtime{2, 2};
  webview::StateRegistry state;
  std::shared_ptr<RemoteCtx> ctx;
};

// All four keys are present, null included, so an answer that leaves a key out differs from one
// that sets it to null.
std::string outcome(const std::string& name, const core::Json& version, const core::Json& error) {
  core::Json o = core::Json::object();
  o["outcome"] = name;
  o["serverVersion"] = version;
  o["clientVersion"] = "1.0.1";
  o["error"] = error;
  return o.dump();
}

// The content type says JSON whatever the body holds, so the "<html>" row below is turned down for
// its body, not for its header.
fakes::Reply json_reply(int status, std::string body) {
  fakes::Reply r;
  r.status = status;
  r.headers = {{"content-type", "application/json"}};
  r.chunks = {std::move(body)};
  return r;
}

TEST_F(RemoteTest, CommandFailuresBeforeAnyRequest) {
  // Nothing is saved yet, and still the window is what gets refused: that check comes before the
  // address. The calls that follow each get one step further, to the missing address, its form,
  // and plain http to a public host.
  auto failed = runtime.block_on(remote_test("verify-1", &state));
  EXPECT_EQ(failed.error(), "only the main window may manage the remote server");
  failed = runtime.block_on(remote_test("main", &state));
  EXPECT_EQ(failed.error(), "Save the server's address first.");
  point_at("https://10.0.0.5/#", kToken);
  EXPECT_EQ(runtime.block_on(remote_test("main", &state)).error(), "The address can't contain ? or # parts.");
  point_at("http://203.0.113.5:8700", kToken);
  EXPECT_EQ(runtime.block_on(remote_test("main", &state)).error(), plain_http_refusal());
  // This registry has no RemoteCtx, the state of a program whose start isn't finished.
  webview::StateRegistry early;
  EXPECT_EQ(runtime.block_on(remote_test("main", &early)).error(), "Veltrani is still starting.");
}

TEST_F(RemoteTest, AnswersARealServerNeverGives) {
  fakes::ScriptedServer server;
  point_at(server.base_url(), kToken);
  const core::Json none = nullptr;
  // Left open on purpose: each row adds the level and the closing brace, as in hello + "2}".
  const std::string hello = R"({"app":"veltrani","version":"9.9.9","apiCompat":)";
  // A row with one reply ends at the hello; one with two goes on to the token. In the large row
  // 10,485,760 spaces stand before a hello that would otherwise pass, so its size alone decides. A
  // version that isn't a string, such as 7, is reported as null.
  struct Case {
    std::vector<fakes::Reply> replies;
    std::string want;
  } cases[] = {
      {{fakes::error_reply(404, "Not Found", "text/plain")},
       outcome("not_veltrani", none, "The server answered HTTP 404 to the hello.")},
      {{json_reply(200, R"({"app":"other","version":"2.0"})")}, outcome("not_veltrani", "2.0", none)},
      {{json_reply(200, R"({"version":"2.0"})")}, outcome("not_veltrani", "2.0", none)},
      {{json_reply(200, "<html>hello</html>")}, outcome("not_veltrani", none, none)},
      {{json_reply(200, std::string(10 * 1024 * 1024, ' ') + R"({"app":"veltrani","apiCompat":1})")},
       outcome("not_veltrani", none, none)},
      {{json_reply(200, hello + "2}")}, outcome("mismatch", "9.9.9", none)},
      {{json_reply(200, hello + "1.0}")}, outcome("mismatch", "9.9.9", none)},
      {{json_reply(200, R"({"app":"veltrani","version":7})")}, outcome("mismatch", none, none)},
      {{json_reply(200, hello + "\"1\"}"), json_reply(200, "{}")}, outcome("ok", "9.9.9", none)},
      {{json_reply(200, hello + "1}"), json_reply(401, R"({"error":"no"})")}, outcome("unauthorized", "9.9.9", none)},
      {{json_reply(200, hello + "1}"), json_reply(302, "")},
       outcome("unreachable", "9.9.9", "The server answered HTTP 302.")},
      {{json_reply(200, hello + "1}"), json_reply(500, "")},
       outcome("unreachable", "9.9.9", "The server answered HTTP 500.")},
  };
  for (const auto& c : cases) {
    // The server keeps the requests of earlier rows, so this row's own start at this index.
    std::size_t before = server.requests().size();
    for (const auto& r : c.replies) server.enqueue(r);
    EXPECT_EQ(test().dump(), c.want);
    auto requests = server.requests();
    // The exact count shows that nothing more was sent; after a mismatch, for instance, the token
    // never leaves. It must be an ASSERT, since the lines below index into the list.
    ASSERT_EQ(requests.size(), before + c.replies.size()) << c.want;
    EXPECT_EQ(requests[before].target, "/api/remote/hello");
    EXPECT_FALSE(requests[before].header("authorization")) << "the hello goes without credentials";
    if (c.replies.size() == 2) {
      EXPECT_EQ(requests[before + 1].target, "/api/security");
      EXPECT_EQ(requests[before + 1].header("authorization"), "Bearer " + kToken);
    }
  }

  // No token saved: unauthorized after the hello, and nothing else is sent.
  point_at(server.base_url(), std::nullopt);
  server.enqueue(json_reply(200, hello + "1}"));
  std::size_t before = server.requests().size();
  EXPECT_EQ(test().dump(), outcome("unauthorized", "9.9.9", "No device token is saved yet."));
  EXPECT_EQ(server.requests().size(), before + 1);
}

TEST_F(RemoteTest, ASilentServerOrAClosedPortIsUnreachable) {
  fakes::ScriptedServer server;
  point_at(server.base_url(), kToken);
  fakes::Reply silent;
  // The connection is accepted but not even a status line comes, so only the timeout can end the
  // call. The 5 s bound leaves a slow machine plenty of room above the 500 ms.
  silent.stall_before_head = true;
  server.enqueue(silent);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(test(500ms).dump(), outcome("unreachable", nullptr, "The server didn't answer in time."));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

  // Nothing listens on this port, so the connection is refused at once. The outcome is the same as
  // for the silent server, but the text has to differ.
  point_at("http://127.0.0.1:" + std::to_string(e2e::free_port()), kToken);
  EXPECT_EQ(test().dump(),
            outcome("unreachable", nullptr,
                    "Couldn't connect \xE2\x80\x94 the server may be off, or the address or port is wrong."));
}

// The headless server on a temporary data folder, a device added and later
// revoked through its own command line.
TEST_F(RemoteTest, TheRealServerAcceptsItsDeviceAndRefusesItOnceRevoked) {
  e2e::Scratch scratch;
  const std::string data = (scratch.path() / "server-data").string();
  // Puts the same data folder before the arguments of each command, so that adding and revoking
  // act on the device list the server reads.
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--data-dir", data});
    e2e::Program p(args, scratch.path());
    auto code = p.wait(60s);
    EXPECT_EQ(code, 0) << p.out() << p.err();
    return p.out();
  };
  std::string added = run({"--add-device", "Laptop"});
  // The token is printed after an empty line and two spaces. The mark found here is 4 characters
  // long, so the token starts at at + 4 and runs to the end of that line.
  auto at = added.find("\n\n  ");
  ASSERT_NE(at, std::string::npos) << added;
  std::string token = added.substr(at + 4, added.find('\n', at + 4) - (at + 4));
  // 4 characters for "vlt_" and 64 after it.
  ASSERT_EQ(token.size(), 68u) << added;

  const auto port = e2e::free_port();
  e2e::Program server({"--data-dir", data, "--host", "127.0.0.1", "--port", std::to_string(port)}, scratch.path());
  // The test waits for this line of the server's greeting; a request sent earlier could meet a
  // closed port.
  ASSERT_TRUE(server.read_until("  stop:      Ctrl-C\n")) << server.out() << server.err();
  const std::string url = "http://127.0.0.1:" + std::to_string(port);

  // The printed token, pasted into the settings as the user would.
  auto reply = std::make_shared<testing::RecordingReply>();
  testing::RecordingOpener opener;
  core::Json args = core::Json::object();
  // The spaces, the last slash and the newline are what pasting tends to bring along. The token
  // has to come back trimmed, and the test() below works only if the address was stored in a
  // usable form.
  args["url"] = "  " + url + "/ ";
  args["deviceName"] = "Laptop";
  args["token"] = " " + token + "\n";
  ASSERT_TRUE(dispatch(webview::Call{"remote_save", args.dump(), std::make_shared<testing::FakeWindow>("main"), reply},
                       state, opener));
  ASSERT_TRUE(reply->answer && reply->answer->starts_with("ok ")) << reply->answer.value_or("none");
  EXPECT_EQ(ctx->tokens.get(), token);

  EXPECT_EQ(test().dump(), outcome("ok", "1.0.1", nullptr));

  run({"--revoke-device", "Laptop"});
  // The running server notices the changed device list within a second or so.
  std::string seen;
  // Asks every 200 ms and stops at the first expected answer, so a quick server doesn't cost the
  // full 15 s. The last answer is kept outside the loop and shown if the time runs out.
  for (auto deadline = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < deadline;) {
    seen = test().dump();
    if (seen == outcome("unauthorized", "1.0.1", nullptr)) break;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(seen, outcome("unauthorized", "1.0.1", nullptr));

  ctx->tokens.remove();
  // The outcome is the same word as after the revocation, but there the error is null because the
  // server refused a token, and here it says that there was none to send.
  EXPECT_EQ(test().dump(), outcome("unauthorized", "1.0.1", "No device token is saved yet."));
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(20s), 0);
}

TEST(JudgeHello, AppAndCompatibilityLevel) {
  // The level passes as the integer 1 or the string "1"; 1.0, " 1" and true don't. The app's name
  // is checked first and with its case, so "Veltrani" with a good level is still not_veltrani. A
  // version is passed on even when the app is wrong.
  struct Case {
    const char* body;
    const char* outcome;
    std::optional<std::string> version;
  } cases[] = {
      {R"({"app":"veltrani","version":"1.0.1","apiCompat":1})", "ok", "1.0.1"},
      {R"({"app":"veltrani","apiCompat":"1"})", "ok", std::nullopt},
      {R"({"app":"veltrani","apiCompat":1.0})", "mismatch", std::nullopt},
      {R"({"app":"veltrani","apiCompat":" 1"})", "mismatch", std::nullopt},
      {R"({"app":"veltrani","apiCompat":true})", "mismatch", std::nullopt},
      {R"({"app":"veltrani"})", "mismatch", std::nullopt},
      {R"({"app":"Veltrani","apiCompat":1})", "not_veltrani", std::nullopt},
      {R"({"app":["veltrani"],"apiCompat":1,"version":"x"})", "not_veltrani", "x"},
      {R"([1])", "not_veltrani", std::nullopt},
      {"null", "not_veltrani", std::nullopt},
  };
  for (const auto& c : cases) {
    // The parsed result is used without a check, so each body in the table must be valid JSON.
    // Broken text is covered by the scripted server's rows.
    auto judged = judge_hello(*core::parse_json(c.body));
    EXPECT_EQ(judged.outcome, c.outcome) << c.body;
    EXPECT_EQ(judged.server_version, c.version) << c.body;
    // judge_hello gets just the body, so texts about an HTTP status, as in the 404 row above, have
    // to come from its caller.
    EXPECT_EQ(judged.error, std::nullopt);
  }
}

}  // namespace
}  // namespace veltrani::shell::remote
