/*
 * Checks the Anthropic wire layer in both directions: engine requests and messages turned into
 * JSON bodies, and stream events, stop reasons and HTTP failures turned into engine values. The
 * request tests build a TurnRequest, pass it with a ModelCard to build_request_body and compare
 * the dumped text, so key order counts as well as content. The event tests go through the parse
 * helper, which wraps raw JSON in an SseEvent and unwraps the result. Failure tests compare kind
 * and message together, because the wording is part of the contract. The tests share no state and
 * can run in any order.
 */
#include "providers/anthropic/wire.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace veltrani::providers::anthropic::wire {
namespace {

using engine::FailureKind;
using engine::Message;
using engine::Role;
using engine::ThinkingLevel;

// Reads the file as raw bytes. A path that cannot be opened gives an empty string instead of an
// error, so the problem surfaces later, when the caller parses or compares the text.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Builds one conversation that mixes the part types: text and image from the user, two forms of
// thinking plus text and a tool call from the assistant, then a tool result that itself holds text
// and an image. The id "toolu_01" must be the same in the call and in the result, since it is what
// ties them together.
engine::TurnRequest tool_turn_request() {
  engine::TurnRequest req;
  // The body takes its model from the card, so this name must not show up in the output.
  req.model = "ignored-model";
  req.system = "You are a tutor.";
  req.messages = {
      Message{Role::User, {engine::TextPart{"What is in notes.txt?"}, engine::ImagePart{"image/png", "iVBORw0KGgo="}}},
      Message{Role::Assistant,
              {engine::ThinkingPart{"I should read the file.", "EqQBCkYIBxgC", std::nullopt},
               engine::ThinkingPart{"", std::nullopt, "EmwKAhgB"}, engine::TextPart{"Let me look."},
               engine::ToolCall{"toolu_01", "read", Json::parse(R"({"path":"notes.txt","limit":20})")}}},
      Message{Role::User,
              {engine::ToolResult{"toolu_01",
                                  "read",
                                  {engine::TextPart{"line one"}, engine::ImagePart{"image/jpeg", "/9j/4AAQ"}},
                                  false}}},
  };
  req.tools = {{"read", "Reads a file",
                Json::parse(R"({"type":"object","properties":{"path":{"type":"string"}},"required":["path"]})")}};
  req.thinking = ThinkingLevel::High;
  return req;
}

// The golden file is parsed and dumped again before the comparison, so its whitespace and
// indentation do not matter, while its key order and values do.
TEST(AnthropicRequestBody, GoldenToolTurn) {
  ModelCard card("claude-test-1", "Claude Test");
  // Gives the card an output limit of its own. The card in the next test has none, and its bodies
  // fall back to a max_tokens of 8192.
  card.max_output_tokens = 4096;
  const auto golden = Json::parse(read_file(VELTRANI_TESTDATA_DIR "/request_tool_turn.json"));
  EXPECT_EQ(build_request_body(card, tool_turn_request()).dump(), golden.dump());
}

// Pins the smallest body for a card without limits. An absent level and Off give the same text,
// with no thinking keys; the other levels add both "thinking" and "output_config". Minimal has no
// effort of its own name and is sent as "low", while XHigh and Max become "xhigh" and "max".
TEST(AnthropicRequestBody, MinimalKeysAndThinkingLevels) {
  const ModelCard card("m", "M");
  struct Case {
    std::optional<ThinkingLevel> level;
    const char* expected;
  } cases[] = {
      {std::nullopt, R"({"model":"m","max_tokens":8192,"stream":true,"messages":[{"role":"user","content":[{"type":"text","text":""}]}]})"},
      {ThinkingLevel::Off, R"({"model":"m","max_tokens":8192,"stream":true,"messages":[{"role":"user","content":[{"type":"text","text":""}]}]})"},
      {ThinkingLevel::Minimal, R"({"model":"m","max_tokens":8192,"stream":true,"messages":[{"role":"user","content":[{"type":"text","text":""}]}],"thinking":{"type":"adaptive"},"output_config":{"effort":"low"}})"},
      {ThinkingLevel::XHigh, R"({"model":"m","max_tokens":8192,"stream":true,"messages":[{"role":"user","content":[{"type":"text","text":""}]}],"thinking":{"type":"adaptive"},"output_config":{"effort":"xhigh"}})"},
      {ThinkingLevel::Max, R"({"model":"m","max_tokens":8192,"stream":true,"messages":[{"role":"user","content":[{"type":"text","text":""}]}],"thinking":{"type":"adaptive"},"output_config":{"effort":"max"}})"},
  };
  for (const auto& c : cases) {
    engine::TurnRequest req;
    req.messages = {Message::user_text("")};
    req.thinking = c.level;
    EXPECT_EQ(build_request_body(card, req).dump(), c.expected);
  }
  // An empty system prompt is not the same as an absent one: it still writes "system":"", placed
  // before the messages, whereas the cases above have no such key. With no messages the array
  // stays in the body, empty.
  engine::TurnRequest with_empty_system;
  with_empty_system.system = "";
  EXPECT_EQ(build_request_body(card, with_empty_system).dump(),
            R"({"model":"m","max_tokens":8192,"stream":true,"system":"","messages":[]})");
}

// A thinking part with neither of its two optional strings is dropped from the message. When
// nothing else remains, message_json returns no message at all, not one with an empty content
// array.
TEST(AnthropicRequestBody, UnsignedThinkingNeverGoesBack) {
  EXPECT_FALSE(message_json(Message{Role::Assistant, {engine::ThinkingPart{"private", std::nullopt, std::nullopt}}}));
  // With a text part beside it, the message survives and holds just the text.
  const auto m = message_json(
      Message{Role::Assistant, {engine::ThinkingPart{"private", std::nullopt, std::nullopt}, engine::TextPart{"hi"}}});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->dump(), R"({"role":"assistant","content":[{"type":"text","text":"hi"}]})");
}

