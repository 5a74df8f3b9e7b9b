// The remote-server commands of the main window, through the dispatch as
// the page calls them: the window check, the start-up check, saving (and
// what a save does to a token saved for another address), switching and
// the status.
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "core/json.h"
#include "e2e/program.h"
#include "platform/rt/runtime.h"
#include "shell/desktop/dispatch.h"
#include "shell/desktop/remote_commands.h"
#include "shell/desktop/testing/fakes.h"
#include "store/secrets/testing/memory_backend.h"

namespace veltrani::shell::remote {
namespace {

namespace fs = std::filesystem;
using testing::FakeWindow;
using testing::RecordingOpener;
using testing::RecordingReply;

// Four prefix characters plus 64 letters make 68 bytes, well inside the 16 to 512 bytes a token
// may have. The two tokens differ in their letters, so a test can tell from the store alone which
// one survived a save.
const std::string kToken = "vlt_" + std::string(64, 'a');
const std::string kOtherToken = "vlt_" + std::string(64, 'b');

// Runs each command through dispatch against a scratch data folder, with fakes for the window, the
// opener, the reply and the restart. SetUp builds the three shared objects but does not register
// them. A test calls start() for that, and the objects stay reachable through ctx and mode, so a
// test can seed a token or a session and then watch what a command does to it.
class RemoteCommands : public ::testing::Test {
 protected:
  // The folder has to exist before a test writes files into it directly. The default SecretStore
  // has no keyring behind it, so tokens land in a file and the status reports the storage as
  // "file". The restart is replaced by a counter, which keeps the test process running.
  void SetUp() override {
    fs::create_directories(dir());
    ctx = std::make_shared<RemoteCtx>(dir(), store::SecretStore());
    mode = std::make_shared<RemoteMode>();
    relaunch = std::make_shared<Relaunch>(Relaunch{[this] { ++restarts; }});
  }
  // Until these objects are in the registry, the commands answer that the program is still
  // starting.
  void start() {
    state.manage(ctx);
    state.manage(mode);
    state.manage(relaunch);
  }
  fs::path dir() const { return home.data_dir(); }

