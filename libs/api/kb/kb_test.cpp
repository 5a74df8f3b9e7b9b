/*
 * Exercises the record format, the token form and the life of the knowledge-base server on a real
 * runtime, with a fake knowledge source and, where asked for, an in-memory keychain. A fixture
 * test calls make() first, which builds the KbMcp over a temporary folder, then prepares the
 * record or a keychain fault and drives the object through boot, set_enabled or rotate_token. The
 * outcome is read from the status object, the record on disk and a real HTTP request to the
 * loopback port. These have to agree with one another, since they share one record and one running
 * server.
 */
#include "api/kb/kb.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <thread>

#include "api/testing/test_support.h"
#include "kb/testing/fake_source.h"
#include "logging/log.h"
#include "platform/http/testing/test_support.h"
#include "platform/rt/runtime.h"
#include "store/secrets/testing/memory_backend.h"

namespace veltrani::api::kb_mcp {
namespace {

using namespace std::chrono_literals;
using core::Json;

TEST(KbRecordFile, AnyFaultReadsAsTheDefaultRecord) {
  // A fault drops the whole record, not just the bad key: {"enabled": true, "port": 70000} comes
  // back switched off rather than on without a port. Unknown keys are skipped, and null counts as
  // absent for "port" and "token" but is a fault for "enabled". Port 0 and port 65535 are both in
  // range.
  const KbRecord off{};
  struct Case {
    std::string text;
    KbRecord record;
  } cases[] = {
      {R"({"enabled": true})", KbRecord{true, std::nullopt, std::nullopt}},
      {R"({"enabled": true, "port": 8123, "token": "vel_x", "extra": [1]})", KbRecord{true, 8123, "vel_x"}},
      {R"({"enabled": false, "port": null, "token": null})", off},
      {R"({"port": 0})", KbRecord{false, 0, std::nullopt}},
      {R"({"port": 65535})", KbRecord{false, 65535, std::nullopt}},
      {R"({"enabled": true, "port": 70000})", off},
      {R"({"enabled": true, "port": -1})", off},
      {R"({"enabled": true, "port": 80.5})", off},
      {R"({"enabled": "true"})", off},
      {R"({"enabled": null})", off},
      {R"({"enabled": true, "token": 5})", off},
      {R"({"enabled": true, "enabled": true})", off},
      {R"([true])", off},
      {R"({"enabled": true)", off},
      {"", off},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_record(c.text), c.record) << c.text;
  EXPECT_EQ(record_text(KbRecord{true, 8123, std::nullopt}), "{\n  \"enabled\": true,\n  \"port\": 8123\n}");
  // An absent port is left out of the text instead of being written as null.
  EXPECT_EQ(record_text(KbRecord{false, std::nullopt, "vel_x"}), "{\n  \"enabled\": false,\n  \"token\": \"vel_x\"\n}");
}

TEST(KbToken, IsThePrefixAndSixtyFourLowerHexCharacters) {
  auto token = mint_token();
  ASSERT_TRUE(token);
  // Four characters of prefix and 64 of hexadecimal make 68.
  EXPECT_EQ(token->size(), 68u);
  EXPECT_TRUE(well_formed_token(*token));
  EXPECT_NE(*token, mint_token().value());
  // Near misses, so that each rule of the form is seen to count: no digits, one too few, one too
  // many, upper case, another prefix of the same length, a letter beyond f, and the right length
  // with no prefix.
  for (const std::string& weak : {std::string("vel_"), "vel_" + std::string(63, 'a'), "vel_" + std::string(65, 'a'),
                                  "vel_" + std::string(64, 'A'), "abc_" + std::string(64, 'a'),
                                  "vel_" + std::string(63, 'a') + "g", std::string(68, 'a')}) {
    EXPECT_FALSE(well_formed_token(weak)) << weak;
  }
  // A random source that fails must give an error, never a token made from whatever bytes were
  // there.
  api::testing::FailingRandom broken;
  auto failed = mint_token(broken);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("could not mint a token: ")) << failed.error().message();
}

class KbIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    source = std::make_shared<kb::testing::FakeSource>();
    source->summaries = {kb::KbSessionSummary{.id = "s1", .title = "Cells"}};
  }
  void TearDown() override {
    // kb is still null if make() stopped at its assertion. The shutdown has to run here, while the
    // runtime that carries it is alive.
    if (kb) rt.block_on(kb->shutdown());
  }

  // May be called again within a test: the new KbMcp starts with empty in-memory state but reads
  // the same record path. The caller shuts the old one down first.
  void make(bool keychain) {
    if (keychain) {
      // The test keeps its own hold on the backend, so that peek() and fail_when() act on the very
      // store the KbMcp uses.
      backend = std::make_shared<store::MemoryBackend>();
      secrets = store::SecretStore::select(backend);
      ASSERT_TRUE(secrets.in_use());
    }
    // Without a keychain, secrets is the default-constructed store, which sends the token into the
    // record.
    kb = std::make_shared<KbMcp>(record_path(), source, secrets);
  }
  std::filesystem::path record_path() const { return dir.path() / "kb-mcp.json"; }
  void write_record(std::string_view text) const { api::testing::write_file(record_path(), text); }
  std::string record() const { return api::testing::read_file(record_path()); }
  Json status() { return rt.block_on(kb->status()); }
  Json turn(bool on) {
    auto answer = rt.block_on(kb->set_enabled(on));
    // The message is evaluated only when the expectation fails, so error() is not touched on a
    // success.
    EXPECT_TRUE(answer) << answer.error().message();
    return answer ? *answer : Json();
  }
  // The status of a ping with that token on the running server.
  int ping(std::uint16_t port, const std::string& token) {
    auto socket = http::testing::connect_to(port);
    // 0 means that nobody accepted the connection; a test uses it to show that the listener is
    // gone.
    if (socket.fd() < 0) return 0;
    // An initialize request opens an MCP exchange, so a single POST is enough to learn whether the
    // token is accepted.
    std::string body = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})";
    socket.write_all(fmt::format("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                 "Authorization: Bearer {}\r\nContent-Type: application/json\r\n"
                                 "Accept: application/json, text/event-stream\r\nContent-Length: {}\r\n\r\n{}",
                                 token, body.size(), body));
    std::string raw = socket.read_until("\r\n\r\n", 5s);
    // In "HTTP/1.1 200 OK" the code starts at offset 9 and is three characters long, giving 200. A
    // shorter reply, or none within the 5 seconds, gives 0.
    return raw.size() > 12 ? std::stoi(raw.substr(9, 3)) : 0;
  }

  // Declared first and so destroyed last, after the members that rely on it.
  rt::Runtime rt{3, 2};
  api::testing::TempDir dir;
  std::shared_ptr<kb::testing::FakeSource> source;
  std::shared_ptr<store::MemoryBackend> backend;
  store::SecretStore secrets;
  std::shared_ptr<KbMcp> kb;
};

