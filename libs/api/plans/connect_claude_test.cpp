// The Claude Code connection against a loopback release server and a
// stand-in program: the signed install with its refusals, the status after
// each refresh, and the sign-in with its login child.
#include "api/connect_claude.h"

#include <gtest/gtest.h>

#include <mutex>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/testing/claude_release.h"
#include "api/testing/test_support.h"
#include "platform/rt/runtime.h"

namespace veltrani::api::testing {
namespace {

using core::Json;
using namespace std::chrono_literals;
constexpr std::string_view kPin = "2.1.318";

std::string compact(const Json& v) { return core::dump_compact(v).value(); }

std::vector<std::string> download_leftovers(const fs::path& data) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(data / "cli", ec)) {
    if (e.path().filename().string().starts_with(".download-")) out.push_back(e.path().filename().string());
  }
  return out;
}

class ClaudePlan : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gpg_present()) GTEST_FAIL() << "gpg is missing (Debian package gnupg, scripts/packages.txt)";
    ASSERT_NE(release_key(), nullptr) << "gpg could not make the release key";
  }
  ~ClaudePlan() override {
    // A login child still running would outlive the test.
    if (claude) claude->cancel_sign_in();
  }

  std::shared_ptr<ConnectClaude> connect(std::optional<ConnectClaudeConfig> custom = std::nullopt) {
    claude = std::make_shared<ConnectClaude>(core::DataDir(data.path()),
                                             custom ? std::move(*custom) : pinned_config(releases, program, record.path()));
    return claude;
  }
  fs::path program_path() const { return data.path() / "cli" / std::string(kPin) / "claude"; }
  void place_program(const std::string& bytes) {
    fs::create_directories(program_path().parent_path());
    write_file(program_path(), bytes);
    fs::permissions(program_path(), fs::perms(0755));
  }
  void login_mode(std::string_view mode) { write_file(record.path() / "login-mode", mode); }
  void sign_in_marker() { write_file(data.path() / "claude-config" / "signed-in", ""); }
  Json status() { return claude->status_json(); }
  ConnectClaude::Outcome install() { return rt.block_on(claude->install(rt::CancellationToken())); }
  ConnectClaude::Outcome sign_in() {
    EXPECT_TRUE(claude->begin_sign_in());
    return rt.block_on(claude->sign_in());
  }
  // A sign-in's outcome, set on the runtime's thread and polled by the
  // test's: the lock orders the two.
  struct Ended {
    std::mutex mu;
    std::optional<ConnectClaude::Outcome> value;
    void set(ConnectClaude::Outcome o) {
      std::lock_guard lock(mu);
      value = std::move(o);
    }
    bool has_value() {
      std::lock_guard lock(mu);
      return value.has_value();
    }
    // Only once has_value() said so: nothing writes it after that.
    ConnectClaude::Outcome& operator*() { return *value; }
    ConnectClaude::Outcome* operator->() { return &*value; }
  };
  // Runs a sign-in on the runtime; the handle's outcome once it ends.
  std::shared_ptr<Ended> start_sign_in() {
    auto out = std::make_shared<Ended>();
    EXPECT_TRUE(claude->begin_sign_in());
    rt.spawn([](std::shared_ptr<ConnectClaude> c, std::shared_ptr<Ended> o) -> rt::Task<void> {
      auto signing_in = c->sign_in();
      auto ended = co_await std::move(signing_in);
      o->set(std::move(ended));
    }(claude, out));
    return out;
  }
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return done();
  }
  std::vector<pid_t> login_pids() {
    std::vector<pid_t> out;
    std::ifstream in(record.path() / "login-pids");
    for (pid_t p; in >> p;) out.push_back(p);
    return out;
  }

  rt::Runtime rt{2, 1};
  TempDir data;
  TempFolder record;
  ReleaseServer releases;
  std::string program = program_script(kPin);
  std::shared_ptr<ConnectClaude> claude;
};