// Passes no SSE event name, so the event type has to come from the "type" key in the data. On a
// parse failure it records a test failure, prints the data and returns Ignored; a caller that then
// asks for another alternative with std::get gets an exception, which ends that test.
WireEvent parse(const char* data) {
  auto e = parse_event(SseEvent{std::nullopt, data});
  EXPECT_TRUE(e.has_value()) << data;
  return e ? *e : WireEvent{Ignored{}};
}

TEST(AnthropicParseEvent, Events) {
  // Counters are taken from non-negative JSON integers. Here 25 and 1 are kept, while -3 and 2.0
  // become absent, the latter although its value is whole.
  auto start = std::get<MessageStart>(parse(
      R"({"type":"message_start","message":{"usage":{"input_tokens":25,"output_tokens":1,"cache_read_input_tokens":-3,"cache_creation_input_tokens":2.0}}})"));
  EXPECT_EQ(start.usage, (UsagePatch{25, 1, std::nullopt, std::nullopt}));

  // A bad counter does not spoil the event: 12.5 is dropped and the stop reason still arrives.
  auto delta = std::get<MessageDelta>(
      parse(R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":12.5}})"));
  EXPECT_EQ(delta.stop_reason, "tool_use");
  EXPECT_EQ(delta.usage, UsagePatch{}) << "a fractional counter is absent";

  auto tool = std::get<BlockStart>(parse(
      R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"toolu_1","name":"read","input":{}}})"));
  EXPECT_EQ(tool.index, 2u);
  EXPECT_EQ(tool.kind, BlockKind::ToolUse);
  EXPECT_EQ(tool.id, "toolu_1");
  EXPECT_EQ(tool.name, "read");

  // A string where the index should be does not fail the event; it falls back to 0 and the block's
  // data is kept.
  auto redacted = std::get<BlockStart>(
      parse(R"({"type":"content_block_start","index":"x","content_block":{"type":"redacted_thinking","data":"abc"}})"));
  EXPECT_EQ(redacted.index, 0u) << "a malformed index is block 0";
  EXPECT_EQ(redacted.kind, BlockKind::RedactedThinking);
  EXPECT_EQ(redacted.data, "abc");

  // Whatever key carries the payload ("text", "thinking", "signature" or "partial_json"), it ends
  // up in the one text field, and the kind tells them apart. The input_json_delta case holds a
  // cut-off fragment, {"a, which must pass through unparsed because the pieces are valid JSON only
  // once joined. An unknown delta type gives Other with empty text, not an error.
  struct DeltaCase {
    const char* data;
    DeltaKind kind;
    const char* text;
  } deltas[] = {
      {R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi"}})", DeltaKind::Text, "Hi"},
      {R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"hm"}})",
       DeltaKind::Thinking, "hm"},
      {R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"sig"}})",
       DeltaKind::Signature, "sig"},
      {R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{\"a"}})",
       DeltaKind::InputJson, "{\"a"},
      {R"({"type":"content_block_delta","index":0,"delta":{"type":"citations_delta"}})", DeltaKind::Other, ""},
  };
  for (const auto& c : deltas) {
    auto d = std::get<BlockDelta>(parse(c.data));
    EXPECT_EQ(d.kind, c.kind) << c.data;
    EXPECT_EQ(d.text, c.text) << c.data;
  }

  EXPECT_TRUE(std::holds_alternative<BlockStop>(parse(R"({"type":"content_block_stop","index":1})")));
  EXPECT_TRUE(std::holds_alternative<MessageStop>(parse(R"({"type":"message_stop"})")));
  EXPECT_TRUE(std::holds_alternative<Ignored>(parse(R"({"type":"ping"})")));
  // An error inside the stream is classified like an HTTP failure, here from its type alone since
  // there is no status to go by.
  auto err = std::get<ErrorEvent>(
      parse(R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"));
  EXPECT_EQ(err.error.kind(), FailureKind::ServerError);

  // The event name is no substitute for the data: a named event with an empty payload is still
  // reported as malformed.
  auto bad = parse_event(SseEvent{"message_start", ""});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), ProviderError::other("the stream sent malformed data (not JSON)"));
}