TEST_F(KbIntegration, WithoutARecordItIsOffAndBootDoesNothing) {
  make(false);
  EXPECT_EQ(status().dump(),
            R"({"enabled":false,"running":false,"url":null,"port":null,"token":null,"portChanged":false,"error":null})");
  rt.block_on(KbMcp::boot(kb));
  // Booting with the switch off must not even create the record.
  EXPECT_FALSE(std::filesystem::exists(record_path()));
  EXPECT_EQ(status()["running"], false);
}

TEST_F(KbIntegration, BootStartsAndKeepsTheTokenInTheKeychain) {
  make(true);
  // Neither port nor token is given, so the boot has to choose a port, mint a token and store
  // both.
  write_record(R"({"enabled": true})");
  rt.block_on(KbMcp::boot(kb));
  Json s = status();
  EXPECT_EQ(s["running"], true);
  const auto port = s["port"].get<std::uint16_t>();
  EXPECT_EQ(s["url"], fmt::format("http://127.0.0.1:{}/mcp", port));
  const std::string token = s["token"].get<std::string>();
  EXPECT_TRUE(well_formed_token(token));
  EXPECT_EQ(backend->peek("kb-mcp/token"), token);
  // The port was added to the record, but the token was not: with a keychain it must not reach the
  // disk here.
  EXPECT_EQ(record(), fmt::format("{{\n  \"enabled\": true,\n  \"port\": {}\n}}", port));
  EXPECT_EQ(ping(port, token), 200);
  EXPECT_EQ(ping(port, token + "x"), 401);
}