TEST_F(ClaudePlan, AFreshConnectionShowsNothingYet) {
  connect();
  EXPECT_EQ(compact(status()),
            R"({"id":"claude","available":false,"connected":false,"pending":false,"phase":null,"installOk":false,)"
            R"("installDetail":null,"subscriptionType":null,"loginExpiresAt":null,"lastError":null,"pinnedVersion":"2.1.318"})");
  claude->cancel_sign_in();  // with nothing running: nothing happens
  EXPECT_FALSE(claude->available());
}

TEST_F(ClaudePlan, RefreshJudgesTheProgramBeforeItsSignIn) {
  struct Case {
    const char* name;
    std::optional<std::string> bytes;
    std::string pin_checksum;  // empty: the program's own
    std::string detail;        // empty: installed
    bool connected;
  } cases[] = {
      {"absent", std::nullopt, "", "not installed", false},
      {"one patch below, more words", program_script("2.1.317 beta"), "", "on-disk version 2.1.317 \u2260 pin", false},
      {"one patch above", program_script("2.1.319"), "", "on-disk version 2.1.319 \u2260 pin", false},
      {"bytes that are not the pinned ones", program_script(kPin) + "\n", sha256_hex(program_script(kPin)),
       "the installed program does not match the pinned checksum", false},
      {"the pinned program", program_script(kPin), "", "", true},
  };
  sign_in_marker();
  for (const auto& c : cases) {
    std::error_code ignored;
    fs::remove(program_path(), ignored);
    if (c.bytes) place_program(*c.bytes);
    auto config = pinned_config(releases, c.bytes.value_or(program), record.path());
    if (!c.pin_checksum.empty()) config.pinned_checksum = c.pin_checksum;
    connect(std::move(config));
    rt.block_on(claude->refresh());
    const Json s = status();
    EXPECT_EQ(s["installDetail"], c.detail.empty() ? Json(nullptr) : Json(c.detail)) << c.name;
    EXPECT_EQ(s["installOk"], c.detail.empty()) << c.name;
    EXPECT_EQ(s["connected"], c.connected) << c.name << ": a program off the pin is never asked for its sign-in";
    EXPECT_EQ(s["subscriptionType"], c.connected ? Json("max") : Json(nullptr)) << c.name;
    EXPECT_EQ(claude->available(), c.connected) << c.name;
  }
  // A turn that finds the program signed out clears the plan, not the install.
  claude->mark_signed_out();
  EXPECT_FALSE(claude->available());
  EXPECT_EQ(status()["connected"], false);
  EXPECT_EQ(status()["installOk"], true);
  EXPECT_EQ(status()["subscriptionType"], nullptr);
}

TEST_F(ClaudePlan, InstallsOnlyTheSignedPinnedProgram) {
  releases.publish(kPin, program, program.size());
  auto config = pinned_config(releases, program, record.path());
  config.release_base += "//";
  connect(std::move(config));
  ASSERT_TRUE(install()) << compact(status());
  EXPECT_EQ(read_file(program_path()), program);
  EXPECT_EQ(fs::status(program_path()).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_TRUE(download_leftovers(data.path()).empty());
  std::vector<std::string> targets;
  for (const auto& r : releases.requests()) targets.push_back(r.target);
  EXPECT_EQ(targets, (std::vector<std::string>{"/releases/2.1.318/manifest.json", "/releases/2.1.318/manifest.json.sig",
                                               "/releases/2.1.318/linux-x64/claude"}));
  EXPECT_EQ(status()["installOk"], true);
  EXPECT_EQ(status()["lastError"], nullptr);
  EXPECT_EQ(status()["pending"], false);

  // Installed at the pin: nothing more is fetched.
  connect();
  ASSERT_TRUE(install());
  EXPECT_EQ(releases.requests().size(), 3u);
  EXPECT_EQ(status()["installOk"], true);
}

TEST_F(ClaudePlan, RefusesBeforeAnyRequestWithoutWhatItMustTrust) {
  struct Case {
    const char* name;
    std::function<void(ConnectClaudeConfig&)> change;
    std::string error;
  } cases[] = {
      {"no key", [](ConnectClaudeConfig& c) { c.signing_key.reset(); },
       "download failed verification (no pinned release-signing key)"},
      {"a key block that does not parse", [](ConnectClaudeConfig& c) { c.pin_signing_key("not a key", release_key()->fingerprint); },
       "download failed verification (no pinned release-signing key)"},
      {"the key with another fingerprint",
       [](ConnectClaudeConfig& c) { c.pin_signing_key(release_key()->armored, std::string(40, 'A')); },
       "download failed verification (no pinned release-signing key)"},
      {"blank checksum", [](ConnectClaudeConfig& c) { c.pinned_checksum = " \t"; },
       "download failed verification (this platform has no pinned checksum)"},
      {"platform without a slash", [](ConnectClaudeConfig& c) { c.platform_path = "linux-x64"; },
       "download failed verification (unknown platform)"},
  };
  releases.publish(kPin, program, std::nullopt);
  for (const auto& c : cases) {
    auto config = pinned_config(releases, program, record.path());
    c.change(config);
    connect(std::move(config));
    auto got = install();
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), c.error) << c.name;
    EXPECT_EQ(status()["lastError"], c.error) << c.name;
    EXPECT_EQ(status()["pending"], false) << c.name;
  }
  EXPECT_TRUE(releases.requests().empty());
}

