#include "bridge/probe.h"

#include <stdlib.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "bridge/testing/test_support.h"
#include "core/json.h"
#include "platform/rt/runtime.h"

namespace veltrani::bridge::probe {
namespace {

using core::Json;
using testing::Scratch;
using IS = InstallState;

Json steps(std::initializer_list<Json> list) { return Json(list); }

}  // namespace

// Readable failures.
void PrintTo(const InstallState& s, std::ostream* os) {
  // GoogleTest finds this printer by argument-dependent lookup, which does not look into an
  // unnamed namespace. That is why the unnamed namespace is closed above and opened again below.
  std::visit([&](const auto& v) {
    using V = std::decay_t<decltype(v)>;
    // `if constexpr` keeps the branches for other alternatives from being instantiated; a plain
    // `if` would not compile, since NotFound has no `found`.
    if constexpr (std::is_same_v<V, InstallState::NotFound>) *os << "NotFound";
    if constexpr (std::is_same_v<V, InstallState::UpdateRequired>) *os << "UpdateRequired " << v.found;
    if constexpr (std::is_same_v<V, InstallState::VersionUnchecked>) *os << "VersionUnchecked " << v.detail;
    if constexpr (std::is_same_v<V, InstallState::MeetsMinimum>) *os << "MeetsMinimum " << v.version;
  }, s.value);
}

namespace {
Json out(std::string text) { return Json{{"out", std::move(text)}}; }

// GoogleTest builds a new fixture for each test, so no scenario or installed program carries over
// from one test to the next.
class Probes : public ::testing::Test {
 protected:
  void SetUp() override { program = testing::install_program(scratch.path() / "data", VELTRANI_FAKE_CLAUDE); }

  // The default pin is the version that the passing scenarios print; a test gives another one to
  // provoke a mismatch or a malformed pin.
  IS install(const Json& version_steps, const std::string& pin = "2.1.349") {
    auto env = testing::fake_env(scratch.path() / "scenario.json", Json{{"version", version_steps}});
    return rt.block_on(check_install_in(program, pin, env));
  }
  std::expected<AuthStatus, BridgeError> auth(const Json& auth_steps) {
    auto env = testing::fake_env(scratch.path() / "scenario.json", Json{{"auth", auth_steps}});
    return rt.block_on(auth_status_in(program, env));
  }

