#include "providers/anthropic/anthropic.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "fakes/engine_events.h"
#include "fakes/provider_streams.h"
#include "fakes/scripted_server.h"
#include "platform/rt/runtime.h"
#include "providers/anthropic/wire.h"

namespace veltrani::providers {
namespace {

using namespace std::chrono_literals;
using engine::EngineEvent;
using engine::FailureKind;
using engine::Json;
using engine::Message;
using engine::Role;
namespace event = engine::event;

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(VELTRANI_TESTDATA_DIR) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

ModelCard test_card() {
  ModelCard card("claude-test-1", "Claude Test");
  card.max_output_tokens = 4096;
  card.pricing = engine::Pricing{3, 15, 0.3, 3.75};
  return card;
}

class AnthropicEngineTest : public ::testing::Test {
 protected:
  std::shared_ptr<AnthropicEngine> make_engine(std::string base_url) {
    AnthropicConfig config(core::Secret::from_text("sk-ant-test-key"));
    config.base_url = std::move(base_url);
    auto engine = AnthropicEngine::create(std::move(config), test_card(), runtime.executor());
    EXPECT_TRUE(engine.has_value());
    return *engine;
  }

  engine::TurnRequest ask(std::string text) {
    engine::TurnRequest request;
    request.model = "whatever-the-caller-says";
    request.messages = {Message::user_text(text)};
    request.thinking = engine::ThinkingLevel::High;
    request.cancel = cancel;
    return request;
  }

  std::vector<EngineEvent> run(const AnthropicEngine& engine, engine::TurnRequest request) {
    return fakes::collect_events(runtime, engine.start_turn(std::move(request)));
  }