TEST_F(ClaudePlan, EveryFaultOfTheReleaseKeepsTheOldProgram) {
  const std::string other = program_script(kPin) + "# tampered\n";
  const std::string manifest_path = "/releases/2.1.318/manifest.json";
  const auto padded_manifest = [&](std::size_t total) {
    std::string m = fmt::format(R"({{"version": "2.1.318", "platforms": {{"linux-x64": {{"checksum": "{}", "binary": "claude"}}}}}})",
                                sha256_hex(program));
    m.insert(1, total - m.size(), ' ');
    return m;
  };
  struct Case {
    const char* name;
    std::function<void()> serve;
    std::string error;
  } cases[] = {
      {"no manifest", [&] { releases.put(manifest_path, fakes::error_reply(404, "gone", "text/plain")); },
       "download failed: HTTP 404 Not Found"},
      {"program answers 500",
       [&] { releases.put("/releases/2.1.318/linux-x64/claude", fakes::error_reply(500, "oops", "text/plain")); },
       "download failed: HTTP 500 Internal Server Error"},
      {"manifest of 65,537 bytes", [&] { releases.put_manifest(kPin, padded_manifest(65'537)); },
       "download failed verification (release manifest too large)"},
      {"a manifest changed after signing",
       [&] { releases.put(manifest_path, ReleaseServer::body(padded_manifest(300))); },
       "download failed verification (release manifest: signature does not verify against the pinned release key)"},
      {"v in front of the version", [&] { releases.publish("v2.1.318", program, std::nullopt);
                                          releases.put_manifest(kPin, R"({"version": "v2.1.318", "platforms": {}})"); },
       "download failed verification (signed manifest is for v2.1.318, not the pinned 2.1.318)"},
      {"no entry for the platform",
       [&] { releases.put_manifest(kPin, R"({"version": "2.1.318", "platforms": {"linux-arm64": {"checksum": "a", "binary": "claude"}}})"); },
       "download failed verification (signed manifest lists no linux-x64 binary)"},
      {"another binary name",
       [&] { releases.put_manifest(kPin, fmt::format(R"({{"version": "2.1.318", "platforms": {{"linux-x64": {{"checksum": "{}", "binary": "claude.exe"}}}}}})", sha256_hex(program))); },
       "download failed verification (signed manifest names claude.exe for linux-x64, not claude)"},
      {"a manifest checksum that is not the pin", [&] { releases.publish(kPin, program, std::nullopt, sha256_hex(other)); },
       "download failed verification (the signed manifest's checksum disagrees with Veltrani's pin)"},
      {"more bytes than the signed size", [&] { releases.publish(kPin, program, program.size() - 1); },
       "download failed verification (larger than the signed manifest)"},
      {"other bytes than the signed ones", [&] {
         releases.publish(kPin, program, std::nullopt);
         releases.put("/releases/2.1.318/linux-x64/claude", ReleaseServer::body(other));
       },
       "download failed verification (sha256 mismatch)"},
  };
  for (const auto& c : cases) {
    releases.publish(kPin, program, program.size());
    c.serve();
    place_program("old program\n");
    connect();
    auto got = install();
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), c.error) << c.name;
    EXPECT_EQ(read_file(program_path()), "old program\n") << c.name;
    EXPECT_TRUE(download_leftovers(data.path()).empty()) << c.name;
    const Json s = status();
    EXPECT_EQ(s["lastError"], c.error) << c.name;
    EXPECT_EQ(s["installOk"], false) << c.name;
    EXPECT_EQ(s["phase"], nullptr) << c.name;
  }
}

TEST_F(ClaudePlan, AcceptsTheFormsASignedReleaseMayTake) {
  const std::string checksum = sha256_hex(program);
  std::string upper = checksum;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string exact = fmt::format(R"({{"version": "2.1.318", "platforms": {{"linux-x64": {{"checksum": "{}", "binary": "claude"}}}}}})", checksum);
  exact.insert(1, 65'536 - exact.size(), ' ');
  struct Case {
    const char* name;
    std::function<void()> serve;
  } cases[] = {
      {"a manifest of exactly 65,536 bytes", [&] { releases.put_manifest(kPin, exact); }},
      {"a checksum in upper case with spaces", [&] { releases.publish(kPin, program, std::nullopt, "  " + upper + " "); }},
      {"a binary signature", [&] {
         const std::string m = fmt::format(R"({{"version": "2.1.318", "platforms": {{"linux-x64": {{"checksum": "{}", "binary": "claude"}}}}}})", checksum);
         releases.put("/releases/2.1.318/manifest.json", ReleaseServer::body(m));
         releases.put("/releases/2.1.318/manifest.json.sig", ReleaseServer::body(sign_detached(m, "")));
       }},
  };
  for (const auto& c : cases) {
    std::error_code ignored;
    fs::remove(program_path(), ignored);
    releases.publish(kPin, program, std::nullopt);
    c.serve();
    connect();
    auto got = install();
    EXPECT_TRUE(got) << c.name << ": " << (got ? "" : got.error());
    EXPECT_EQ(read_file(program_path()), program) << c.name;
  }
}

TEST_F(ClaudePlan, FollowsAtMostTenRedirects) {
  releases.publish(kPin, program, std::nullopt);
  const auto chain = [&](int hops) {
    // manifest.json -> r1 -> ... -> r<hops> -> the real file
    const std::string target = "/releases/2.1.318/manifest.json";
    fakes::Reply real = ReleaseServer::body(fmt::format(R"({{"version": "2.1.318", "platforms": {{"linux-x64": {{"checksum": "{}", "binary": "claude"}}}}}})", sha256_hex(program)));
    releases.put("/real-manifest", real);
    releases.put("/releases/2.1.318/manifest.json.sig", ReleaseServer::body(sign_detached(real.chunks[0])));
    for (int i = 0; i < hops; ++i) {
      fakes::Reply hop;
      hop.status = 302;
      hop.headers = {{"location", i + 1 == hops ? std::string("/real-manifest") : fmt::format("/hop{}", i + 1)}};
      releases.put(i == 0 ? target : fmt::format("/hop{}", i), hop);
    }
  };
  chain(10);
  connect();
  EXPECT_TRUE(install());
  std::error_code ignored;
  fs::remove(program_path(), ignored);
  chain(11);
  connect();
  auto got = install();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "download failed: more than 10 redirects");
}

TEST_F(ClaudePlan, ShowsDownloadProgressWithAndWithoutALength) {
  for (bool sized : {false, true}) {
    std::error_code ignored;
    fs::remove(program_path(), ignored);
    releases.publish(kPin, program, std::nullopt);
    fakes::Reply slow;
    slow.chunks = {program.substr(0, 100), program.substr(100)};
    slow.gap = 1500ms;
    if (sized) slow.headers = {{"content-length", std::to_string(program.size())}};
    releases.put("/releases/2.1.318/linux-x64/claude", slow);
    connect();
    auto done = std::make_shared<std::atomic<bool>>(false);
    rt.spawn([](std::shared_ptr<ConnectClaude> c, std::shared_ptr<std::atomic<bool>> d) -> rt::Task<void> {
      auto installing = c->install(rt::CancellationToken());
      co_await std::move(installing);
      d->store(true);
    }(claude, done));
    Json seen;
    ASSERT_TRUE(wait_until([&] {
      seen = status();
      return seen["phase"].is_object() && seen["phase"]["downloading"]["received"] == 100;
    })) << compact(seen);
    EXPECT_EQ(seen["pending"], true);
    EXPECT_EQ(seen["phase"]["downloading"]["total"], sized ? Json(program.size()) : Json(nullptr)) << sized;
    ASSERT_TRUE(wait_until([&] { return done->load(); }));
    EXPECT_EQ(status()["pending"], false);
    EXPECT_EQ(status()["installOk"], true);
  }
}

// The program, its manifest and the manifest's signature: whichever stalls
// after its head ends the install, instead of holding it for ever.
TEST_F(ClaudePlan, EndsADownloadThatStalls) {
  for (const char* file : {"linux-x64/claude", "manifest.json", "manifest.json.sig"}) {
    SCOPED_TRACE(file);
    releases.publish(kPin, program, std::nullopt);
    fakes::Reply stalling;
    stalling.chunks = {std::string(file) == "linux-x64/claude" ? program.substr(0, 10) : std::string("{")};
    stalling.stall_after_chunks = true;
    releases.put(std::string("/releases/2.1.318/") + file, stalling);
    auto config = pinned_config(releases, program, record.path());
    config.stall_window = 300ms;
    connect(std::move(config));
    auto got = install();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "download failed: the transfer stalled (less than 1 byte/s over 0.3 s)");
    EXPECT_TRUE(download_leftovers(data.path()).empty());
  }
}

