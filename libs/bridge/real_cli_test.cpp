// The real Claude Code program (tests/claude_cli) started exactly as a turn
// starts it: the arguments of build_args, the per-turn folder of prepare,
// the cleaned environment, and the per-turn MCP server on loopback. It is
// signed out and kept off the network (a temporary home, no key, no
// non-essential traffic), so it never reaches a model; what it shows is
// that it accepts the launch and connects to the tool server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bridge/control.h"
#include "bridge/launch.h"
#include "bridge/server.h"
#include "bridge/stream.h"
#include "bridge/testing/test_support.h"
#include "bridge/transcript.h"
#include "platform/rt/child.h"
#include "platform/rt/race.h"
#include "platform/rt/runtime.h"

namespace veltrani::bridge {
namespace {

using namespace std::chrono_literals;
using core::Json;

TEST(RealProgram, ConnectsToTheTurnsToolServerAtLaunch) {
  VELTRANI_REQUIRE_REAL_PROGRAM(binary);
  testing::Scratch scratch;
  auto program = testing::install_program(scratch.path() / "data", *binary);
  auto home = scratch.path() / "home";
  std::filesystem::create_directories(home);
  ClaudeCliConfig config = config::bridge_config(core::DataDir(scratch.path() / "data"), "0.0.0");
  rt::Runtime rt{3, 1};

  auto token = std::make_shared<const core::Secret>(core::Secret::random_32().value());
  auto [tx, rx] = rt::split_channel<BridgeMsg>(kBridgeChannelCapacity);
  std::vector<engine::ToolDefinition> tools = {
      {"quiz", "Ask the learner one question", Json{{"type", "object"}, {"properties", {{"topic", {{"type", "string"}}}}}}}};
  auto started = rt.block_on(server::start(tools, token, std::move(tx)));
  ASSERT_TRUE(started) << started.error();
  auto files = launch::prepare(config, started->port, *token, std::string("You are a patient tutor."));
  ASSERT_TRUE(files) << files.error().message();

  rt::Command command;
  command.program = program.string();
  command.args = launch::build_args(config, *files, {"quiz"}, "sonnet", std::nullopt);
  auto env = testing::offline_env(home, config.config_dir);
  command.env.emplace(env.begin(), env.end());
  command.cwd = files->cwd;
  command.in = rt::Stdio::Pipe;
  command.err = rt::Stdio::Pipe;
  auto child = rt::Child::spawn(rt.executor(), command);
  ASSERT_TRUE(child) << child.error().message();

  auto prompt = transcript::serialize(engine::MessageList({engine::Message::user_text("hello")}));
  std::string input = control::initialize_request("veltrani-init-1") + control::user_message(prompt->blocks);
  auto talk = [](rt::PipeWriter in, rt::PipeReader out, std::string input) -> rt::Task<std::vector<std::string>> {
    co_await in.write_all(input);
    rt::LineReader lines(std::move(out));
    std::vector<std::string> got;
    for (;;) {
      auto line = co_await lines.next_line();
      if (!line || !*line) break;
      got.push_back(**line);
      // The answer to the user message ends the exchange.
      if (got.back().find("\"type\":\"result\"") != std::string::npos) break;
    }
    co_return got;
  };
  auto lines = rt.block_on(rt::with_timeout(talk(std::move(*child->take_stdin()), std::move(*child->take_stdout()),
                                                 input), 60s));
  ASSERT_TRUE(lines) << "the program did not answer in time";

  if (const char* record = std::getenv("VELTRANI_RECORD_CLI_LINES")) {
    std::ofstream out(record);
    for (const auto& l : *lines) out << l << "\n";
  }
  bool answered_initialize = false, saw_init = false;
  std::optional<stream::CliLine> result;
  for (const auto& l : *lines) {
    if (auto control = control::parse_control(l)) {
      if (auto* r = std::get_if<ControlMessage::Response>(&control->value)) {
        answered_initialize = r->request_id == "veltrani-init-1" && r->success;
      }
      continue;
    }
    auto parsed = stream::parse_line(l);
    ASSERT_TRUE(parsed) << l;
    if (std::holds_alternative<stream::CliLine::SystemInit>(parsed->kind)) {
      saw_init = true;
      auto init = Json::parse(l);
      ASSERT_EQ(init["mcp_servers"].size(), 1u) << l;
      EXPECT_EQ(init["mcp_servers"][0]["name"], "veltrani") << l;
      EXPECT_EQ(init["mcp_servers"][0]["status"], "connected") << l;
      auto listed = init["tools"];
      EXPECT_NE(std::find(listed.begin(), listed.end(), Json("mcp__veltrani__quiz")), listed.end()) << l;
      // "--tools" with an empty list leaves the program none of its own.
      EXPECT_EQ(listed.size(), 1u) << l;
    }
    if (std::holds_alternative<stream::CliLine::Result>(parsed->kind)) result = parsed;
  }
  EXPECT_TRUE(answered_initialize);
  EXPECT_TRUE(saw_init);
  // Signed out: the turn ends as an error, never as a model's answer.
  ASSERT_TRUE(result);
  EXPECT_TRUE(std::get<stream::CliLine::Result>(result->kind).is_error);

  rt.block_on(child->terminate(1s));
  rt.block_on(BridgeHandle::shutdown(std::move(*started)));
}

}  // namespace
}  // namespace veltrani::bridge