  rt::Runtime runtime{2, 1};
  rt::CancellationToken cancel;
  fakes::ScriptedServer server;
};

const event::Done& done_of(const std::vector<EngineEvent>& events) {
  return std::get<event::Done>(events.back());
}

TEST_F(AnthropicEngineTest, ReplayWholeAndBytewiseGiveTheSameTurn) {
  const std::string stream = fixture("stream_tool_use.sse");
  server.enqueue(fakes::sse_reply(stream));
  server.enqueue(fakes::sse_reply(stream, 1));
  auto engine = make_engine(server.base_url() + "//");

  const auto whole = run(*engine, ask("What is in notes.txt?"));
  const auto bytewise = run(*engine, ask("What is in notes.txt?"));
  EXPECT_EQ(whole, bytewise);

  const std::vector<EngineEvent> expected_head = {
      event::Started{},
      event::ThinkingDelta{"The learner asks about "},
      event::ThinkingDelta{"their notes."},
      event::TextDelta{"Je vais lire « notes » "},
      event::TextDelta{"— un instant 📖."},
  };
  ASSERT_EQ(whole.size(), expected_head.size() + 1);
  EXPECT_TRUE(std::equal(expected_head.begin(), expected_head.end(), whole.begin()));

  const auto& message = done_of(whole).message;
  EXPECT_EQ(message.stop_reason, engine::StopReason::ToolUse);
  ASSERT_EQ(message.content.size(), 3u);
  const auto& thinking = std::get<engine::ThinkingPart>(message.content[0]);
  EXPECT_EQ(thinking.text, "The learner asks about their notes.");
  EXPECT_EQ(thinking.signature, "EqQBCkYIBxgCKkB+sig==");
  EXPECT_EQ(std::get<engine::TextPart>(message.content[1]).text, "Je vais lire « notes » — un instant 📖.");
  EXPECT_EQ(std::get<engine::ToolCall>(message.content[2]),
            (engine::ToolCall{"toolu_01A", "read", Json::parse(R"({"path":"notes.txt"})")}));
  EXPECT_EQ(message.usage, (engine::Usage{2789, 472, 89, 128, 0}))
      << "latest counters; cost 472*3 + 89*15 + 128*0.3 micro-dollars, rounded";

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto& sent = requests[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/v1/messages") << "trailing slashes of the base never double";
  EXPECT_EQ(sent.header("x-api-key"), "sk-ant-test-key");
  EXPECT_EQ(sent.header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(sent.header("accept"), "text/event-stream");
  EXPECT_EQ(sent.header("content-type"), "application/json");
  EXPECT_FALSE(sent.header("anthropic-beta"));
  EXPECT_EQ(sent.body,
            R"({"model":"claude-test-1","max_tokens":4096,"stream":true,"messages":[{"role":"user","content":[{"type":"text","text":"What is in notes.txt?"}]}],"thinking":{"type":"adaptive"},"output_config":{"effort":"high"}})");
}

TEST_F(AnthropicEngineTest, SecondStepOfAToolTurnCarriesTheSignedThinking) {
  server.enqueue(fakes::sse_reply(fixture("stream_tool_use.sse"), 7));
  server.enqueue(fakes::sse_reply(fixture("stream_text.sse"), 5));
  auto engine = make_engine(server.base_url());

  auto first_request = ask("What is in notes.txt?");
  first_request.tools = {{"read", "Reads a file", Json::parse(R"({"type":"object"})")}};
  const auto first = run(*engine, first_request);
  const auto& step = done_of(first).message;

  auto second_request = first_request;
  second_request.messages.push_back(Message{Role::Assistant, step.content});
  second_request.messages.push_back(
      Message{Role::User, {engine::ToolResult{"toolu_01A", "read", {engine::TextPart{"hello"}}, false}}});
  const auto second = run(*engine, second_request);
  EXPECT_EQ(done_of(second).message.text(), "Your notes say hello.");
  EXPECT_EQ(done_of(second).message.usage.cache_write_tokens, 40u);

  const auto body = Json::parse(server.requests().at(1).body);
  EXPECT_EQ(body["messages"][1].dump(),
            R"({"role":"assistant","content":[)"
            R"({"type":"thinking","thinking":"The learner asks about their notes.","signature":"EqQBCkYIBxgCKkB+sig=="},)"
            R"({"type":"text","text":"Je vais lire « notes » — un instant 📖."},)"
            R"({"type":"tool_use","id":"toolu_01A","name":"read","input":{"path":"notes.txt"}}]})");
  EXPECT_EQ(body["messages"][2].dump(),
            R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_01A","is_error":false,"content":[{"type":"text","text":"hello"}]}]})");
}

std::string sse(const std::string& data) { return "event: x\ndata: " + data + "\n\n"; }

const std::string kStart = sse(R"({"type":"message_start","message":{"usage":{"input_tokens":10,"output_tokens":1}}})");
const std::string kTextBlock =
    sse(R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})") +
    sse(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hel"}})");

TEST_F(AnthropicEngineTest, FailuresKeepWhatStreamed) {
  struct Case {
    const char* name;
    fakes::Reply reply;
    std::string error;
    FailureKind kind;
    std::string partial_text;
  } cases[] = {
      {"refused key",
       fakes::error_reply(401, R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})"),
       "Anthropic rejected the API key: invalid x-api-key", FailureKind::Auth, ""},
      {"overloaded", fakes::error_reply(529, R"({"type":"error","error":{"type":"overloaded_error","message":"o"}})"),
       "Anthropic is temporarily overloaded \xE2\x80\x94 try again shortly", FailureKind::ServerError, ""},
      {"redirect is not followed", fakes::error_reply(302, "", "text/html"),
       "Anthropic request failed (HTTP 302): no detail provided", FailureKind::Other, ""},
      {"error body read only up to its cap",
       fakes::error_reply(500, R"({"error":{"type":"api_error","message":")" + std::string(100'000, 'x') + "\"}}"),
       "Anthropic request failed (HTTP 500): no detail provided", FailureKind::ServerError, ""},
      {"error event mid-stream",
       fakes::sse_reply(kStart + kTextBlock + sse(R"({"type":"error","error":{"type":"overloaded_error","message":"o"}})")),
       "Anthropic is temporarily overloaded \xE2\x80\x94 try again shortly", FailureKind::ServerError, "Hel"},
      {"stream ends before message_stop",
       fakes::sse_reply(kStart + kTextBlock + sse(R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})")),
       "the stream ended before the message finished", FailureKind::Other, "Hel"},
      {"tool-use stop without a tool call",
       fakes::sse_reply(kStart + sse(R"({"type":"message_delta","delta":{"stop_reason":"tool_use"}})") +
                        sse(R"({"type":"message_stop"})")),
       "the message ended in tool use but carried no tool calls", FailureKind::Other, ""},
      {"malformed tool arguments",
       fakes::sse_reply(
           kStart + kTextBlock +
           sse(R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"t","name":"n"}})") +
           sse(R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"a\":"}})") +
           sse(R"({"type":"content_block_stop","index":1})")),
       "the model produced malformed tool-call arguments", FailureKind::Other, "Hel"},
      {"data that is not JSON", fakes::sse_reply(kStart + kTextBlock + "data: {oops\n\n"),
       "the stream sent malformed data (not JSON)", FailureKind::Other, "Hel"},
  };
  auto engine = make_engine(server.base_url());
  for (auto& c : cases) {
    server.enqueue(std::move(c.reply));
    const auto events = run(*engine, ask("hi"));
    ASSERT_FALSE(events.empty()) << c.name;
    const auto* failed = std::get_if<event::Failed>(&events.back());
    ASSERT_NE(failed, nullptr) << c.name;
    EXPECT_EQ(failed->error, c.error) << c.name;
    EXPECT_EQ(failed->kind, c.kind) << c.name;
    EXPECT_EQ(failed->partial.text(), c.partial_text) << c.name;
    EXPECT_FALSE(failed->partial.stop_reason) << c.name;
    EXPECT_EQ(std::count_if(events.begin(), events.end(), engine::is_terminal), 1) << c.name;
  }
}

