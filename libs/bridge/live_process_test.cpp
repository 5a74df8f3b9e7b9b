/*
 * Checks the record's ownership rules and the trimming of the stderr tail. The main test starts a
 * fake program and a tool server, joins them through process::assemble, moves the record once and
 * drops it, then looks from outside for the process, the folder and the listening port.
 */
#include "bridge/live_process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <type_traits>

#include "bridge/testing/test_support.h"
#include "platform/http/testing/test_support.h"
#include "platform/rt/runtime.h"

namespace veltrani::bridge {
namespace {

using core::Json;

// A copy would give one child and one folder two owners, so the compiler must refuse it.
static_assert(!std::is_copy_constructible_v<LiveProcess>);
static_assert(std::is_move_constructible_v<LiveProcess>);
static_assert(!std::is_copy_constructible_v<ControlState>);

TEST(StderrTail, KeepsTheLastBytesOnly) {
  StderrTail tail;
  tail.append_line("first");
  EXPECT_EQ(tail.bytes, "first\n");
  // 6 + 70001 bytes are cut to 65536, which pushes "first" out; the 5 bytes of "last" and its
  // newline then push out 5 more.
  tail.append_line(std::string(70000, 'x'));
  tail.append_line("last");
  ASSERT_EQ(tail.bytes.size(), StderrTail::kLimit);
  EXPECT_TRUE(tail.bytes.ends_with("x\nlast\n"));
}

TEST(LiveProcessRecord, DroppingItEndsTheProgramTheServerAndTheFolder) {
  testing::Scratch scratch;
  rt::Runtime rt{3, 1};
  auto program = testing::install_program(scratch.path() / "data", VELTRANI_FAKE_CLAUDE);
  // The 30-second sleep keeps the program running until the drop, so it cannot simply have exited
  // by itself.
  auto env = testing::fake_env(scratch.path() / "scenario.json", Json{{"turn", Json::array({Json{{"sleep", 30}}})}});
  auto token = std::make_shared<const core::Secret>(core::Secret::random_32().value());
  auto [tx, rx] = rt::split_channel<BridgeMsg>(kBridgeChannelCapacity);
  // Started before prepare, which needs the port for mcp.json.
  auto server = rt.block_on(server::start({}, token, std::move(tx)));
  ASSERT_TRUE(server);
  ClaudeCliConfig config;
  auto files = launch::prepare(config, server->port, *token, std::nullopt);
  ASSERT_TRUE(files);
  rt::Command command;
  command.program = program.string();
  command.env.emplace(env.begin(), env.end());
  command.in = rt::Stdio::Pipe;
  auto child = rt::Child::spawn(rt.executor(), command);
  ASSERT_TRUE(child);
  // Noted now, because files and server are moved away below.
  const auto folder = files->dir.path();
  const auto port = server->port;
  auto in = child->take_stdin();
  auto out = child->take_stdout();
  auto process = process::assemble(rt.executor(), std::move(*child), std::move(in), std::move(*out), std::nullopt, std::move(*server), std::move(rx), Admission({}), std::move(*files),
                                   HeldFacts{});
  LiveProcess& live = *process;
  // Raises the counter to 1, so the check after the move shows that the state came along.
  live.control.next_request_id("init");
  LiveProcess moved = std::move(live);  // one owner at a time
  EXPECT_EQ(moved.control.request_counter, 1u);
  EXPECT_FALSE(moved.child.try_wait());
  const pid_t pid = moved.child.id();
  { LiveProcess gone = std::move(moved); }
  EXPECT_FALSE(std::filesystem::exists(folder));
  // Signal 0 delivers nothing and just asks whether the pid exists; an unreaped child would still
  // count.
  EXPECT_NE(::kill(pid, 0), 0);  // killed and reaped, not a zombie
  // The port may close a little after the drop, so it is polled for up to 10 seconds.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (http::testing::connect_to(port).fd() >= 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_LT(http::testing::connect_to(port).fd(), 0);
}

}  // namespace
}  // namespace veltrani::bridge