TEST_F(KbIntegration, WithoutAKeychainTheTokenLivesInAnOwnerOnlyRecord) {
  make(false);
  write_record(R"({"enabled": true})");
  rt.block_on(KbMcp::boot(kb));
  Json s = status();
  ASSERT_EQ(s["running"], true);
  EXPECT_EQ(parse_record(record()), (KbRecord{true, s["port"].get<std::uint16_t>(), s["token"].get<std::string>()}));
  EXPECT_FALSE(record().ends_with("\n"));
  struct stat st {};
  ASSERT_EQ(::stat(record_path().c_str(), &st), 0);
  // The mask keeps the permission bits; 0600 is read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600);
}

TEST_F(KbIntegration, ATakenRememberedPortGivesWayToANewOne) {
  make(false);
  // Another program holds the port the record remembers.
  auto other = rt.block_on(kb::server::start("127.0.0.1", 0, core::Secret::from_text("vel_other"), source));
  ASSERT_TRUE(other);
  const std::uint16_t held = other->port();
  write_record(fmt::format(R"({{"enabled": true, "port": {}}})", held));
  // Opened before the start, because the warning is logged while the start runs.
  logging::ScopedCapture capture;
  Json s = turn(true);
  EXPECT_EQ(s["running"], true);
  EXPECT_EQ(s["portChanged"], true);
  EXPECT_NE(s["port"], held);
  EXPECT_EQ(parse_record(record()).port, s["port"].get<std::uint16_t>());
  bool warned = false;
  for (const auto& r : capture.records()) {
    if (r.message == "remembered port unavailable; choosing a new one") {
      warned = true;
      EXPECT_EQ(r.field("port"), std::to_string(held));
      EXPECT_TRUE(r.field("error").starts_with("could not bind the knowledge-base listener: "));
    }
  }
  EXPECT_TRUE(warned);
  // Frees the first port, so the restart below could have it again; that it does not go back shows
  // that the updated record decides.
  rt.block_on(kb::server::KbHandle::shutdown(std::move(*other)));
  // Off and on again: the port it moved to is kept, and the flag clears.
  turn(false);
  Json again = turn(true);
  EXPECT_EQ(again["port"], s["port"]);
  EXPECT_EQ(again["portChanged"], false);
}

TEST_F(KbIntegration, OnlyAWellFormedStoredTokenIsKept) {
  const std::string good = "vel_" + std::string(64, 'c');
  // The third value differs from the good one only in its upper-case digits.
  for (const std::string& stored : {std::string("abc"), std::string("vel_short"), "vel_" + std::string(64, 'C'), good}) {
    SCOPED_TRACE(stored);
    make(false);
    write_record(fmt::format(R"({{"enabled": true, "token": "{}"}})", stored));
    Json s = turn(true);
    const std::string used = s["token"].get<std::string>();
    EXPECT_TRUE(well_formed_token(used));
    // Compares two truths: the token in use equals the stored one exactly when the stored one is
    // the good one.
    EXPECT_EQ(used == stored, stored == good);
    EXPECT_EQ(ping(s["port"].get<std::uint16_t>(), used), 200);
    // The next make() replaces kb, so its server is stopped while it can still be reached. After
    // the last round TearDown calls shutdown a second time, with nothing left running.
    rt.block_on(kb->shutdown());
  }
}

