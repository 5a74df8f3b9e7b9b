/*
 * Drives whole turns of the engine against a scripted server and checks the events collected, the
 * final or partial message and the request that was sent. Replies are queued before the turn that
 * consumes them. The fixture gives each test its own runtime, cancellation token and server, so
 * nothing queued or cancelled in one test reaches another.
 */
#include "providers/openai/openai.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "fakes/engine_events.h"
#include "fakes/provider_streams.h"
#include "fakes/scripted_server.h"
#include "platform/rt/runtime.h"

namespace veltrani::providers {
namespace {

using namespace std::chrono_literals;
using engine::EngineEvent;
using engine::FailureKind;
using engine::Json;
using engine::Message;
namespace event = engine::event;

std::string fixture(const std::string& name) {
  // Binary mode keeps the recorded line endings as they are. A file that cannot be opened yields
  // an empty string, which shows up later as a failed turn.
  std::ifstream in(std::string(VELTRANI_TESTDATA_DIR) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

ModelCard test_card() {
  ModelCard card("local-model", "Local Model");
  card.pricing = engine::Pricing{1, 2, 0.5, 0};
  return card;
}

// `finish` is pasted in as raw JSON, so a reason must bring its own quotes, as in `"stop"` with
// them included. The default is a JSON null, which the parser treats as no reason yet. The blank
// line at the end closes the event.
std::string chunk(const std::string& delta, const std::string& finish = "null") {
  return R"(data: {"choices":[{"index":0,"delta":)" + delta + R"(,"finish_reason":)" + finish + "}]}\n\n";
}
// Usage comes in an event with an empty `choices` array, so it must be read independently of any
// text.
const std::string kUsage =
    R"(data: {"choices":[],"usage":{"prompt_tokens":100,"completion_tokens":20,"prompt_tokens_details":{"cached_tokens":40}}})"
    "\n\n";

class OpenAiEngineTest : public ::testing::Test {
 protected:
  std::shared_ptr<OpenAiCompatEngine> make_engine(std::string base_url, std::optional<std::string> key) {
    OpenAiCompatConfig config;
    config.base_url = std::move(base_url);
    // Without a key the field stays unset, which the engine takes as sending no authorization
    // header.
    if (key) config.api_key = core::Secret::from_text(*key);
    auto engine = OpenAiCompatEngine::create(std::move(config), test_card(), runtime.executor());
    EXPECT_TRUE(engine.has_value());
    return *engine;
  }

  engine::TurnRequest ask(std::string text) {
    engine::TurnRequest request;
    request.messages = {Message::user_text(text)};
    // The request carries the fixture's token, so cancelling `cancel` reaches the running turn.
    request.cancel = cancel;
    return request;
  }

  std::vector<EngineEvent> run(const OpenAiCompatEngine& engine, engine::TurnRequest request) {
    return fakes::collect_events(runtime, engine.start_turn(std::move(request)));
  }

  // Declared first and therefore destroyed last, after the token and the server.
  rt::Runtime runtime{2, 1};
  rt::CancellationToken cancel;
  fakes::ScriptedServer server;
};

TEST_F(OpenAiEngineTest, ReplayWholeAndBytewiseGiveTheSameTurn) {
  const std::string stream = fixture("stream_tool_calls.sse");
  server.enqueue(fakes::sse_reply(stream));
  // The same recording in pieces of one byte, which splits event lines and the multi-byte
  // characters in the text across reads. The turn must not depend on where the pieces fall.
  server.enqueue(fakes::sse_reply(stream, 1));
  // The doubled slash checks the trimming: the request target below has to be
  // `/v1/chat/completions`.
  auto engine = make_engine(server.base_url() + "/v1//", "sk-local");

  const auto whole = run(*engine, ask("Read a and b"));
  const auto bytewise = run(*engine, ask("Read a and b"));
  EXPECT_EQ(whole, bytewise);

  const std::vector<EngineEvent> expected_head = {
      event::Started{}, event::ThinkingDelta{"Two files "}, event::ThinkingDelta{"to read."},
      event::TextDelta{"Lisons « a » "}, event::TextDelta{"et « b » 📚."},
  };
  // The head plus one terminal event. This has to be an assertion that stops the test, because the
  // three-iterator `std::equal` below would read past the end of a shorter list.
  ASSERT_EQ(whole.size(), expected_head.size() + 1);
  EXPECT_TRUE(std::equal(expected_head.begin(), expected_head.end(), whole.begin()));

  // `std::get` throws if the turn ended in `Failed`, which fails the test.
  const auto& message = std::get<event::Done>(whole.back()).message;
  EXPECT_EQ(message.stop_reason, engine::StopReason::ToolUse);
  const std::vector<engine::ContentPart> expected_content = {
      engine::ThinkingPart{"Two files to read.", std::nullopt, std::nullopt},
      engine::TextPart{"Lisons « a » et « b » 📚."},
      engine::ToolCall{"call_a", "read", Json::parse(R"({"path":"a.txt"})")},
      engine::ToolCall{"call_b", "read", Json::parse(R"({"path":"b.txt"})")},
  };
  EXPECT_EQ(message.content, expected_content) << "tool calls in index order, after text and thinking";
  EXPECT_EQ(message.usage, (engine::Usage{1882, 1200, 85, 1024, 0}));

  const auto sent = server.requests().at(0);
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/v1/chat/completions");
  EXPECT_EQ(sent.header("authorization"), "Bearer sk-local");
  EXPECT_EQ(sent.header("accept"), "text/event-stream");
  // Compared as text, so the order of members counts too: they appear as `build_request_body` adds
  // them. A single text part is sent as a plain string, not as an array of parts.
  EXPECT_EQ(sent.body,
            R"({"model":"local-model","stream":true,"stream_options":{"include_usage":true},"messages":[{"role":"user","content":"Read a and b"}]})");
}

TEST_F(OpenAiEngineTest, ToolCallsAssembledFromFragments) {
  // Call 0 arrives in three pieces that join to `{"path":"n.md"}`; the later two bring no id or
  // name, so `call_x` and `read` must survive them. Call 3 has neither an id nor arguments and
  // ends up as `call_3` with an empty object. The gap between 0 and 3 leaves no empty calls
  // behind.
  server.enqueue(fakes::sse_reply(fakes::ChatCompletionsStream()
                                      .tool_call(0, "call_x", "read", "{\"pa")
                                      .tool_call(0, "", "", "th\":")
                                      .tool_call(0, "", "", "\"n.md\"}")
                                      .tool_call(3, "", "ls", "")
                                      .finish("tool_calls", 7, 3, 0),
                                  11));
  auto engine = make_engine(server.base_url(), std::nullopt);
  const auto events = run(*engine, ask("go"));
  const auto& message = std::get<event::Done>(events.back()).message;
  const std::vector<engine::ContentPart> expected = {
      engine::ToolCall{"call_x", "read", Json::parse(R"({"path":"n.md"})")},
      engine::ToolCall{"call_3", "ls", Json::object()},
  };
  EXPECT_EQ(message.content, expected) << "a call without an id is named after its index";
  EXPECT_EQ(events.size(), 2u) << "no events while tool calls stream";
}

TEST_F(OpenAiEngineTest, KeyHandling) {
  // The reply stops after the finish reason, so the turn has to complete on the end of the stream
  // alone.
  server.enqueue(fakes::sse_reply(chunk(R"({"content":"ok"})", R"("stop")")));
  auto keyless = make_engine(server.base_url(), std::nullopt);
  const auto events = run(*keyless, ask("hi"));
  ASSERT_TRUE(std::holds_alternative<event::Done>(events.back())) << "the end marker is not required";
  EXPECT_FALSE(server.requests().at(0).header("authorization")) << "no key, no authorization header at all";

  // A key never travels in clear text to an address on the open network.
  auto public_http = make_engine("http://203.0.113.7:9/v1", "sk-secret");
  // The refusal comes from the route check, ahead of the POST, so no server has to answer. The
  // message must give the reason without quoting the key.
  const auto refused = run(*public_http, ask("hi"));
  const auto* failed = std::get_if<event::Failed>(&refused.back());
  ASSERT_NE(failed, nullptr);
  EXPECT_NE(failed->error.find("plain http://"), std::string::npos) << failed->error;
  EXPECT_EQ(failed->error.find("sk-secret"), std::string::npos);
}

TEST_F(OpenAiEngineTest, FailuresKeepWhatStreamed) {
  // Each row pairs one reply with the failure it must produce and with what has to survive in the
  // partial message. Replies refused at the HTTP level leave it empty; those that break after the
  // first chunk keep "Hel". In the row without a finish reason, the end marker alone does not make
  // the message complete. The event without data fails because empty text is not JSON.
  struct Case {
    const char* name;
    fakes::Reply reply;
    std::string error;
    FailureKind kind;
    std::string partial_text;
    engine::Usage usage;
  } cases[] = {
      {"quota on a 401 is a rate limit",
       fakes::error_reply(401, R"({"error":{"message":"quota","code":"insufficient_quota"}})"),
       "the endpoint's rate limit hit: quota", FailureKind::RateLimited, "", {0, 0, 0, 0, 0}},
      {"not modified", fakes::error_reply(304, "", "text/plain"),
       "the endpoint request failed (HTTP 304): no detail provided", FailureKind::Other, "", {0, 0, 0, 0, 0}},
      {"no finish reason", fakes::sse_reply(chunk(R"({"content":"Hel"})") + kUsage + "data: [DONE]\n\n"),
       "the stream ended without a finished message", FailureKind::Other, "Hel", {160, 100, 20, 40, 0}},
      {"error inside the stream",
       fakes::sse_reply(chunk(R"({"content":"Hel"})") + R"(data: {"error":{"message":"backend died"}})" "\n\n"),
       "the endpoint reported an error: backend died", FailureKind::Other, "Hel", {0, 0, 0, 0, 0}},
      {"named event without data",
       fakes::sse_reply(chunk(R"({"content":"Hel"})") + "event: notice\n\n"),
       "the stream sent malformed data (not JSON)", FailureKind::Other, "Hel", {0, 0, 0, 0, 0}},
      {"tool-call finish without calls", fakes::sse_reply(chunk(R"({"content":"Hel"})", R"("tool_calls")")),
       "the message ended in tool calls but carried none", FailureKind::Other, "Hel", {0, 0, 0, 0, 0}},
      // The learner saw "Hel" and the tokens were billed: both stay.
      {"malformed tool arguments",
       fakes::sse_reply(chunk(R"({"content":"Hel"})") +
                        chunk(R"({"tool_calls":[{"index":0,"id":"c","function":{"name":"n","arguments":"{\"a\":"}}]})",
                              R"("tool_calls")") +
                        kUsage),
       "the model produced malformed tool-call arguments", FailureKind::Other, "Hel", {160, 100, 20, 40, 0}},
  };
  // One engine serves all the rows, so a failed turn must leave nothing behind that affects the
  // next.
  auto engine = make_engine(server.base_url(), "k");
  for (auto& c : cases) {
    server.enqueue(std::move(c.reply));
    const auto events = run(*engine, ask("hi"));
    const auto* failed = std::get_if<event::Failed>(&events.back());
    // Stops the whole test at the first row without a failure, since the pointer is dereferenced
    // right after.
    ASSERT_NE(failed, nullptr) << c.name;
    EXPECT_EQ(failed->error, c.error) << c.name;
    EXPECT_EQ(failed->kind, c.kind) << c.name;
    EXPECT_EQ(failed->partial.text(), c.partial_text) << c.name;
    EXPECT_EQ(failed->partial.usage, c.usage) << c.name;
    // Matters most for the malformed row, where a call had begun to stream: its fragment must not
    // appear in the partial message.
    for (const auto& part : failed->partial.content) {
      EXPECT_FALSE(std::holds_alternative<engine::ToolCall>(part)) << c.name;
    }
  }
}

