// Whole turns through ClaudeCliEngine with the scripted stand-in of the
// program: replies, the ways a program can fail a turn, its control
// traffic, and cancellation. After every turn nothing may be left: no
// "veltrani-turn-*" folder, no child, no listening tool server.
#include "bridge/engine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "bridge/testing/turns.h"
#include "logging/log.h"

namespace veltrani::bridge {
namespace {

using namespace std::chrono_literals;
using core::Json;
using namespace testing;

engine::MessageList hello() { return engine::MessageList({engine::Message::user_text("hello")}); }

// Folders and children must be back to zero, but listening sockets are compared with a count the
// caller takes before the turn, since some may have been open already.
void expect_nothing_left(const TurnHarness& h, int ports_before) {
  EXPECT_EQ(h.turn_folders(), 0);
  EXPECT_EQ(children(), 0);
  EXPECT_EQ(listening(), ports_before);
}

TEST(ClaudeCliEngine, SaysWhatItIs) {
  rt::Runtime rt{1, 1};
  ClaudeCliEngine engine(ClaudeCliConfig{}, "sonnet", rt.executor());
  EXPECT_EQ(engine.identity(), (engine::EngineIdentity{"claude-cli", "sonnet", "Claude (sonnet)"}));
  auto c = engine.capabilities();
  EXPECT_FALSE(c.context_window);
  EXPECT_FALSE(c.max_output_tokens);
  EXPECT_TRUE(c.supports_images());
  using L = engine::ThinkingLevel;
  EXPECT_EQ(c.thinking_levels, (std::vector<L>{L::Low, L::Medium, L::High, L::XHigh, L::Max}));
  EXPECT_FALSE(engine.pricing());
}

TEST(ClaudeCliEngine, StreamsAReplyWithItsContextWindow) {
  TurnHarness h;
  const int ports = listening();
  // The script answers get_context_usage with maxTokens 200000, which must come out as
  // ContextWindow{200000}, and sends the text in two pieces that must join into "Hello".
  h.scenario(steps({opening(), step({{"control", "get_context_usage"}, {"response", {{"maxTokens", 200000}}}}),
                    text_reply({"Hel", "lo"})}));
  auto events = h.run(h.request(hello()));
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(std::holds_alternative<engine::event::Started>(events.front()));
  EXPECT_NE(std::find(events.begin(), events.end(), engine::EngineEvent{engine::event::ContextWindow{200000}}),
            events.end());
  EXPECT_EQ(text_of(events), "Hello");
  auto* done = done_of(events);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->message.text(), "Hello");
  EXPECT_EQ(done->message.stop_reason, engine::StopReason::Stop);
  EXPECT_EQ(done->message.usage.input_tokens, 12u);
  EXPECT_EQ(done->message.usage.output_tokens, 5u);
  expect_nothing_left(h, ports);
}

// Runs each scripted failure in a fresh harness and checks the Failed event, that no process was
// parked and that nothing is left running.
TEST(ClaudeCliEngine, EndsATurnOnEveryWayTheProgramFailsIt) {
  const std::string auth_line =
      R"({"type":"assistant","error":"authentication_failed","message":{"content":[{"type":"text","text":"Not logged in"}]}})";
  // Announces two tool blocks but delivers the call for toolu_a only. Two cases share it: in one
  // the program starts another message while that call is held, in the other it sleeps until the
  // batch times out.
  std::vector<Json> two_intents_one_call = message_start();
  for (auto& s : tool_block(0, "toolu_a", "quiz", R"({"topic":"cells"})")) two_intents_one_call.push_back(s);
  for (auto& s : tool_block(1, "toolu_b", "hint", R"({})")) two_intents_one_call.push_back(s);
  for (auto& s : call("toolu_a", "quiz", {{"topic", "cells"}})) two_intents_one_call.push_back(s);
  for (auto& s : stop("tool_use")) two_intents_one_call.push_back(s);

  struct Case {
    std::string name;
    Json turn;
    std::string error;  // a prefix
    engine::FailureKind kind = engine::FailureKind::Other;
    // Long by default so that the batch timer does not decide the other cases. The incomplete
    // batch lowers it to 300 ms, well inside the script's 5 s sleep, so the timeout comes before
    // the program ends.
    std::chrono::milliseconds batch_timeout = 30s;
  } cases[] = {
      {"exit 0 mid-turn", steps({opening(), message_start(), text_block(0, {"Hal"}), step({{"exit", 0}})}),
       "CLI exited unexpectedly (exit 0)"},
      {"exit 1", steps({opening(), step({{"exit", 1}})}), "CLI exited unexpectedly (exit 1)"},
      {"killed", steps({opening(), step({{"raise", 9}})}), "CLI exited unexpectedly (exit signal)"},
      {"not JSON", steps({opening(), step(out("not json"))}), "malformed stream output"},
      {"not UTF-8", steps({opening(), step({{"out_hex", "7b22ff227d0a"}})}), "CLI failed to start: stdout read failed: "},
      {"signed out", steps({opening(), step(out(auth_line))}),
       "not signed in to Claude \u2014 connect Claude in Veltrani's settings", engine::FailureKind::Auth},
      {"result mid-turn", steps({opening(), message_start(), step(out(R"({"type":"result","subtype":"success","is_error":false,"result":"x"})"))}),
       "CLI failed: CLI finished without a completed message"},
      {"failed result", steps({opening(), step(out(R"({"type":"result","subtype":"error_max_turns","is_error":true})"))}),
       "CLI failed: error_max_turns"},
      {"native tool", steps({opening(), message_start(), tool_block(0, "toolu_n", "Bash", "{}", "")}),
       Violation::native_tool_call("Bash").message()},
      {"call before its intent",
       steps({opening(), message_start(), call("toolu_x", "quiz", Json::object()), step({{"sleep", 0.5}}),
              tool_block(0, "toolu_y", "quiz", "{}"), stop("tool_use")}),
       Violation{Violation::Kind::IntentMismatch, {}}.message()},
      {"undeclared tool", steps({opening(), message_start(), call("toolu_u", "nope", Json::object()), step({{"sleep", 5}})}),
       "undeclared tool: nope"},
      {"stream event while a call is admitted",
       steps({opening(), two_intents_one_call, step({{"sleep", 0.5}}), message_start()}),
       Violation{Violation::Kind::MovedOnWhileWaiting, {}}.message()},
      {"batch incomplete", steps({opening(), two_intents_one_call, step({{"sleep", 5}})}),
       "the Claude CLI did not deliver all 2 tool calls of its batch (1 arrived) \u2014 retry the turn",
       engine::FailureKind::Other, 300ms},
      {"refusal", steps({opening(), message_start(), stop("refusal")}), "CLI failed: model refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TurnHarness h;
    h.config.batch_timeout = c.batch_timeout;
    const int ports = listening();
    h.scenario(c.turn);
    // The conversation key matters: without one run_turn would not park in any case, and the
    // registry check below would prove nothing.
    auto events = h.run(h.request(hello(), "chat-1"));
    auto* failed = failed_of(events);
    ASSERT_TRUE(failed);
    // Compared as a prefix because an error can end in details the table leaves out, such as the
    // reason of a failed read.
    EXPECT_TRUE(failed->error.starts_with(c.error)) << failed->error;
    EXPECT_EQ(failed->kind, c.kind);
    EXPECT_FALSE(failed->partial.stop_reason);
    EXPECT_EQ(h.registry->size(), 0u);
    expect_nothing_left(h, ports);
  }
}

// The program exits after "Hal" and "f" without finishing the message, so the Failed event must
// carry what the builder had gathered: the joined text and the input tokens counted so far.
TEST(ClaudeCliEngine, KeepsThePartialReplyOfAFailedTurn) {
  TurnHarness h;
  h.scenario(steps({opening(), message_start(), text_block(0, {"Hal", "f"}), step({{"exit", 0}})}));
  auto events = h.run(h.request(hello()));
  auto* failed = failed_of(events);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->partial.text(), "Half");
  EXPECT_EQ(failed->partial.usage.input_tokens, 12u);
}

TEST(ClaudeCliEngine, LogsTheLastStderrBytesOfAFailedProgram) {
  TurnHarness h;
  logging::ScopedCapture capture;
  // The 100000 filler bytes overflow the kept tail, so its size must equal kLimit exactly, and the
  // closing line shows that the oldest bytes are the ones dropped.
  h.scenario(steps({opening(), step({{"err", std::string(100000, 'x') + "\nthe end\n"}}), step({{"exit", 1}})}));
  auto events = h.run(h.request(hello()));
  ASSERT_TRUE(failed_of(events));
  bool logged = false;
  for (const auto& r : capture.records()) {
    if (r.message != "bridge.launch.failed") continue;
    logged = true;
    EXPECT_EQ(r.field("error"), "CLI exited unexpectedly (exit 1)");
    EXPECT_EQ(r.field("stderr_tail").size(), StderrTail::kLimit);
    EXPECT_TRUE(r.field("stderr_tail").ends_with("x\nthe end\n"));
  }
  // Without this the test would pass when no matching record was found at all.
  EXPECT_TRUE(logged);
}

// The program sends a control request of its own and waits for the answer. It must get an error
// that repeats its request id p-1, and the turn must still go on to a normal reply.
TEST(ClaudeCliEngine, RefusesTheProgramsOwnControlRequests) {
  TurnHarness h;
  const auto saved = h.file("answer.json");
  h.scenario(steps({opening(),
                    step(out(R"({"type":"control_request","request_id":"p-1","request":{"subtype":"can_use_tool"}})")),
                    step({{"read_until", "control_response"}, {"save", saved.string()}}), text_reply({"ok"})}));
  auto events = h.run(h.request(hello()));
  ASSERT_TRUE(done_of(events));
  std::ifstream in(saved);
  std::string line;
  std::getline(in, line);
  // The whole line is compared as text, so the order of the JSON keys counts too.
  EXPECT_EQ(line, R"({"type":"control_response","response":{"subtype":"error","request_id":"p-1","error":"not supported by this host"}})");
}

// Covers silence, where the 300 ms init_timeout has to release the user message, and an error
// answer. In both cases the script reads the user message before it replies, so a message held
// back would stall the turn.
TEST(ClaudeCliEngine, SendsTheUserMessageWithoutAnInitializeAnswerAtTheDeadline) {
  struct Case {
    std::string name;
    Json turn;
  } cases[] = {
      // The program never answers initialize: the message goes at the deadline.
      {"no answer", steps({step({{"read_user", true}}), text_reply({"late"})})},
      // An error answer releases the message too.
      {"error answer", steps({step({{"control", "initialize"}, {"success", false}}), step({{"read_user", true}}),
                              text_reply({"late"})})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TurnHarness h;
    h.config.init_timeout = 300ms;
    h.scenario(c.turn);
    auto events = h.run(h.request(hello()));
    auto* done = done_of(events);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->message.text(), "late");
    // The scripts answer no get_context_usage request, so no window size may be reported.
    for (const auto& e : events) EXPECT_FALSE(std::holds_alternative<engine::event::ContextWindow>(e));
  }
}

// The reply is complete, but the program ignores SIGTERM and sleeps for 60 s, so closing it takes
// a stronger signal. Taking at least 1 s shows that it was given time to leave by itself; staying
// under 20 s shows that its sleep was not waited out.
TEST(ClaudeCliEngine, KillsAProgramThatIgnoresSigterm) {
  TurnHarness h;
  h.scenario(steps({step({{"ignore_sigterm", true}}), opening(), text_reply({"bye"}), step({{"sleep", 60}})}));
  const auto began = std::chrono::steady_clock::now();
  auto events = h.run(h.request(hello()));
  ASSERT_TRUE(done_of(events));
  EXPECT_GE(std::chrono::steady_clock::now() - began, 1s);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);
  EXPECT_EQ(children(), 0);
}

