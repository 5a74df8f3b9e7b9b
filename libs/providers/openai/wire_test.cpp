/*
 * Pins the protocol's JSON in both directions against fixed expectations. On the way out, turn
 * requests go through build_request_body and the dumped text is compared, which makes key order
 * part of the contract. On the way in, event data goes through parse_event, and finish reasons and
 * HTTP answers through their own mappings, with error texts compared word for word. The tests
 * share no state.
 */
#include "providers/openai/wire.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace veltrani::providers::openai::wire {
namespace {

using engine::FailureKind;
using engine::Message;
using engine::Role;
using engine::ThinkingLevel;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The messages mix the awkward shapes: text on both sides of a tool call, a failed tool result
// with no content, an image next to text, a turn of thinking alone and one of a tool call alone.
TEST(OpenAiRequestBody, GoldenToolTurn) {
  ModelCard card("local-model", "Local");
  card.max_output_tokens = 2048;
  engine::TurnRequest req;
  req.system = "You are a tutor.";
  req.messages = {
      Message::user_text("What is in notes.txt?"),
      Message{Role::Assistant,
              {engine::ThinkingPart{"hidden", "sig", std::nullopt}, engine::TextPart{"Let me look."},
               engine::ToolCall{"call_a", "read", Json::parse(R"({"path":"notes.txt","limit":20})")},
               engine::TextPart{"Reading now."}, engine::ToolCall{"call_b", "ls", Json::object()}}},
      Message{Role::User,
              {engine::ToolResult{"call_a", "read", {engine::TextPart{"line one"}, engine::TextPart{"line two"}}, false},
               engine::ToolResult{"call_b", "ls", {}, true}}},
      Message{Role::User, {engine::TextPart{"And this picture?"}, engine::ImagePart{"image/png", "iVBORw0KGgo="}}},
      Message{Role::Assistant, {engine::ThinkingPart{"only thinking", std::nullopt, std::nullopt}}},
      Message{Role::Assistant, {engine::ToolCall{"call_c", "ls", Json::object()}}},
  };
  req.tools = {{"read", "Reads a file", Json::parse(R"({"type":"object","properties":{"path":{"type":"string"}}})")}};
  req.thinking = ThinkingLevel::Max;
  req.conversation_key = "never-sent";
  const auto golden = Json::parse(read_file(VELTRANI_TESTDATA_DIR "/request_tool_turn.json"));
  auto body = build_request_body(card, req);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->dump(), golden.dump());
}

// An unset level and Off both leave reasoning_effort out, and XHigh is sent as "high". The card
// sets no token limit, so messages follows stream_options directly, with no max_tokens between
// them.
TEST(OpenAiRequestBody, ReasoningEffortAndNoMaxTokensDefault) {
  const ModelCard card("m", "M");
  struct Case {
    std::optional<ThinkingLevel> level;
    const char* tail;
  } cases[] = {
      {std::nullopt, R"("messages":[]})"},
      {ThinkingLevel::Off, R"("messages":[]})"},
      {ThinkingLevel::Minimal, R"("messages":[],"reasoning_effort":"minimal"})"},
      {ThinkingLevel::Medium, R"("messages":[],"reasoning_effort":"medium"})"},
      {ThinkingLevel::XHigh, R"("messages":[],"reasoning_effort":"high"})"},
  };
  for (const auto& c : cases) {
    engine::TurnRequest req;
    req.thinking = c.level;
    EXPECT_EQ(build_request_body(card, req)->dump(),
              std::string(R"({"model":"m","stream":true,"stream_options":{"include_usage":true},)") + c.tail);
  }
}

// The refusal concerns an image inside a tool result; the golden turn carries one in a plain user
// message and its body builds.
TEST(OpenAiRequestBody, ImageInToolResultIsRejected) {
  engine::TurnRequest req;
  req.messages = {Message{Role::User, {engine::ToolResult{"c", "render", {engine::ImagePart{"image/png", "AA"}}, false}}}};
  auto body = build_request_body(ModelCard("m", "M"), req);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error(),
            ProviderError(FailureKind::Rejected,
                          "a tool result contains an image, which this OpenAI-compatible endpoint's protocol cannot carry"));
}

// A mismatch is recorded without ending the test, and an empty Chunk comes back, so the caller's
// own checks still run instead of std::get throwing.
Chunk chunk_of(const char* data) {
  auto e = parse_event(SseEvent{std::nullopt, data});
  EXPECT_TRUE(e && std::holds_alternative<Chunk>(*e)) << data;
  return e && std::holds_alternative<Chunk>(*e) ? std::get<Chunk>(*e) : Chunk{};
}