// Three different reasons collapse into Stop. An absent reason, a refusal and an unknown reason
// come back as errors, and matching is case-sensitive, so "End_Turn" is unknown and is quoted in
// the message as received.
TEST(AnthropicStopReason, Table) {
  using engine::StopReason;
  EXPECT_EQ(map_stop_reason("end_turn"), StopReason::Stop);
  EXPECT_EQ(map_stop_reason("pause_turn"), StopReason::Stop);
  EXPECT_EQ(map_stop_reason("stop_sequence"), StopReason::Stop);
  EXPECT_EQ(map_stop_reason("max_tokens"), StopReason::Length);
  EXPECT_EQ(map_stop_reason("tool_use"), StopReason::ToolUse);
  EXPECT_EQ(map_stop_reason(std::nullopt).error().message(), "the message ended with no stop reason");
  EXPECT_EQ(map_stop_reason("refusal").error().message(), "the model refused this request");
  EXPECT_EQ(map_stop_reason("End_Turn").error().message(),
            "the message ended with an unrecognized stop reason: End_Turn");
}

// A recognized error type in the body decides both kind and wording, even against the status: 200
// with invalid_request_error is Rejected. Otherwise the status decides the kind, so 429 with
// "new_kind" is RateLimited, 503 is ServerError, 418 is Rejected and 302 is Other, and the text
// names the status. A message that is not a string, such as 7, counts as no detail. The overloaded
// case uses a fixed sentence and leaves out the server's own message.
TEST(AnthropicClassify, HttpAnswers) {
  struct Case {
    int status;
    const char* body;
    FailureKind kind;
    const char* message;
  } cases[] = {
      {401, R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})",
       FailureKind::Auth, "Anthropic rejected the API key: invalid x-api-key"},
      {403, R"({"error":{"type":"permission_error","message":"no"}})", FailureKind::Auth,
       "Anthropic rejected the API key: no"},
      {429, R"({"error":{"type":"rate_limit_error","message":"slow down"}})", FailureKind::RateLimited,
       "Anthropic rate limit hit: slow down"},
      {500, R"({"error":{"type":"api_error","message":"boom"}})", FailureKind::ServerError,
       "Anthropic hit an internal error: boom"},
      {529, R"({"error":{"type":"overloaded_error","message":"Overloaded"}})", FailureKind::ServerError,
       "Anthropic is temporarily overloaded \xE2\x80\x94 try again shortly"},
      {400, R"({"error":{"type":"invalid_request_error","message":"bad"}})", FailureKind::Rejected,
       "Anthropic rejected the request: bad"},
      {404, R"({"error":{"type":"not_found_error","message":"model"}})", FailureKind::Rejected,
       "Anthropic rejected the request: model"},
      {413, R"({"error":{"type":"request_too_large","message":"big"}})", FailureKind::Rejected,
       "Anthropic rejected the request: big"},
      {200, R"({"error":{"type":"invalid_request_error","message":"x"}})", FailureKind::Rejected,
       "Anthropic rejected the request: x"},
      {418, "I'm a teapot", FailureKind::Rejected, "Anthropic request failed (HTTP 418): no detail provided"},
      {401, "", FailureKind::Auth, "Anthropic request failed (HTTP 401): no detail provided"},
      {429, R"({"error":{"type":"new_kind","message":7}})", FailureKind::RateLimited,
       "Anthropic request failed (HTTP 429): no detail provided"},
      {503, "<html>", FailureKind::ServerError, "Anthropic request failed (HTTP 503): no detail provided"},
      {302, "", FailureKind::Other, "Anthropic request failed (HTTP 302): no detail provided"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_http_error(c.status, c.body), ProviderError(c.kind, c.message)) << c.status << " " << c.body;
  }
  // With a status of 0 and an unknown type there is nothing to derive a kind from, so it is Other,
  // and the text leaves out the "(HTTP n)" part.
  EXPECT_EQ(classify_error_value(Json::parse(R"({"type":"odd","message":"m"})"), false, 0),
            ProviderError(FailureKind::Other, "Anthropic request failed: m"));
}

}  // namespace
}  // namespace veltrani::providers::anthropic::wire