TEST(ClaudeCliEngine, EndsACancelledTurnAsAborted) {
  struct Case {
    std::string name;
    Json turn;
    std::chrono::milliseconds cancel_after;  // negative: before the turn starts
  } cases[] = {
      {"before the launch", steps({opening(), text_reply({"never"})}), -1ms},
      {"during initialize", steps({step({{"sleep", 30}})}), 300ms},
      {"mid-reply", steps({opening(), message_start(), text_block(0, {"Hal"}), step({{"sleep", 30}})}), 500ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TurnHarness h;
    const int ports = listening();
    h.scenario(c.turn);
    auto r = h.request(hello(), "chat-1");
    // Copied before the request is moved into run. Cancelling the copy must reach the turn, so the
    // two have to share their state.
    auto token = r.cancel;
    if (c.cancel_after < 0ms) token.cancel();
    // The thread is started in every case, so that join is valid; with a negative delay it does
    // nothing, as the token was cancelled above.
    std::thread canceller([&] {
      if (c.cancel_after >= 0ms) {
        std::this_thread::sleep_for(c.cancel_after);
        token.cancel();
      }
    });
    auto events = h.run(std::move(r));
    // Joined before the assertions: ASSERT_TRUE can return early, and destroying a joinable
    // std::thread terminates the test program.
    canceller.join();
    auto* failed = failed_of(events);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->error, "request was aborted");
    EXPECT_EQ(failed->kind, engine::FailureKind::Aborted);
    expect_nothing_left(h, ports);
  }
}