TEST_F(ClaudePlan, CancelAlsoEndsADownloadInProgress) {
  releases.publish(kPin, program, std::nullopt);
  fakes::Reply slow;
  slow.chunks = {program.substr(0, 100), program.substr(100)};
  slow.gap = 30s;
  releases.put("/releases/2.1.318/linux-x64/claude", slow);
  login_mode("sign-in-exit");
  connect();
  auto outcome = start_sign_in();
  ASSERT_TRUE(wait_until([&] { return status()["phase"].is_object() && status()["phase"]["downloading"]["received"] == 100; }));
  claude->cancel_sign_in();
  ASSERT_TRUE(wait_until([&] { return outcome->has_value(); }));
  ASSERT_FALSE(**outcome);
  EXPECT_TRUE((*outcome)->error().starts_with("download failed: ")) << (*outcome)->error();
  EXPECT_EQ(status()["pending"], false);
  EXPECT_EQ(status()["lastError"], (*outcome)->error());
  EXPECT_TRUE(login_pids().empty()) << "no login starts after a cancelled install";
  EXPECT_TRUE(download_leftovers(data.path()).empty());
}

TEST_F(ClaudePlan, SignInEndsOnTheProgramsOwnEvidence) {
  struct Case {
    const char* name;
    std::string mode;
    std::string error;  // empty: signed in
  } cases[] = {
      {"signs in and exits", "sign-in-exit", ""},
      {"signs in and stays: killed after the probe", "sign-in-stay", ""},
      {"exits at once", "exit", "sign-in did not complete"},
  };
  releases.publish(kPin, program, std::nullopt);
  for (const auto& c : cases) {
    std::error_code ignored;
    fs::remove_all(data.path() / "claude-config", ignored);
    fs::remove(record.path() / "login-pids", ignored);
    login_mode(c.mode);
    connect();
    auto got = sign_in();
    EXPECT_EQ(got ? std::string() : got.error(), c.error) << c.name;
    const Json s = status();
    EXPECT_EQ(s["connected"], c.error.empty()) << c.name;
    EXPECT_EQ(s["available"], c.error.empty()) << c.name;
    EXPECT_EQ(s["pending"], false) << c.name;
    EXPECT_EQ(s["lastError"], c.error.empty() ? Json(nullptr) : Json(c.error)) << c.name;
    for (pid_t pid : login_pids()) EXPECT_NE(::kill(pid, 0), 0) << c.name << ": the login child is gone";
  }
}