TEST_F(AnthropicEngineTest, CancellationInEveryWaitEndsAbortedWithThePartialText) {
  fakes::Reply stalled_body = fakes::sse_reply(kStart + kTextBlock, 9);
  stalled_body.stall_after_chunks = true;
  fakes::Reply stalled_head = fakes::sse_reply(kStart);
  stalled_head.stall_before_head = true;
  fakes::Reply stalled_error = fakes::error_reply(500, R"({"error":)");
  stalled_error.stall_after_chunks = true;
  struct Case {
    const char* name;
    std::optional<fakes::Reply> reply;
    std::string partial_text;
    engine::Usage usage;
  } cases[] = {
      // Plain TCP accepted but never a TLS answer: the client is still connecting.
      {"while connecting", std::nullopt, "", {0, 0, 0, 0, 0}},
      {"while waiting for the head", stalled_head, "", {0, 0, 0, 0, 0}},
      {"while reading the error body", stalled_error, "", {0, 0, 0, 0, 0}},
      {"while waiting for the next event", stalled_body, "Hel", {45, 10, 1, 0, 0}},
  };
  for (auto& c : cases) {
    rt::CancellationToken token;
    cancel = token;
    std::string base = server.base_url();
    const bool scripted = c.reply.has_value();
    if (scripted) {
      server.enqueue(std::move(*c.reply));
    } else {
      base.replace(0, 4, "https");
    }
    auto engine = make_engine(base);
    auto stream = engine->start_turn(ask("hi"));
    std::vector<EngineEvent> events;
    if (!c.partial_text.empty()) {
      events = fakes::collect_cancelling_at_text(runtime, std::move(stream), token);
    } else {
      const std::size_t seen = server.requests().size();
      std::thread canceller([&] {
        // A stalled reply: once the request is in, the client can only wait.
        if (scripted) server.wait_for_requests(seen + 1, 5s);
        std::this_thread::sleep_for(150ms);
        token.cancel();
      });
      events = fakes::collect_events(runtime, std::move(stream));
      canceller.join();
    }
    const auto* failed = std::get_if<event::Failed>(&events.back());
    ASSERT_NE(failed, nullptr) << c.name;
    EXPECT_EQ(failed->error, "request was aborted") << c.name;
    EXPECT_EQ(failed->kind, FailureKind::Aborted) << c.name;
    EXPECT_EQ(failed->partial.text(), c.partial_text) << c.name;
    EXPECT_EQ(failed->partial.usage, c.usage) << c.name << ": a priced card reports a cost, 0 included";
  }
}

TEST_F(AnthropicEngineTest, DroppedStreamSendsNoRequest) {
  rt::Runtime single{1, 1};
  AnthropicConfig config(core::Secret::from_text("k"));
  config.base_url = server.base_url();
  auto engine = *AnthropicEngine::create(std::move(config), test_card(), single.executor());
  // On a one-thread executor the turn task cannot run before the caller
  // yields, so the stream is surely gone when it sends `Started`.
  single.block_on([](std::shared_ptr<AnthropicEngine> e, engine::TurnRequest r) -> rt::Task<void> {
    { auto dropped = e->start_turn(std::move(r)); }
    co_return;
  }(engine, ask("hi")));
  EXPECT_FALSE(server.wait_for_requests(1, 300ms));
}

TEST_F(AnthropicEngineTest, RedactedThinkingAndEmptyToolInputRoundTrip) {
  server.enqueue(fakes::sse_reply(fakes::MessagesStream(5)
                                      .redacted_thinking("EmwKAhgB")
                                      .ping()
                                      .text({"A", "B"})
                                      .tool_use("toolu_2", "ls", {" ", "\n"})
                                      .finish("tool_use", 3)));
  auto engine = make_engine(server.base_url());
  const auto events = run(*engine, ask("list"));
  const auto& message = std::get<event::Done>(events.back()).message;
  ASSERT_EQ(message.content.size(), 3u);
  EXPECT_EQ(std::get<engine::ThinkingPart>(message.content[0]).redacted_data, "EmwKAhgB");
  EXPECT_EQ(std::get<engine::ToolCall>(message.content[2]).arguments, Json::object()) << "white space is no input";
  EXPECT_EQ(anthropic::wire::message_json(Message{Role::Assistant, message.content})->dump(),
            R"({"role":"assistant","content":[{"type":"redacted_thinking","data":"EmwKAhgB"},)"
            R"({"type":"text","text":"AB"},{"type":"tool_use","id":"toolu_2","name":"ls","input":{}}]})");
}

TEST_F(AnthropicEngineTest, IdentityAndCapabilitiesComeFromTheCard) {
  auto engine = make_engine(server.base_url());
  EXPECT_EQ(engine->identity(), (engine::EngineIdentity{"anthropic-api", "claude-test-1", "Claude Test"}));
  EXPECT_EQ(engine->capabilities(), test_card().capabilities());
  EXPECT_EQ(engine->pricing(), test_card().pricing);
}

}  // namespace
}  // namespace veltrani::providers