TEST_F(OpenAiEngineTest, ImageInToolResultFailsBeforeAnyRequest) {
  auto engine = make_engine(server.base_url(), std::nullopt);
  auto request = ask("look");
  request.messages.push_back(
      Message{engine::Role::User, {engine::ToolResult{"c", "render", {engine::ImagePart{"image/png", "AA"}}, false}}});
  const auto events = run(*engine, request);
  const auto& failed = std::get<event::Failed>(events.back());
  EXPECT_EQ(failed.kind, FailureKind::Rejected);
  // Waits a moment for a request that should not come. The body is built before the POST, so the
  // image is rejected without the server being contacted.
  EXPECT_FALSE(server.wait_for_requests(1, 100ms));
}

TEST_F(OpenAiEngineTest, CancellationWhileStreamingKeepsThePartialText) {
  fakes::Reply stalled = fakes::sse_reply(chunk(R"({"content":"Hel"})"));
  // The reply stalls after its chunk instead of ending, so the turn cannot finish by itself and
  // has to be ended by the cancellation.
  stalled.stall_after_chunks = true;
  server.enqueue(std::move(stalled));
  auto engine = make_engine(server.base_url(), std::nullopt);
  // Cancelling is tied to the arrival of text, not to a delay, so "Hel" is already in the builder
  // when the turn is aborted.
  const auto events = fakes::collect_cancelling_at_text(runtime, engine->start_turn(ask("hi")), cancel);
  const auto& failed = std::get<event::Failed>(events.back());
  EXPECT_EQ(failed.error, "request was aborted");
  EXPECT_EQ(failed.kind, FailureKind::Aborted);
  EXPECT_EQ(failed.partial.text(), "Hel");
}

}  // namespace
}  // namespace veltrani::providers