TEST_F(KbIntegration, TurningOnAgainRestartsOnTheSamePortWithTheSameToken) {
  make(true);
  Json first = turn(true);
  ASSERT_EQ(first["running"], true);
  // Turned on while already running: clients configured with the address and token must not be cut
  // off by it.
  Json second = turn(true);
  EXPECT_EQ(second["port"], first["port"]);
  EXPECT_EQ(second["token"], first["token"]);
  Json off = turn(false);
  // The status hides the port and token while off, yet both stay stored, as the last turn(true)
  // shows.
  EXPECT_EQ(off.dump(),
            R"({"enabled":false,"running":false,"url":null,"port":null,"token":null,"portChanged":false,"error":null})");
  EXPECT_EQ(ping(first["port"].get<std::uint16_t>(), first["token"].get<std::string>()), 0) << "the listener is gone";
  Json back = turn(true);
  EXPECT_EQ(back["port"], first["port"]);
  EXPECT_EQ(back["token"], first["token"]);
}

TEST_F(KbIntegration, ANewTokenIsTakenAtOnceWithoutARestart) {
  make(false);
  // With the switch off there is no rotation; the kind Disabled lets a caller tell this from a
  // real failure.
  auto off = rt.block_on(kb->rotate_token());
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().kind, KbError::Kind::Disabled);
  EXPECT_EQ(off.error().message(), "the knowledge-base integration is off");

  Json on = turn(true);
  const auto port = on["port"].get<std::uint16_t>();
  auto rotated = rt.block_on(kb->rotate_token());
  ASSERT_TRUE(rotated);
  EXPECT_EQ((*rotated)["port"], port);
  const std::string fresh = (*rotated)["token"].get<std::string>();
  EXPECT_NE(fresh, on["token"].get<std::string>());
  EXPECT_TRUE(well_formed_token(fresh));
  EXPECT_EQ(parse_record(record()).token, fresh);
  // The old token is refused on the unchanged port, so the running server itself took the new one.
  EXPECT_EQ(ping(port, on["token"].get<std::string>()), 401);
  EXPECT_EQ(ping(port, fresh), 200);
}

TEST_F(KbIntegration, ANewTokenWhileOnButNotServingStartsNothing) {
  make(false);
  // The record says on, but boot was not run, so no server exists. Port 1 is merely carried into
  // the status and its url; nothing tries to bind it.
  write_record(R"({"enabled": true, "port": 1})");
  auto rotated = rt.block_on(kb->rotate_token());
  ASSERT_TRUE(rotated);
  EXPECT_EQ((*rotated)["running"], false);
  EXPECT_EQ((*rotated)["port"], 1);
  EXPECT_EQ((*rotated)["url"], "http://127.0.0.1:1/mcp");
  EXPECT_EQ(parse_record(record()).token, (*rotated)["token"].get<std::string>());
}

TEST_F(KbIntegration, AKeychainThatRefusesTheTokenTurnsTheSwitchBackOff) {
  make(true);
  // Only writes fail; reads still work, so the start gets as far as keeping its new token.
  backend->fail_when([](store::MemoryBackend::Op op, std::string_view) -> std::optional<store::SecretError> {
    if (op != store::MemoryBackend::Op::Set) return std::nullopt;
    return store::SecretError::unavailable("the keyring is locked");
  });
  auto refused = rt.block_on(kb->set_enabled(true));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, KbError::Kind::Failure);
  Json s = status();
  EXPECT_EQ(s["enabled"], false);
  EXPECT_EQ(s["running"], false);
  // The status repeats the text of the refused call, so a later reader learns the reason too.
  EXPECT_EQ(s["error"], refused.error().message());
  EXPECT_EQ(parse_record(record()).enabled, false);
}

