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
#include "bridge/engine.h"
#include "bridge/probe.h"
#include "bridge/launch.h"
#include "bridge/server.h"
#include "bridge/stream.h"
#include "bridge/testing/test_support.h"
#include "bridge/testing/turns.h"
#include "fakes/provider_streams.h"
#include "fakes/scripted_server.h"
#include "logging/log.h"
#include "bridge/transcript.h"
#include "platform/rt/child.h"
#include "platform/rt/race.h"
#include "platform/rt/runtime.h"

namespace veltrani::bridge {
namespace {

using namespace std::chrono_literals;
using core::Json;

// Goes through a launch step by step without the turn engine. The server has to start before the
// folder is prepared, because its port is one of the values `prepare` is given.
TEST(RealProgram, ConnectsToTheTurnsToolServerAtLaunch) {
  VELTRANI_REQUIRE_REAL_PROGRAM(binary);
  testing::Scratch scratch;
  auto program = testing::install_program(scratch.path() / "data", *binary);
  auto home = scratch.path() / "home";
  std::filesystem::create_directories(home);
  ClaudeCliConfig config = config::bridge_config(core::DataDir(scratch.path() / "data"), "0.0.0");
  rt::Runtime rt{3, 1};

  // One token for both sides: the server gets it here and `prepare` gets the same value below.
  auto token = std::make_shared<const core::Secret>(core::Secret::random_32().value());
  // The sending end moves into the server. The receiving end is held but not read, since a
  // signed-out program gets no model answer that could call a tool.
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
  // Both messages go out in one write, without waiting for the answer to the first. The request id
  // is repeated below to recognise that answer.
  std::string input = control::initialize_request("veltrani-init-1") + control::user_message(prompt->blocks);
  // The coroutine captures nothing and takes its pipes and text by value, so they live in its own
  // frame and not in the lambda object. Holding `in` there also keeps the writer alive while the
  // answers are read.
  auto talk = [](rt::PipeWriter in, rt::PipeReader out, std::string input) -> rt::Task<std::vector<std::string>> {
    co_await in.write_all(input);
    rt::LineReader lines(std::move(out));
    std::vector<std::string> got;
    for (;;) {
      auto line = co_await lines.next_line();
      // A read error and the end of the output both stop the loop. The lines so far are still
      // returned, and the missing result then fails the checks below.
      if (!line || !*line) break;
      got.push_back(**line);
      // The answer to the user message ends the exchange.
      if (got.back().find("\"type\":\"result\"") != std::string::npos) break;
    }
    co_return got;
  };
  // The 60 seconds cover the whole exchange, from the write to the result line, not each line
  // separately.
  auto lines = rt.block_on(rt::with_timeout(talk(std::move(*child->take_stdin()), std::move(*child->take_stdout()),
                                                 input), 60s));
  ASSERT_TRUE(lines) << "the program did not answer in time";

  // When the variable names a file, the raw lines are stored there before they are judged, so a
  // run that fails the checks below leaves them for study.
  if (const char* record = std::getenv("VELTRANI_RECORD_CLI_LINES")) {
    std::ofstream out(record);
    for (const auto& l : *lines) out << l << "\n";
  }
  bool answered_initialize = false, saw_init = false;
  std::optional<stream::CliLine> result;
  for (const auto& l : *lines) {
    // Control lines are tried first and do not go on to `parse_line`. Those other than a response
    // are skipped without a check.
    if (auto control = control::parse_control(l)) {
      if (auto* r = std::get_if<ControlMessage::Response>(&control->value)) {
        // This assigns and does not accumulate: the last response decides. One request was sent,
        // so one response is expected.
        answered_initialize = r->request_id == "veltrani-init-1" && r->success;
      }
      continue;
    }
    auto parsed = stream::parse_line(l);
    // Each remaining line must be one the bridge's own parser accepts; a single unreadable line
    // fails the test and is printed.
    ASSERT_TRUE(parsed) << l;
    if (std::holds_alternative<stream::CliLine::SystemInit>(parsed->kind)) {
      saw_init = true;
      // The line is parsed again as plain JSON, because the checks below concern its server and
      // tool lists in the program's own form.
      auto init = Json::parse(l);
      ASSERT_EQ(init["mcp_servers"].size(), 1u) << l;
      EXPECT_EQ(init["mcp_servers"][0]["name"], "veltrani") << l;
      EXPECT_EQ(init["mcp_servers"][0]["status"], "connected") << l;
      auto listed = init["tools"];
      // The program lists a server's tool under a joined name: server "veltrani" and tool "quiz"
      // give "mcp__veltrani__quiz".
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

  // The program is ended before the server it is connected to.
  rt.block_on(child->terminate(1s));
  rt.block_on(BridgeHandle::shutdown(std::move(*started)));
}

}  // namespace
}  // namespace veltrani::bridge

// The real program as a turn runs it, pointed through the test overlay at a
// loopback stand-in of the Messages API: it asks for the tool when the
// conversation has no tool result yet, and answers once it has one.
namespace veltrani::bridge {
namespace {

using namespace std::chrono_literals;
using core::Json;

// Decides from each request alone and keeps no state between calls. A request it does not serve
// gets `nullopt`.
std::optional<fakes::Reply> messages_api(const fakes::RecordedRequest& request) {
  if (request.method != "POST") return std::nullopt;
  // Must come before the general test below, because "/v1/messages" is also a prefix of this path
  // and would catch it.
  if (request.target.starts_with("/v1/messages/count_tokens")) {
    return fakes::Reply{200, {{"content-type", "application/json"}}, {R"({"input_tokens":10})"}};
  }
  if (!request.target.starts_with("/v1/messages")) return std::nullopt;
  auto body = Json::parse(request.body, nullptr, false);
  bool answered = false;
  if (body.is_object() && body.contains("messages") && !body["messages"].empty()) {
    const Json& content = body["messages"].back()["content"];
    if (content.is_array()) {
      for (const auto& block : content) answered |= block.is_object() && block.value("type", "") == "tool_result";
    }
  }
  // A request that does not ask for a stream gets a fixed "ok", whatever the conversation holds,
  // so it cannot set off a tool call.
  if (!body.value("stream", false)) {
    Json message = {{"id", "msg_plain"}, {"type", "message"}, {"role", "assistant"}, {"model", "fake"},
                    {"content", Json::array({Json{{"type", "text"}, {"text", "ok"}}})},
                    {"stop_reason", "end_turn"}, {"stop_sequence", nullptr},
                    {"usage", {{"input_tokens", 10}, {"output_tokens", 1}}}};
    return fakes::Reply{200, {{"content-type", "application/json"}}, {message.dump()}};
  }
  fakes::MessagesStream stream(20);
  // The text and, below, the tool arguments come in fragments: `{"topic":` and `"cells"}` are
  // valid JSON only once joined, so the test also covers the joining.
  if (answered) return fakes::sse_reply(stream.text({"Well ", "done."}).finish("end_turn", 4));
  return fakes::sse_reply(
      stream.text({"Let me ", "ask."}).tool_use("toolu_01", "mcp__veltrani__quiz", {R"({"topic":)", R"("cells"})"}).finish("tool_use", 7));
}

// Runs whole turns through the harness. A test calls `use` before its first request, since that is
// what puts the real program and its version into the configuration.
class RealProgramTurns : public ::testing::Test {
 protected:
  // The pin is the installed program's own version.
  std::string pin_of(const std::filesystem::path& program) {
    // The pin 0.0.0 is meant not to match, so the check answers UpdateRequired with the version it
    // found. In any other state the pin stays empty.
    auto state = harness.rt.block_on(probe::check_install(program, "0.0.0"));
    auto* other = std::get_if<probe::InstallState::UpdateRequired>(&state.value);
    return other ? other->found : std::string();
  }
  void use(const std::filesystem::path& program, bool with_api) {
    // The old entry has to go first: `create_symlink` fails when the name is already taken.
    std::filesystem::remove(harness.config.cli_path);
    std::filesystem::create_symlink(program, harness.config.cli_path);
    harness.config.pinned_version = pin_of(program);
    // The window is learnt only after an initialize answer within the
    // deadline; a loaded machine must not make the program look mute.
    harness.config.init_timeout = 60s;
    std::filesystem::create_directories(home.path());
    // This replaces the whole overlay, so the address and key below must be added after it. The
    // temporary home keeps a sign-in stored in the developer's own home out of the test.
    harness.config.env_overlay = {{"HOME", home.path().string()}, {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}};
    if (with_api) {
      api.set_responder(messages_api);
      harness.config.env_overlay["ANTHROPIC_BASE_URL"] = api.base_url();
      harness.config.env_overlay["ANTHROPIC_API_KEY"] = "sk-loopback-test";
    }
  }