TEST(ClaudeCliEngine, FailsBeforeAnyLaunchWhenTheProgramIsNotRunnable) {
  TurnHarness h;
  const int ports = listening();
  struct Case {
    std::string name;
    std::string version_line;
    bool remove = false;
    std::string error;
  } cases[] = {
      {"another version", "1.0.1 (Claude Code)", false, "Claude CLI update required: found 1.0.1, Veltrani pins 1.0.0"},
      {"missing", "", true, "CLI not found at " + h.config.cli_path.string()},
  };
  // One harness serves both cases, and their order matters: the second removes the program file,
  // so a case after it would find nothing to run.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json all = {{"version", Json::array({out(c.version_line)})}, {"turn", Json::array()}};
    // The temporary stream closes at the end of this statement, so the script is written out
    // before the turn starts.
    std::ofstream(h.scenario_path()) << all.dump();
    if (c.remove) std::filesystem::remove(h.config.cli_path);
    auto events = h.run(h.request(hello()));
    auto* failed = failed_of(events);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->error, c.error);
    expect_nothing_left(h, ports);
  }
}

TEST(ClaudeCliEngine, ManyTurnsLeaveNothingBehind) {
  TurnHarness h;
  h.scenario(steps({opening(), text_reply({"again"})}));
  // Counts the entries of /proc/self/fd. The descriptor that reads the directory is open during
  // both counts, so it cancels out of the comparison.
  auto fds = [] {
    int n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  const int ports = listening();
  h.run(h.request(hello()));  // warms what stays for the runtime's life
  const int before = fds();
  // A descriptor leaked once per turn would raise the count by 40 here.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(done_of(h.run(h.request(hello()))));
  EXPECT_LE(fds(), before);
  expect_nothing_left(h, ports);
}

}  // namespace
}  // namespace veltrani::bridge
