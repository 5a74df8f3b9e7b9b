/*
 * Pins the exact JSON text of a request body and the event that each server-sent block turns into,
 * with no network involved. The body tests build a TurnRequest through small helpers, pass it to
 * build_payload and compare the dumped string, so key order and item order count as much as
 * values. The event and name tests are tables run row by row through parse_stream_event and
 * call_name.
 */
#include "providers/chatgpt/wire.h"

#include <gtest/gtest.h>

namespace veltrani::providers::chatgpt::wire {
namespace {

namespace eng = ::veltrani::engine;

eng::Message message(eng::Role role, std::vector<eng::ContentPart> parts) { return {role, std::move(parts)}; }

// The request carries a model of its own that no expected body contains, so a payload that took
// the model from here instead of from the argument would fail the comparison.
eng::TurnRequest request_of(std::vector<eng::Message> messages) {
  eng::TurnRequest r;
  r.model = "ignored-request-model";
  r.messages = eng::MessageList(std::move(messages));
  return r;
}

// The streamed error text is evaluated only when the expectation fails, so error() is not called
// on a result that holds a body. After a failure the empty string lets the caller's comparison
// fail too instead of reading a missing value.
std::string body_text(std::string_view model, const eng::TurnRequest& r) {
  auto body = build_payload(model, r);
  EXPECT_TRUE(body) << body.error().message();
  return body ? body->dump() : "";
}

// Items do not simply follow part order. The assistant's "a", call, "b" becomes the call first and
// then one message with "ab", and the user's tool result goes ahead of the text "after". Thinking
// is dropped, and a message left with nothing to send, such as the last two, adds no item. The
// error flag on the result leaves no mark in the output.
TEST(ChatGptWire, GoldenBodyKeepsKeyAndItemOrder) {
  auto r = request_of({
      message(eng::Role::User, {eng::TextPart{"look"}, eng::ImagePart{"image/png", "iVBOR"}}),
      message(eng::Role::Assistant,
              {eng::ThinkingPart{"hidden"}, eng::TextPart{"a"},
               eng::ToolCall{"call_1", "quiz", eng::Json{{"topic", "cells"}, {"n", 2}}}, eng::TextPart{"b"}}),
      message(eng::Role::User,
              {eng::TextPart{"after"}, eng::ToolResult{"call_1", "quiz", {eng::TextPart{"q1"}, eng::TextPart{"q2"}}, true}}),
      message(eng::Role::Assistant, {eng::ThinkingPart{"only thinking"}}),
      message(eng::Role::User, {eng::ThinkingPart{"x"}, eng::ToolCall{"c", "n", eng::Json::object()}}),
  });
  // An empty system prompt still counts as set and gives "instructions":"", whereas nullopt leaves
  // the key out.
  r.system = "";
  r.thinking = eng::ThinkingLevel::XHigh;
  // Both tools must land inside a single namespace entry, in this order, and an empty schema is
  // still sent as {}.
  r.tools = {eng::ToolDefinition{"quiz", "Ask a question.", eng::Json{{"type", "object"}}},
             eng::ToolDefinition{"search", "Find.", eng::Json::object()}};
  EXPECT_EQ(body_text("gpt-5.2", r),
            R"({"model":"gpt-5.2","store":false,"stream":true,"instructions":"","reasoning":{"effort":"xhigh"},)"
            R"("input":[)"
            R"({"type":"message","role":"user","content":[{"type":"input_text","text":"look"},)"
            R"({"type":"input_image","image_url":"data:image/png;base64,iVBOR"}]},)"
            R"({"type":"function_call","call_id":"call_1","name":"quiz","namespace":"Veltrani","arguments":"{\"topic\":\"cells\",\"n\":2}"},)"
            R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"ab"}]},)"
            R"({"type":"function_call_output","call_id":"call_1","output":"q1\nq2"},)"
            R"({"type":"message","role":"user","content":[{"type":"input_text","text":"after"}]}],)"
            R"("tools":[{"type":"namespace","name":"Veltrani","description":"Tools in the Veltrani namespace.",)"
            R"("tools":[{"type":"function","name":"quiz","description":"Ask a question.","parameters":{"type":"object"}},)"
            R"({"type":"function","name":"search","description":"Find.","parameters":{}}]}]})");
}

// Off and an unset level give the same body, with no reasoning key. An empty conversation still
// sends "input":[], while an empty tool list sends no tools key.
TEST(ChatGptWire, OptionalKeysAppearOnlyWhenAsked) {
  struct Case {
    std::optional<std::string> system;
    std::optional<eng::ThinkingLevel> level;
    std::string expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, R"({"model":"m","store":false,"stream":true,"input":[]})"},
      {std::nullopt, eng::ThinkingLevel::Off, R"({"model":"m","store":false,"stream":true,"input":[]})"},
      {"Be kind.", eng::ThinkingLevel::Minimal,
       R"({"model":"m","store":false,"stream":true,"instructions":"Be kind.","reasoning":{"effort":"minimal"},"input":[]})"},
      {std::nullopt, eng::ThinkingLevel::Max, R"({"model":"m","store":false,"stream":true,"reasoning":{"effort":"max"},"input":[]})"},
  };
  for (const Case& c : cases) {
    auto r = request_of({});
    r.system = c.system;
    r.thinking = c.level;
    EXPECT_EQ(body_text("m", r), c.expected);
  }
}