TEST_F(KbIntegration, AFolderInPlaceOfTheRecordReadsAsOffAndCannotBeSaved) {
  make(false);
  // A directory at the record's path can be neither read nor written as a file, whatever rights
  // the user running the test has.
  std::filesystem::create_directories(record_path());
  EXPECT_EQ(status()["enabled"], false);
  auto refused = rt.block_on(kb->set_enabled(true));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, KbError::Kind::Failure);
  EXPECT_TRUE(refused.error().message().starts_with("could not save the integration settings: "))
      << refused.error().message();
  // The start comes before the save, so a failed save leaves a running server beside a record that
  // reads as off.
  EXPECT_EQ(status()["running"], true) << "the server started; only the record could not be written";
}

TEST_F(KbIntegration, BootThatCannotStartKeepsTheSwitchOnAndShowsWhy) {
  make(true);
  // Set after make(), whose choice of the keychain has to succeed first.
  backend->fail_when([](store::MemoryBackend::Op op, std::string_view) -> std::optional<store::SecretError> {
    if (op != store::MemoryBackend::Op::Get) return std::nullopt;
    return store::SecretError::unavailable("no session bus");
  });
  write_record(R"({"enabled": true})");
  logging::ScopedCapture capture;
  rt.block_on(KbMcp::boot(kb));
  // The one-line text is unchanged, so the record was not rewritten: record_text would have spread
  // it over several lines. Unlike a refused set_enabled, a failed boot leaves the switch on for
  // the next start.
  EXPECT_EQ(record(), R"({"enabled": true})");
  Json s = status();
  EXPECT_EQ(s["enabled"], true);
  EXPECT_EQ(s["running"], false);
  EXPECT_EQ(s["token"], nullptr);
  EXPECT_TRUE(s["error"].is_string());
  bool warned = false;
  for (const auto& r : capture.records()) warned = warned || r.message == "knowledge-base server did not start";
  EXPECT_TRUE(warned);
}

// A "turn off" racing the boot: whichever takes the lock first, once both
// are done the switch is off and no server runs.
TEST_F(KbIntegration, ConcurrentTurnOffAndBootLeaveNoServerRunning) {
  make(false);
  for (int round = 0; round < 10; ++round) {
    // Each round needs this again, because the turn-off before it left the record off.
    write_record(R"({"enabled": true})");
    auto booting = rt::spawn_joinable(rt.executor(), KbMcp::boot(kb));
    auto off = rt.block_on(kb->set_enabled(false));
    // The boot must be finished before the checks. If the turn-off went first, the boot finds the
    // record off; if the boot went first, the turn-off stops its server.
    rt.block_on(booting.join());
    ASSERT_TRUE(off);
    Json s = status();
    EXPECT_EQ(s["enabled"], false) << round;
    EXPECT_EQ(s["running"], false) << round;
  }
}

// Many callers at once: each waits for the lock, and the state stays whole.
TEST_F(KbIntegration, ConcurrentCallsAreSerialised) {
  make(false);
  turn(true);
  std::vector<rt::JoinHandle> calls;
  for (int i = 0; i < 12; ++i) {
    // The coroutine takes its values as parameters, which are copied into its frame. Captures
    // would live in the lambda object, which is gone at the end of the iteration while the task
    // may still run.
    auto one = [](std::shared_ptr<KbMcp> kb, int i) -> rt::Task<void> {
      // Over 12 calls this makes four rotations, four turnings on and four status reads.
      if (i % 3 == 0) {
        auto r = co_await kb->rotate_token();
        (void)r;
      } else if (i % 3 == 1) {
        auto r = co_await kb->set_enabled(true);
        (void)r;
      } else {
        auto r = co_await kb->status();
        (void)r;
      }
    };
    calls.push_back(rt::spawn_joinable(rt.executor(), one(kb, i)));
  }
  for (auto& c : calls) rt.block_on(c.join());
  Json s = status();
  ASSERT_EQ(s["running"], true);
  // Whichever rotation came last, the status, the record and the running server must agree on one
  // token.
  EXPECT_EQ(parse_record(record()).token, s["token"].get<std::string>());
  EXPECT_EQ(ping(s["port"].get<std::uint16_t>(), s["token"].get<std::string>()), 200);
}

}  // namespace
}  // namespace veltrani::api::kb_mcp