TEST_F(ClaudePlan, AProgramGoneBeforeItsLoginIsReported) {
  place_program(program);
  write_file(record.path() / "vanish", "");
  connect();
  auto got = sign_in();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("could not start sign-in: ")) << got.error();
  EXPECT_EQ(status()["installDetail"], "not installed");
  EXPECT_EQ(status()["pending"], false);
}

TEST_F(ClaudePlan, ALoginWaitingForTheLearnerEndsOnCancelOrDisconnect) {
  releases.publish(kPin, program, std::nullopt);
  for (bool disconnect : {false, true}) {
    login_mode("never");
    connect();
    auto outcome = start_sign_in();
    ASSERT_TRUE(wait_until([&] { return status()["phase"] == "waiting-for-sign-in" && !login_pids().empty(); }));
    EXPECT_FALSE(claude->begin_sign_in()) << "a second sign-in starts nothing";
    if (disconnect) {
      auto left = rt.block_on(claude->disconnect());
      EXPECT_TRUE(left) << (left ? "" : left.error());
      EXPECT_FALSE(fs::exists(data.path() / "claude-config"));
    } else {
      claude->cancel_sign_in();
    }
    ASSERT_TRUE(wait_until([&] { return outcome->has_value(); }));
    EXPECT_EQ(**outcome, ConnectClaude::Outcome(std::unexpected(std::string("sign-in cancelled"))));
    EXPECT_EQ(status()["lastError"], "sign-in cancelled");
    EXPECT_EQ(status()["pending"], false);
    EXPECT_EQ(status()["connected"], false);
    for (pid_t pid : login_pids()) EXPECT_NE(::kill(pid, 0), 0) << "the login child is killed and reaped";
    std::error_code ignored;
    fs::remove(record.path() / "login-pids", ignored);
  }
}