// The parts of a result are joined by newlines with the placeholder standing in the image's
// position. A result without parts still produces an item, so call c2 gets its answer with an
// empty output.
TEST(ChatGptWire, ToolResultImagesBecomePlaceholdersAndEmptyResultsSendEmptyOutput) {
  auto r = request_of({message(
      eng::Role::User,
      {eng::ToolResult{"c1", "shot", {eng::TextPart{"before"}, eng::ImagePart{"image/png", "AAAA"}, eng::TextPart{"after"}}, false},
       eng::ToolResult{"c2", "none", {}, false}})});
  EXPECT_EQ(body_text("m", r),
            R"({"model":"m","store":false,"stream":true,"input":[)"
            R"({"type":"function_call_output","call_id":"c1","output":"before\n[image omitted]\nafter"},)"
            R"({"type":"function_call_output","call_id":"c2","output":""}]})");
}

// A nullopt name stands for a block that carried no event name.
SseEvent ev(std::optional<std::string> name, std::string data) { return {std::move(name), std::move(data)}; }

TEST(ChatGptWire, EventTableDispatchesOnTheEventNameOnly) {
  // Used on both sides of the rule: names whose data is read must report it as malformed, while
  // created, incomplete, failed and error must give their result without noticing it.
  const std::string bad = "{not json";
  struct Case {
    SseEvent event;
    std::expected<ResponsesEvent, ProviderError> expected;
  };
  const ProviderError malformed = ProviderError::other("the stream sent malformed data (not JSON)");
  // The type field inside the data has no say: the first row has no event name and is ignored, and
  // the reasoning row stays a ThinkingDelta although its data claims output text. Missing call
  // fields become empty strings, and token counts that are negative, fractional or absent become
  // 0. A completed response fails only when its error is not null.
  const Case cases[] = {
      {ev(std::nullopt, R"({"type":"response.output_text.delta","delta":"x"})"), Ignored{}},
      {ev("response.output_text.delta", R"({"delta":"Hel"})"), TextDelta{"Hel"}},
      {ev("response.output_text.delta", R"({"delta":""})"), Ignored{}},
      {ev("response.output_text.delta", R"({"delta":5})"), Ignored{}},
      {ev("response.output_text.delta", bad), std::unexpected(malformed)},
      {ev("response.output_text.delta", R"({"delta":"a"} trailing)"), std::unexpected(malformed)},
      {ev("response.reasoning_summary_text.delta", R"({"type":"response.output_text.delta","delta":"why"})"),
       ThinkingDelta{"why"}},
      {ev("response.output_item.done",
          R"({"item":{"type":"function_call","call_id":"c1","name":"Veltrani.quiz","arguments":"{\"a\":1}"}})"),
       ToolCallDone{"c1", "quiz", R"({"a":1})"}},
      {ev("response.output_item.done", R"({"item":{"type":"function_call","namespace":"Other","name":"Veltrani.quiz"}})"),
       ToolCallDone{"", "Veltrani.quiz", ""}},
      {ev("response.output_item.done", R"({"item":{"type":"message","content":[]}})"), Ignored{}},
      {ev("response.output_item.done", bad), std::unexpected(malformed)},
      {ev("response.completed", R"({"response":{"error":null,"usage":{"input_tokens":10,"output_tokens":4,)"
                                 R"("input_tokens_details":{"cached_tokens":3}}}})"),
       StreamCompleted{10, 4, 3}},
      {ev("response.completed", R"({"response":{"usage":{"input_tokens":-3,"output_tokens":2.5}}})"),
       StreamCompleted{0, 0, 0}},
      {ev("response.completed", R"({})"), StreamCompleted{0, 0, 0}},
      {ev("response.completed", R"({"response":{"error":{"code":"server_error"}}})"),
       StreamFailed{StreamErrorKind::RequestFailed}},
      {ev("response.incomplete", bad), StreamFailed{StreamErrorKind::Incomplete}},
      {ev("response.failed", bad), StreamFailed{StreamErrorKind::RequestFailed}},
      {ev("error", bad), StreamFailed{StreamErrorKind::RequestFailed}},
      {ev("response.created", bad), Ignored{}},
  };
  for (const Case& c : cases) {
    // All rows share one expectation line, so the trace is what tells which event failed.
    SCOPED_TRACE(c.event.event.value_or("(none)") + " " + c.event.data);
    EXPECT_EQ(parse_stream_event(c.event), c.expected);
  }
}

// The prefix match is case-sensitive and removes one prefix only, so "Veltrani.a.b" becomes "a.b".
// A bare "Veltrani." stays whole because the name would otherwise be empty, and a call from
// namespace "Other" keeps its name untouched.
TEST(ChatGptWire, CallNamesLeaveOurNamespaceOnly) {
  struct Case {
    std::string name;
    std::optional<std::string_view> space;
    std::string expected;
  };
  const Case cases[] = {
      {"Veltrani.quiz", std::nullopt, "quiz"},         {"Veltrani__quiz", "Veltrani", "quiz"},
      {"Veltrani.quiz", "Other", "Veltrani.quiz"},     {"Veltrani.", std::nullopt, "Veltrani."},
      {"Veltrani__", "Veltrani", "Veltrani__"},        {"quiz", "Veltrani", "quiz"},
      {"veltrani.quiz", std::nullopt, "veltrani.quiz"}, {"Veltrani.a.b", std::nullopt, "a.b"},
  };
  for (const Case& c : cases) EXPECT_EQ(call_name(c.name, c.space), c.expected) << c.name;
}

}  // namespace
}  // namespace veltrani::providers::chatgpt::wire