  rt::Runtime rt{2, 1};
  Scratch scratch;
  std::filesystem::path program;
};

// The first word of the output is compared for equality, not order: against the pin 2.1.349 both
// the newer 2.2.0 and the older 2.1.300 are UpdateRequired, and so is the same number with a build
// or pre-release suffix. A mebibyte of "x" must end as unparsed output, not as a hang. A failing
// exit status outweighs a matching version already printed.
TEST_F(Probes, TheVersionWordDecides) {
  struct Case {
    Json steps;
    IS want;
  } cases[] = {
      {steps({out("2.1.349 (Claude Code)\n")}), {IS::MeetsMinimum{"2.1.349"}}},
      {steps({out("\n \t\n  2.1.349\n")}), {IS::MeetsMinimum{"2.1.349"}}},
      {steps({out("2.1.349\u00a0(no-break space)")}), {IS::MeetsMinimum{"2.1.349"}}},
      {steps({out("2.2.0 (Claude Code)\n")}), {IS::UpdateRequired{"2.2.0"}}},
      {steps({out("2.1.300\n")}), {IS::UpdateRequired{"2.1.300"}}},
      {steps({out("2.1.349+build.7\n")}), {IS::UpdateRequired{"2.1.349+build.7"}}},
      {steps({out("2.1.349-rc.1\n")}), {IS::UpdateRequired{"2.1.349-rc.1"}}},
      {steps({out("v2.1.349\n")}), {IS::VersionUnchecked{"version output did not parse"}}},
      {steps({}), {IS::VersionUnchecked{"version output did not parse"}}},
      {steps({Json{{"out_hex", "ff322e312e333439"}}}), {IS::VersionUnchecked{"version output did not parse"}}},
      {steps({Json{{"out", "x"}, {"repeat", 1 << 20}}}), {IS::VersionUnchecked{"version output did not parse"}}},
      {steps({out("2.1.349\n"), Json{{"exit", 3}}}), {IS::VersionUnchecked{"version check exited exit status: 3"}}},
  };
  // The dumped steps name the failing row, as the loop itself does not.
  for (const auto& c : cases) EXPECT_EQ(install(c.steps), c.want) << c.steps.dump();
}

TEST_F(Probes, WhatIsNotAProgramIsReportedBeforeAnyRun) {
  auto env = testing::fake_env(scratch.path() / "s.json", Json::object());
  // The malformed pin is deliberate: NotFound here shows that the path is looked at before the pin
  // is parsed.
  EXPECT_EQ(rt.block_on(check_install_in(scratch.path() / "missing", "v-not-a-pin", env)), IS{IS::NotFound{}});
  // A folder exists but is no program, so it counts as not found.
  EXPECT_EQ(rt.block_on(check_install_in(scratch.path(), "2.1.349", env)), IS{IS::NotFound{}});
  // The program would print a proper version, yet the result speaks of the pin: a malformed pin
  // ends the check by itself.
  EXPECT_EQ(install(steps({out("2.1.349\n")}), "v2.1.0"),
            (IS{IS::VersionUnchecked{"app pin is not a semver: unexpected character 'v' while parsing major version number"}}));
  // A stream creates the file without execute permission. It exists, so the result is a failed
  // start and not NotFound.
  std::ofstream(scratch.path() / "plain") << "#!/bin/sh\n";
  EXPECT_EQ(rt.block_on(check_install_in(scratch.path() / "plain", "2.1.349", env)),
            (IS{IS::VersionUnchecked{"could not run version check: Permission denied (os error 13)"}}));
  // The sign-in check has no state for a missing program; the failed start comes back as an error.
  auto refused = rt.block_on(auth_status_in(scratch.path() / "missing", env));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "CLI failed to start: No such file or directory (os error 2)");
}

TEST_F(Probes, AProgramThatHangsIsKilledAfterFiveSeconds) {
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(install(steps({Json{{"sleep", 30}}})), (IS{IS::VersionUnchecked{"version check timed out"}}));
  // Only the lower bound is measured. That the sleep of 30 seconds was cut short shows in the
  // "timed out" detail above.
  EXPECT_GE(std::chrono::steady_clock::now() - started, kProbeTimeout);
  siginfo_t info{};
  // With no child at all waitid fails, which is the wanted outcome. It returns 0 if a child is
  // still running or has ended without being reaped; WNOHANG keeps the test from blocking on it.
  EXPECT_NE(::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT), 0) << "a child is left";
}