TEST_F(ClaudePlan, TheLoginChildGetsNoneOfTheCoresSecrets) {
  ::setenv("ANTHROPIC_API_KEY", "sk-ant-not-for-the-plan", 1);
  ::setenv("VELTRANI_CUSTOM_API_KEY", "custom-secret", 1);
  ::setenv("GITHUB_TOKEN", "ghp-secret", 1);
  releases.publish(kPin, program, std::nullopt);
  login_mode("exit");
  connect();
  (void)sign_in();
  ::unsetenv("ANTHROPIC_API_KEY");
  ::unsetenv("VELTRANI_CUSTOM_API_KEY");
  ::unsetenv("GITHUB_TOKEN");
  const std::string env = read_file(record.path() / "login-env");
  EXPECT_NE(env.find("CLAUDE_CONFIG_DIR=" + (data.path() / "claude-config").string() + "\n"), std::string::npos) << env;
  for (const char* secret : {"ANTHROPIC_API_KEY", "VELTRANI_CUSTOM_API_KEY", "GITHUB_TOKEN"}) {
    EXPECT_EQ(env.find(std::string(secret) + "="), std::string::npos) << secret;
  }
}

// The test settings of the environment: the pin follows VELTRANI_CLI_VERSION
// only when it is a plain version text, never a path out of "cli".
TEST(ClaudePlanSettings, TheEnvironmentReplacesThePinOnlyWithAVersionText) {
  struct Case {
    std::optional<std::string> value;
    std::string pin;
  } cases[] = {
      {std::nullopt, std::string(kPin)}, {"2.1.349", "2.1.349"}, {"3.0.0-beta+1", "3.0.0-beta+1"},
      {"", std::string(kPin)},           {"../../bin", std::string(kPin)}, {"2.1/x", std::string(kPin)},
      {".hidden", std::string(kPin)},    {"2.1.349 ", std::string(kPin)},  {std::string(65, '1'), std::string(kPin)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    if (c.value) ::setenv("VELTRANI_CLI_VERSION", c.value->c_str(), 1);
    ConnectClaudeConfig config = ConnectClaudeConfig::create();
    config.apply_env_override();
    ::unsetenv("VELTRANI_CLI_VERSION");
    EXPECT_EQ(config.pinned_version, c.pin);
  }
}

}  // namespace
}  // namespace veltrani::api::testing