TEST(OpenAiParseEvent, Chunks) {
  // The end marker is recognised despite the spaces before it and the line feed after it.
  EXPECT_TRUE(std::holds_alternative<End>(*parse_event(SseEvent{std::nullopt, "  [DONE]\n"})));

  auto text = chunk_of(R"({"choices":[{"delta":{"content":"Hi","reasoning_content":"think"}}]})");
  EXPECT_EQ(text.text, "Hi");
  EXPECT_EQ(text.thinking, "think");

  EXPECT_EQ(chunk_of(R"({"choices":[{"delta":{"content":"","reasoning_content":null,"reasoning":"r"}}]})"), Chunk{})
      << "empty text is no text; a present reasoning_content hides reasoning";
  // With no reasoning_content key at all, reasoning supplies the thinking.
  EXPECT_EQ(chunk_of(R"({"choices":[{"delta":{"reasoning":"r"}}]})").thinking, "r");

  // The first entry's arguments are an unfinished piece of JSON and are passed on as they stand.
  // The second entry's arguments value is the number 1, which reads as empty text, and the third's
  // empty id and name come out as absent.
  auto tools = chunk_of(
      R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"call_x","function":{"name":"read","arguments":"{\"a"}},{"function":{"arguments":1}},{"index":-1,"id":"","function":{"name":""}}]}}]})");
  EXPECT_EQ(tools.tool_deltas, (std::vector<ToolDelta>{{1, "call_x", "read", "{\"a"}, {1, std::nullopt, std::nullopt, ""},
                                                        {2, std::nullopt, std::nullopt, ""}}))
      << "a missing or negative index falls back to the position in the array";

  auto finish = chunk_of(R"({"choices":[{"finish_reason":"stop"}]})");
  EXPECT_EQ(finish.finish_reason, "stop");

  // Usage may arrive with an empty choices list; the cached count comes from the nested details
  // object.
  auto usage = chunk_of(
      R"({"choices":[],"usage":{"prompt_tokens":10,"completion_tokens":5,"prompt_tokens_details":{"cached_tokens":4}}})");
  EXPECT_EQ(usage.usage, (ChunkUsage{10, 5, 4}));
  // Neither -1 nor 2.5 is a whole unsigned count, so both read as 0. The usage is still present,
  // which differs from a chunk without one.
  EXPECT_EQ(chunk_of(R"({"usage":{"prompt_tokens":-1,"completion_tokens":2.5}})").usage, ChunkUsage{});

  // An error object in the stream parses successfully into an ErrorEvent; data that is not JSON
  // fails the parse itself, as in the loop below.
  auto error = parse_event(SseEvent{std::nullopt, R"({"error":{"message":"model crashed"}})"});
  ASSERT_TRUE(error && std::holds_alternative<ErrorEvent>(*error));
  EXPECT_EQ(std::get<ErrorEvent>(*error).error,
            ProviderError(FailureKind::Other, "the endpoint reported an error: model crashed"));

  for (const char* bad : {"", "{", "data"}) {
    auto e = parse_event(SseEvent{std::nullopt, bad});
    ASSERT_FALSE(e) << bad;
    EXPECT_EQ(e.error().message(), "the stream sent malformed data (not JSON)");
  }
}

// A function_call reason counts as tool use, like tool_calls. A missing reason and content_filter
// are failures rather than stop reasons, and matching is case-sensitive: "Stop" is unrecognised
// though "stop" is known.
TEST(OpenAiFinishReason, Table) {
  using engine::StopReason;
  EXPECT_EQ(map_finish_reason("stop"), StopReason::Stop);
  EXPECT_EQ(map_finish_reason("length"), StopReason::Length);
  EXPECT_EQ(map_finish_reason("tool_calls"), StopReason::ToolUse);
  EXPECT_EQ(map_finish_reason("function_call"), StopReason::ToolUse);
  EXPECT_EQ(map_finish_reason(std::nullopt).error().message(), "the stream ended without a finished message");
  EXPECT_EQ(map_finish_reason("content_filter").error().message(), "the endpoint filtered the response content");
  EXPECT_EQ(map_finish_reason("Stop").error().message(), "the message ended with an unrecognized finish reason: Stop");
}

// The quota code outranks the status: a 401 with insufficient_quota is RateLimited, while a 401
// without it is Auth. A body that is empty, not JSON or without an error message falls back to "no
// detail provided", and 302 and 304 end as Other with their number in the text.
TEST(OpenAiClassify, HttpAnswers) {
  struct Case {
    int status;
    const char* body;
    FailureKind kind;
    const char* message;
  } cases[] = {
      {401, R"({"error":{"message":"You exceeded your quota","code":"insufficient_quota"}})", FailureKind::RateLimited,
       "the endpoint's rate limit hit: You exceeded your quota"},
      {401, R"({"error":{"message":"bad key"}})", FailureKind::Auth, "the endpoint rejected the API key: bad key"},
      {403, R"({"error":{}})", FailureKind::Auth, "the endpoint rejected the API key: no detail provided"},
      {429, R"({"error":{"message":"slow"}})", FailureKind::RateLimited, "the endpoint's rate limit hit: slow"},
      {502, "Bad Gateway", FailureKind::ServerError, "the endpoint is unavailable or overloaded: no detail provided"},
      {404, R"({"error":{"message":"no model"}})", FailureKind::Rejected, "the endpoint rejected the request: no model"},
      {304, "", FailureKind::Other, "the endpoint request failed (HTTP 304): no detail provided"},
      {302, R"({"detail":"moved"})", FailureKind::Other, "the endpoint request failed (HTTP 302): no detail provided"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_http_error(c.status, c.body), ProviderError(c.kind, c.message)) << c.status << " " << c.body;
  }
}

TEST(FlatToolDefinitions, KeyOrder) {
  EXPECT_EQ(flat_tool_definitions({{"ls", "Lists", Json::parse(R"({"type":"object"})")}}).dump(),
            R"([{"type":"function","name":"ls","description":"Lists","parameters":{"type":"object"}}])");
}

}  // namespace
}  // namespace veltrani::providers::openai::wire