  testing::TurnHarness harness;
  testing::Scratch home;
  fakes::ScriptedServer api;
};

// The first turn ends with a tool call and leaves its process parked; the second brings the result
// and must be served by that same process.
TEST_F(RealProgramTurns, HoldsAToolConversationOnOneProgram) {
  VELTRANI_REQUIRE_REAL_PROGRAM(binary);
  use(*binary, true);
  logging::ScopedCapture capture;
  // Counted before the first turn, so that the last check can show that no listening port is left
  // over.
  const int ports = testing::listening();
  auto first_request = harness.request(engine::MessageList({engine::Message::user_text("Quiz me on cells")}), "chat-real");
  first_request.tools = std::vector<engine::ToolDefinition>{first_request.tools.front()};  // quiz alone
  auto first = harness.run(first_request);
  auto* done = testing::done_of(first);
  ASSERT_TRUE(done) << (testing::failed_of(first) ? testing::failed_of(first)->error : "no end");
  EXPECT_EQ(testing::text_of(first), "Let me ask.");
  EXPECT_EQ(done->message.stop_reason, engine::StopReason::ToolUse);
  ASSERT_FALSE(done->message.content.empty());
  const auto* call = std::get_if<engine::ToolCall>(&done->message.content.back());
  ASSERT_TRUE(call);
  EXPECT_EQ(call->id, "toolu_01");
  EXPECT_EQ(call->name, "quiz");
  EXPECT_EQ(call->arguments, (Json{{"topic", "cells"}}));
  std::optional<std::uint64_t> window;
  for (const auto& e : first) {
    if (const auto* w = std::get_if<engine::event::ContextWindow>(&e)) window = w->tokens;
  }
  ASSERT_TRUE(window);
  EXPECT_GE(*window, 200000u);
  // One parked process waits for the tool's result.
  EXPECT_EQ(harness.registry->size(), 1u);

  engine::Message assistant{engine::Role::Assistant, done->message.content};
  engine::Message result{engine::Role::User,
                         {engine::ToolResult{"toolu_01", "quiz", {engine::TextPart{"What is a ribosome?"}}, false}}};
  // A copy of the first request, so model, tools and system prompt stay equal. With the two
  // messages added, the list is the parked conversation plus one result for the waiting call
  // "toolu_01", which is what a continuation needs.
  auto second_request = first_request;
  second_request.messages.push_back(assistant);
  second_request.messages.push_back(result);
  second_request.cancel = rt::CancellationToken();
  auto second = harness.run(second_request);
  auto* finished = testing::done_of(second);
  ASSERT_TRUE(finished) << (testing::failed_of(second) ? testing::failed_of(second)->error : "no end");
  EXPECT_EQ(finished->message.text(), "Well done.");
  EXPECT_EQ(finished->message.stop_reason, engine::StopReason::Stop);
  ASSERT_GE(second.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<engine::event::ContextWindow>(second[1]));  // the known window first

  std::vector<std::string> reused;
  for (const auto& r : capture.records()) {
    if (r.message == "bridge.launch") reused.push_back(r.field("reused"));
  }
  // One launch record for each turn: the first started a program, the second took the parked one.
  EXPECT_EQ(reused, (std::vector<std::string>{"false", "true"}));
  // The tool's answer reached the program's second request.
  auto requests = api.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_NE(requests.back().body.find("What is a ribosome?"), std::string::npos);
  // Nothing may outlast the conversation: no parked process, turn folder, child or extra port.
  EXPECT_EQ(harness.registry->size(), 0u);
  EXPECT_EQ(harness.turn_folders(), 0);
  EXPECT_EQ(testing::children(), 0);
  EXPECT_EQ(testing::listening(), ports);
}

// The same signed-out program as in the launch test, but now through the whole bridge, which has
// to turn the program's error result into a failure of kind Auth with a text for the user.
TEST_F(RealProgramTurns, SignedOutTheProgramFailsTheTurnForItsSignIn) {
  VELTRANI_REQUIRE_REAL_PROGRAM(binary);
  use(*binary, false);
  auto events = harness.run(harness.request(engine::MessageList({engine::Message::user_text("hello")}), "chat-out"));
  auto* failed = testing::failed_of(events);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->error, "not signed in to Claude \u2014 connect Claude in Veltrani's settings");
  EXPECT_EQ(failed->kind, engine::FailureKind::Auth);
  EXPECT_EQ(testing::children(), 0);
  EXPECT_EQ(harness.turn_folders(), 0);
}

}  // namespace
}  // namespace veltrani::bridge