  // "ok {json}" or "err {text}", as the page would see it.
  std::string call(const std::string& command, const std::string& args, const std::string& label = "main") {
    // The reply is read as soon as dispatch returns, so this helper suits registries without a
    // runtime, where the answer is there by then. With a runtime registered, use a reply that can
    // be waited on.
    auto reply = std::make_shared<RecordingReply>();
    RecordingOpener opener;
    // A refused command still counts as handled: the refusal arrives through the reply, and the
    // return value is checked separately from it.
    bool handled = dispatch(webview::Call{command, args, std::make_shared<FakeWindow>(label), reply}, *active, opener);
    EXPECT_TRUE(handled) << command;
    return reply->answer.value_or("no answer");
  }
  // Without a token the "token" key is left out of the arguments altogether, which is a different
  // input from sending a blank string. Tests use both forms.
  std::string save(const std::string& url, const std::string& name, std::optional<std::string> token = std::nullopt) {
    core::Json args = core::Json::object();
    args["url"] = url;
    args["deviceName"] = name;
    if (token) args["token"] = *token;
    return call("remote_save", args.dump());
  }
  // Gives the raw bytes, so layout and key order can be compared. A file that can't be opened
  // yields an empty string instead of a failure.
  std::string file() {
    std::ifstream in(dir() / "remote-server.json", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  testing::ScratchHome home;
  webview::StateRegistry state;
  // call() goes through this pointer, so a test can swap in another registry and keep using the
  // same helpers. The registry must outlive the last call made through it.
  webview::StateRegistry* active = &state;
  std::shared_ptr<RemoteCtx> ctx;
  std::shared_ptr<RemoteMode> mode;
  std::shared_ptr<Relaunch> relaunch;
  // Atomic because the restart may be triggered from a runtime thread while the test thread reads
  // the count.
  std::atomic<int> restarts{0};
};

TEST_F(RemoteCommands, OnlyTheMainWindowAndOnlyOnceStarted) {
  start();
  // Near misses of "main": another window, another case, an empty label and a trailing space. The
  // label has to match exactly, with no trimming or case folding.
  for (const char* label : {"verify-1", "Main", "", "main "}) {
    for (const char* command : {"remote_status", "remote_connect", "remote_disconnect"}) {
      EXPECT_EQ(call(command, "{}", label), "err only the main window may manage the remote server") << command;
    }
    // The arguments are valid here, so the refusal can come from nothing but the window.
    EXPECT_EQ(call("remote_save", R"({"url":"https://10.0.0.5","deviceName":"a"})", label),
              "err only the main window may manage the remote server");
  }
  EXPECT_FALSE(fs::exists(dir() / "remote-server.json"));

  // An empty registry stands for the time before start-up is done. The calls now come from "main",
  // so they pass the window check and reach the start-up check.
  webview::StateRegistry early;
  active = &early;
  for (const char* command : {"remote_status", "remote_connect", "remote_disconnect", "remote_test"}) {
    EXPECT_EQ(call(command, "{}"), "err Veltrani is still starting.") << command;
  }
  EXPECT_EQ(call("remote_save", R"({"url":"https://10.0.0.5","deviceName":"a","token":")" + kToken + "\"}"),
            "err Veltrani is still starting.");
  // The arguments held a usable token, so a save that ran too early would have left this file
  // behind.
  EXPECT_FALSE(fs::exists(dir() / "remote-device-token"));
}

TEST_F(RemoteCommands, ArgumentsAreReadBeforeAnyBodyRuns) {
  start();
  // A missing key and a value of the wrong type get different texts, and both name the argument
  // and the command. Each row below has one faulty argument, so the name in the answer is
  // unambiguous.
  EXPECT_EQ(call("remote_save", R"({"deviceName":"a"})"),
            "err invalid argument `url` for command remote_save: missing field `url`");
  EXPECT_EQ(call("remote_save", R"({"url":"https://10.0.0.5","deviceName":5})"),
            "err invalid argument `deviceName` for command remote_save: invalid type: integer `5`, expected a string");
  EXPECT_EQ(call("remote_save", R"({"url":"https://10.0.0.5","deviceName":"a","token":true})"),
            "err invalid argument `token` for command remote_save: invalid type: boolean `true`, expected a string");
  // Text is not converted to a boolean; "yes" is refused instead of being read as true.
  EXPECT_EQ(call("remote_disconnect", R"({"forget":"yes"})"),
            "err invalid argument `forget` for command remote_disconnect: invalid type: string \"yes\", expected a boolean");
  EXPECT_FALSE(fs::exists(dir() / "remote-server.json"));
}

TEST_F(RemoteCommands, StatusInLocalAndRemoteMode) {
  start();
  // Absent parts are sent as null, not left out, so the page can rely on the same five keys in
  // every state.
  EXPECT_EQ(call("remote_status", "{}"),
            R"(ok {"mode":"local","config":null,"tokenSaved":false,"storage":"file","server":null})");
  ASSERT_TRUE(write_config(dir(), RemoteConfig{"http://192.168.1.20:8700", "laptop", true}));
  ASSERT_TRUE(ctx->tokens.set(kToken));
  // The mode follows the session held in memory, not the "active" flag in the file. The token is
  // part of the session, yet the whole-string comparison below shows that the status gives away
  // only whether one is saved.
  mode->session = RemoteSession{"http://192.168.1.20:8700", "192.168.1.20", false, "laptop", kToken, std::nullopt};
  EXPECT_EQ(call("remote_status", "{}"),
            R"(ok {"mode":"remote","config":{"url":"http://192.168.1.20:8700","deviceName":"laptop","active":true},)"
            R"("tokenSaved":true,"storage":"file","server":{"name":"192.168.1.20","url":"http://192.168.1.20:8700"}})");
  // A blocked session is still remote mode; an unreadable file is no config.
  mode->session->blocked = plain_http_refusal();
  // Opening the stream truncates the good file, and the temporary closes at the end of the
  // statement, so the broken JSON is on disk before the next call reads it.
  std::ofstream(dir() / "remote-server.json") << "{";
  EXPECT_TRUE(call("remote_status", "{}").starts_with(R"(ok {"mode":"remote","config":null,"tokenSaved":true)"));
  // Called directly because this fixture keeps tokens in a file. The third argument is what turns
  // "storage" into "keychain"; the second is the saved-token flag.
  EXPECT_EQ(status_json(std::nullopt, false, true, std::nullopt).dump(),
            R"({"mode":"local","config":null,"tokenSaved":false,"storage":"keychain","server":null})");
}

TEST_F(RemoteCommands, SaveNormalisesKeepsActiveAndAnswersTheStatus) {
  start();
  // Stored as active beforehand, so the test can see that a save carries the flag over instead of
  // resetting it.
  ASSERT_TRUE(write_config(dir(), RemoteConfig{"https://10.0.0.5:8700", "old", true}));
  // All three inputs are trimmed, and the address also loses its closing slash. It then equals the
  // stored one. The mode stays "local" despite the active flag, because no session exists.
  EXPECT_EQ(save("  https://10.0.0.5:8700/  ", " laptop ", "\n" + kToken + " "),
            R"(ok {"mode":"local","config":{"url":"https://10.0.0.5:8700","deviceName":"laptop","active":true},)"
            R"("tokenSaved":true,"storage":"file","server":null})");
  // Pins the file byte for byte: two-space indent, this key order and no newline at the end.
  EXPECT_EQ(file(), "{\n  \"url\": \"https://10.0.0.5:8700\",\n  \"deviceName\": \"laptop\",\n  \"active\": true\n}");
  EXPECT_EQ(ctx->tokens.get(), kToken);

  // Same address without a token, or with a blank one: the token stays.
  for (std::optional<std::string> blank : {std::optional<std::string>(), std::optional<std::string>("   ")}) {
    EXPECT_NE(save("https://10.0.0.5:8700", "laptop 2", blank).find(R"("tokenSaved":true)"), std::string::npos);
    EXPECT_EQ(ctx->tokens.get(), kToken);
  }
  // Keeping the token does not mean skipping the write: the new name is stored all the same.
  EXPECT_EQ(read_config(dir())->device_name, "laptop 2");
  // Saving changes what is stored and leaves it to connecting or disconnecting to restart.
  EXPECT_EQ(restarts, 0);

  // Nothing saved before: "active" starts false.
  fs::remove(dir() / "remote-server.json");
  EXPECT_NE(save("https://10.0.0.5:8700", "laptop", kToken).find(R"("active":false)"), std::string::npos);
}

TEST_F(RemoteCommands, SaveRefusesBadInputInOrderAndSavesNothing) {
  start();
  // A complete earlier state, so that each refusal can be checked for leaving both the file and
  // the token as they were.
  ASSERT_TRUE(write_config(dir(), RemoteConfig{"https://10.0.0.5:8700", "laptop", false}));
  ASSERT_TRUE(ctx->tokens.set(kToken));
  const std::string before = file();
  struct Case {
    std::string url, name;
    std::optional<std::string> token;
    std::string answer;
  } cases[] = {
      // Plain http to a public address: refused before the name or the token is looked at.
      {"http://203.0.113.5:8700", "", std::string("short"), "err " + plain_http_refusal()},
      {"http://[::ffff:8.8.8.8]", "laptop", kOtherToken, "err " + plain_http_refusal()},
      {"", "laptop", kOtherToken, "err Enter the server's address."},
      {"https://10.0.0.5/?", "laptop", kOtherToken, "err The address can't contain ? or # parts."},
      {"http://user@10.0.0.5", "laptop", kOtherToken,
       "err Leave names and passwords out of the address \xE2\x80\x94 the device token is the credential."},
      {"https://10.0.0.5", "", kOtherToken, "err Enter the device name the token was issued for."},
      {"https://10.0.0.5", std::string(65, 'x'), kOtherToken,
       "err The device name must be 64 characters or fewer, on one line."},
      {"https://10.0.0.5", "lap\xC2\x85top", kOtherToken,
       "err The device name must be 64 characters or fewer, on one line."},
      {"https://10.0.0.5", "laptop", std::string(15, 'a'),
       "err That doesn't look like a device token \xE2\x80\x94 paste the whole token, with no spaces."},
      {"https://10.0.0.5", "laptop", std::string(513, 'a'),
       "err That doesn't look like a device token \xE2\x80\x94 paste the whole token, with no spaces."},
      {"https://10.0.0.5", "laptop", "vlt_aaaaaaaa\taaaaaaaa",
       "err That doesn't look like a device token \xE2\x80\x94 paste the whole token, with no spaces."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(save(c.url, c.name, c.token), c.answer) << c.url;
    EXPECT_EQ(file(), before);
    // Most rows send the other, valid token. If it were stored before the remaining input was
    // checked, it would show up here.
    EXPECT_EQ(ctx->tokens.get(), kToken);
  }
}

TEST_F(RemoteCommands, ATokenIsNeverKeptForAnotherAddress) {
  start();
  // Sets up the first connection through the command itself, so address and token are paired the
  // way a real save pairs them.
  save("https://10.0.0.5:8700", "laptop", kToken);
  // Another address without a new token: the old token goes.
  EXPECT_NE(save("https://10.0.0.6:8700", "laptop").find(R"("tokenSaved":false)"), std::string::npos);
  // Keeping it would mean that the next connection sends one server's token to another.
  EXPECT_EQ(ctx->tokens.get(), std::nullopt);
  // Dropping the token is not a failure: the new address is saved and a token can follow later.
  EXPECT_EQ(read_config(dir())->url, "https://10.0.0.6:8700");
  // With a new token the new one is kept.
  EXPECT_NE(save("https://10.0.0.7", "laptop", kOtherToken).find(R"("tokenSaved":true)"), std::string::npos);
  EXPECT_EQ(ctx->tokens.get(), kOtherToken);
  // The same address written differently is the same address.
  EXPECT_NE(save(" https://10.0.0.7:443/ ", "laptop").find(R"("tokenSaved":true)"), std::string::npos);
  // A token beside no readable connection belongs to no known address.
  std::ofstream(dir() / "remote-server.json") << "not json";
  // The address is the one the token was saved for, but the broken file can no longer prove that,
  // so the token is dropped.
  EXPECT_NE(save("https://10.0.0.7", "laptop").find(R"("tokenSaved":false)"), std::string::npos);
}

TEST_F(RemoteCommands, AFailedSavePutsThePreviousTokenBack) {
  start();
  save("https://10.0.0.5:8700", "laptop", kToken);
  // The connection file cannot be replaced: a folder stands in its way.
  fs::remove(dir() / "remote-server.json");
  // A file can't be moved over a directory, so the token step still works while the write of the
  // connection fails. That is the case in which a token already replaced has to be put back.
  fs::create_directory(dir() / "remote-server.json");
  EXPECT_EQ(save("https://10.0.0.5:8700", "laptop", kOtherToken), "err The server settings couldn't be saved.");
  EXPECT_EQ(ctx->tokens.get(), kToken);
  // The same for a save without a token: the address is not known to match, so the old token would
  // go, but a failed save must not cost the user the token.
  EXPECT_EQ(save("https://10.0.0.9", "laptop"), "err The server settings couldn't be saved.");
  EXPECT_EQ(ctx->tokens.get(), kToken);
  // No token before: the new one is removed again.
  ctx->tokens.remove();
  EXPECT_EQ(save("https://10.0.0.5:8700", "laptop", kOtherToken), "err The server settings couldn't be saved.");
  EXPECT_EQ(ctx->tokens.get(), std::nullopt);
  // Going back to "no token" means that the file is gone, not that an empty one remains.
  EXPECT_FALSE(fs::exists(dir() / "remote-device-token"));
}

TEST_F(RemoteCommands, ATokenThatCannotBeStoredSavesNothing) {
  start();
  // A directory in place of the token file makes storing the token fail, while the connection file
  // could still be written.
  fs::create_directory(dir() / "remote-device-token");
  EXPECT_EQ(save("https://10.0.0.5:8700", "laptop", kToken), "err The token couldn't be saved.");
  EXPECT_FALSE(fs::exists(dir() / "remote-server.json"));

  // In the keyring: its own sentences.
  auto backend = std::make_shared<store::MemoryBackend>();
  // A store on a keyring backend needs its own RemoteCtx, hence the second registry. It holds
  // nothing else, which is enough for a save to get as far as the token.
  auto keyring = store::SecretStore::select(std::shared_ptr<store::SecretBackend>(backend));
  webview::StateRegistry other;
  other.manage(std::make_shared<RemoteCtx>(dir(), keyring));
  active = &other;
  // Fails writes and lets reads through, so a save can still look up the previous token and then
  // meets the error when it stores the new one.
  backend->fail_when([](store::MemoryBackend::Op op, std::string_view) -> std::optional<store::SecretError> {
    if (op == store::MemoryBackend::Op::Set) return store::SecretError::unavailable("locked");
    return std::nullopt;
  });
  EXPECT_EQ(save("https://10.0.0.5:8700", "laptop", kToken),
            "err The system keychain refused the token \xE2\x80\x94 unlock it and try again.");
  EXPECT_FALSE(fs::exists(dir() / "remote-server.json"));
}

TEST_F(RemoteCommands, ConnectNeedsAUsableAddressAndATokenThenRestarts) {
  start();
  EXPECT_EQ(call("remote_connect", "{}"), "err Save the server's address first.");
  // Valid JSON without a device name is unreadable as a connection, and connecting treats that
  // like having none.
  std::ofstream(dir() / "remote-server.json") << R"({"url":"x"})";
  EXPECT_EQ(call("remote_connect", "{}"), "err Save the server's address first.");
  // write_config stores what it is given without checking it, so connecting has to check the
  // address again. A hand-edited file takes the same path.
  ASSERT_TRUE(write_config(dir(), RemoteConfig{"https://10.0.0.5/?", "laptop", false}));
  EXPECT_EQ(call("remote_connect", "{}"), "err The address can't contain ? or # parts.");
  ASSERT_TRUE(write_config(dir(), RemoteConfig{"http://203.0.113.5:8700", "laptop", false}));
  EXPECT_EQ(call("remote_connect", "{}"), "err " + plain_http_refusal());
  // The name has 80 characters, above the 64 that a save accepts, and the call still gets as far
  // as the token: connecting does not check the name again.
  ASSERT_TRUE(write_config(dir(), RemoteConfig{"http://192.168.1.20:8700", std::string(80, 'n'), false}));
  EXPECT_EQ(call("remote_connect", "{}"), "err Save the device token first.");
  // None of the refusals above may leave the connection marked active or restart the program.
  EXPECT_FALSE(read_config(dir())->active);
  EXPECT_EQ(restarts, 0);

  ASSERT_TRUE(ctx->tokens.set(kToken));
  EXPECT_EQ(call("remote_connect", "{}"), "ok null");
  // Connecting sets the flag and leaves the address and the long name alone.
  EXPECT_EQ(read_config(dir()), (RemoteConfig{"http://192.168.1.20:8700", std::string(80, 'n'), true}));
  EXPECT_EQ(restarts, 1);
}

TEST_F(RemoteCommands, DisconnectRestartsOnlyInRemoteMode) {
  start();
  // Local mode, nothing saved, forget: nothing to do.
  EXPECT_EQ(call("remote_disconnect", R"({"forget":true})"), "ok null");
  EXPECT_EQ(call("remote_disconnect", "{}"), "ok null");
  EXPECT_FALSE(fs::exists(dir() / "remote-server.json"));

  // Local mode with an active connection: made inactive, no restart.
  ASSERT_TRUE(write_config(dir(), RemoteConfig{"https://10.0.0.5", "laptop", true}));
  ASSERT_TRUE(ctx->tokens.set(kToken));
  // A null "forget" is accepted and means the same as leaving it out: the token stays.
  EXPECT_EQ(call("remote_disconnect", R"({"forget":null})"), "ok null");
  EXPECT_EQ(read_config(dir()), (RemoteConfig{"https://10.0.0.5", "laptop", false}));
  EXPECT_EQ(ctx->tokens.get(), kToken);
  EXPECT_EQ(restarts, 0);

  // Remote mode: restarts; with forget the connection and the token go.
  mode->session = RemoteSession{"https://10.0.0.5", "10.0.0.5", true, "laptop", kToken, std::nullopt};
  // The fake restart does not end the process, so the session stays in place and the second call
  // below still counts as remote mode. The counter therefore goes from 1 to 2.
  EXPECT_EQ(call("remote_disconnect", R"({"forget":false})"), "ok null");
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(call("remote_disconnect", R"({"forget":true})"), "ok null");
  EXPECT_EQ(restarts, 2);
  EXPECT_FALSE(fs::exists(dir() / "remote-server.json"));
  EXPECT_FALSE(fs::exists(dir() / "remote-device-token"));

}

// An answer channel a test thread can wait on while the runtime answers.
class WaitingReply final : public webview::Reply {
 public:
  void resolve(std::string json) override { set("ok " + json); }
  void reject(std::string text) override { set("err " + text); }
  // The predicate covers both an answer that arrived before the wait began and a spurious wake-up.
  // After 30 seconds the wait gives up, so a lost answer fails the test instead of hanging it.
  std::string wait() {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, std::chrono::seconds(30), [&] { return answer_.has_value(); })) return "no answer";
    return *answer_;
  }

 private:
  // Both outcomes end here, with the answer stored under the same mutex that wait() holds when it
  // reads.
  void set(std::string a) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(a);
    cv_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<std::string> answer_;
};

TEST_F(RemoteCommands, OnTheRuntimeTheAnswersComeBackFromItsThreads) {
  start();
  // Registering a runtime is what sets this test apart: the answers may now come from its threads
  // after dispatch has returned.
  state.manage(std::shared_ptr<rt::Runtime>(new rt::Runtime(2, 2)));
  auto run = [&](const std::string& command, const std::string& args, const std::string& label = "main") {
    auto reply = std::make_shared<WaitingReply>();
    RecordingOpener opener;
    EXPECT_TRUE(dispatch(webview::Call{command, args, std::make_shared<FakeWindow>(label), reply}, state, opener));
    return reply->wait();
  };
  // Nothing is expected to listen on a port that was just reported free, so the connection attempt
  // below fails without leaving the machine.
  const std::string url = "http://127.0.0.1:" + std::to_string(e2e::free_port());
  EXPECT_TRUE(run("remote_save", R"({"url":")" + url + R"(","deviceName":"a","token":")" + kToken + "\"}")
                  .starts_with(R"(ok {"mode":"local","config":{"url":")" + url));
  // The dash stands in an ordinary literal between two raw ones, because a raw string would keep
  // the \x escapes as text.
  EXPECT_EQ(run("remote_test", "{}"),
            R"(ok {"outcome":"unreachable","serverVersion":null,"clientVersion":"1.0.1","error":"Couldn't connect )"
            "\xE2\x80\x94"
            R"( the server may be off, or the address or port is wrong."})");
  EXPECT_EQ(run("remote_test", "{}", "verify-1"), "err only the main window may manage the remote server");
  // The server is still unreachable, and connecting goes ahead anyway: it needs a stored address
  // and token, not a server that answers.
  EXPECT_EQ(run("remote_connect", "{}"), "ok null");
  EXPECT_EQ(restarts, 1);
  // The connection is active in the file by now, yet no session was set up in this process, so the
  // mode is still "local".
  EXPECT_TRUE(run("remote_status", "{}").starts_with(R"(ok {"mode":"local")"));
}

}  // namespace
}  // namespace veltrani::shell::remote