// Unlike the version check, exit status 1 does not discard the output here: a signed-out program
// can exit that way and still print its answer.
TEST_F(Probes, TheSignInAnswerIsReadWhateverTheExitStatus) {
  auto signed_out = auth(steps({out(R"({"loggedIn": false, "authMethod": "none", "apiProvider": "firstParty",
                                      "loginExpiresAt": null})"), Json{{"exit", 1}}}));
  ASSERT_TRUE(signed_out) << signed_out.error().message();
  EXPECT_EQ(*signed_out, (AuthStatus{false, "none", std::nullopt, std::nullopt}));
  auto signed_in = auth(steps({out(R"({"loggedIn":true,"authMethod":"claude.ai","loginExpiresAt":"2030-01-01",
                                     "subscriptionType":"max"})")}));
  EXPECT_EQ(signed_in.value(), (AuthStatus{true, "claude.ai", "2030-01-01", "max"}));
  auto silent = auth(steps({}));
  ASSERT_FALSE(silent);
  // `rfind(prefix, 0) == 0` asks whether the text starts with the prefix. The parser's own wording
  // after it is left open.
  EXPECT_EQ(silent.error().message().rfind("turn setup failed: auth status output did not parse: ", 0), 0u);
}

TEST(ParseAuthStatus, RefusesWhatIsNotExactlyAnAuthStatus) {
  EXPECT_EQ(parse_auth_status(R"({"loggedIn":false})").value(), AuthStatus{});
  AuthStatus yes;
  yes.logged_in = true;
  // Surrounding white space is accepted, and an unknown key may even repeat; in the rows below a
  // repeated known key is refused.
  EXPECT_EQ(parse_auth_status(" \n{\"loggedIn\":true,\"extra\":[1],\"extra\":2}\n ").value(), yes);
  struct Case {
    const char* bytes;
    const char* why;
  } cases[] = {
      {R"({"authMethod":"x"})", "missing field `loggedIn`"},
      {R"({"loggedIn":true,"loggedIn":false})", "duplicate field `loggedIn`"},
      {R"({"loggedIn":true,"authMethod":"a","authMethod":"b"})", "duplicate field `authMethod`"},
      {R"({"loggedIn":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"loggedIn":true,"subscriptionType":5})", "invalid type: integer `5`, expected a string"},
      {R"([true])", "invalid type: sequence, expected struct AuthStatus"},
  };
  for (const auto& c : cases) {
    auto got = parse_auth_status(c.bytes);
    ASSERT_FALSE(got) << c.bytes;
    EXPECT_EQ(got.error().message(), std::string("turn setup failed: auth status output did not parse: ") + c.why);
  }
  for (const char* broken : {"", "{\"loggedIn\":true} x", "{\"loggedIn\":tru"}) {
    auto got = parse_auth_status(broken);
    ASSERT_FALSE(got) << broken;
    EXPECT_EQ(got.error().message().rfind("turn setup failed: auth status output did not parse: ", 0), 0u);
  }
}

TEST_F(Probes, SeeTheEnvironmentATurnWouldGive) {
  // A key in the core's environment must not reach the program's sign-in
  // check any more than it reaches a turn.
  auto record = scratch.path() / "seen.json";
  std::ofstream(scratch.path() / "scenario.json")
      << Json{{"auth", steps({Json{{"record", record.string()}}, out(R"({"loggedIn":false})")})}}.dump();
  ::setenv("VELTRANI_FAKE_CLI_SCENARIO", (scratch.path() / "scenario.json").c_str(), 1);
  ::setenv("ANTHROPIC_API_KEY", "sk-core-key", 1);
  ::setenv("CLAUDE_CONFIG_DIR", "/inherited", 1);
  auto got = rt.block_on(auth_status(program, scratch.path() / "data" / "claude-config"));
  ::unsetenv("ANTHROPIC_API_KEY");
  ASSERT_TRUE(got) << got.error().message();
  std::ifstream in(record);
  auto seen = Json::parse(in)["env"];
  EXPECT_FALSE(seen.contains("ANTHROPIC_API_KEY"));
  EXPECT_EQ(seen["CLAUDE_CONFIG_DIR"], (scratch.path() / "data" / "claude-config").string());
  EXPECT_EQ(seen["MCP_TOOL_TIMEOUT"], "1800000");
  // Without a folder the inherited one stays.
  ASSERT_TRUE(rt.block_on(auth_status(program, std::nullopt)));
  std::ifstream again(record);
  EXPECT_EQ(Json::parse(again)["env"]["CLAUDE_CONFIG_DIR"], "/inherited");
  ::unsetenv("CLAUDE_CONFIG_DIR");
  ::unsetenv("VELTRANI_FAKE_CLI_SCENARIO");
}

TEST(RealProgram, ReportsItsVersionAndThatItIsSignedOut) {
  VELTRANI_REQUIRE_REAL_PROGRAM(binary);
  Scratch scratch;
  auto program = testing::install_program(scratch.path() / "data", *binary);
  auto home = scratch.path() / "home";
  std::filesystem::create_directories(home);
  auto env = testing::offline_env(home, scratch.path() / "data" / "claude-config");
  rt::Runtime rt{2, 1};
  // Its own version word is the pin that passes; any other is an update.
  std::ifstream lock(std::filesystem::path(VELTRANI_CLAUDE_CLI_DIR) / "package.json");
  // The dependency entry must be one exact version, not a range such as "^2.0.0", because it is
  // compared with the word the program prints.
  std::string own = Json::parse(lock)["dependencies"]["@anthropic-ai/claude-code"];
  EXPECT_EQ(rt.block_on(check_install_in(program, own, env)), IS{IS::MeetsMinimum{own}});
  EXPECT_EQ(rt.block_on(check_install_in(program, "2.0.0", env)), IS{IS::UpdateRequired{own}});
  auto status = rt.block_on(auth_status_in(program, env));
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_FALSE(status->logged_in);
}

}  // namespace
}  // namespace veltrani::bridge::probe
