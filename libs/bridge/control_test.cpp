/*
 * Pins down the exact text of the lines written to the program and the reading of its control
 * lines. The writer tests compare whole strings, so a change of key order, spacing or escaping
 * fails them. The recognition test runs a table of lines through parse_control, with an empty
 * optional for lines that belong to the model's stream or cannot be used.
 */
#include "bridge/control.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/control_state.h"

namespace veltrani::bridge {
namespace {

using core::Json;

TEST(ControlLines, AreWrittenByteForByte) {
  EXPECT_EQ(control::initialize_request("veltrani-init-1"),
            "{\"type\":\"control_request\",\"request_id\":\"veltrani-init-1\",\"request\":{\"subtype\":\"initialize\"}}\n");
  EXPECT_EQ(control::context_usage_request("veltrani-ctx-2"),
            "{\"type\":\"control_request\",\"request_id\":\"veltrani-ctx-2\",\"request\":{\"subtype\":"
            "\"get_context_usage\",\"detail\":\"summary\"}}\n");
  EXPECT_EQ(control::error_response("req-9"),
            "{\"type\":\"control_response\",\"response\":{\"subtype\":\"error\",\"request_id\":\"req-9\",\"error\":"
            "\"not supported by this host\"}}\n");
  // An absent request id arrives here as an empty string and must still give a complete answer.
  EXPECT_EQ(control::error_response(""),
            "{\"type\":\"control_response\",\"response\":{\"subtype\":\"error\",\"request_id\":\"\",\"error\":"
            "\"not supported by this host\"}}\n");
  std::vector<transcript::Block> one{transcript::TextBlock{"hello"}};
  EXPECT_EQ(control::user_message(one),
            "{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":[{\"type\":\"text\",\"text\":\"hello\"}]},"
            "\"parent_tool_use_id\":null}\n");
  // The quote and the line feed inside the text must come out escaped; a raw line feed would split
  // the message into two lines.
  std::vector<transcript::Block> mixed{transcript::TextBlock{"a \"q\"\n"},
                                       transcript::ImageBlock{std::make_shared<engine::ImagePart>(engine::ImagePart{"image/png", "iVBORw0KGgo="})}};
  EXPECT_EQ(control::user_message(mixed),
            "{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":[{\"type\":\"text\",\"text\":\"a "
            "\\\"q\\\"\\n\"},{\"type\":\"image\",\"source\":{\"type\":\"base64\",\"media_type\":\"image/png\","
            "\"data\":\"iVBORw0KGgo=\"}}]},\"parent_tool_use_id\":null}\n");
  // No blocks still give a valid message with an empty content array.
  EXPECT_EQ(control::user_message({}),
            "{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":[]},\"parent_tool_use_id\":null}\n");
  // Keys come out in the order of insertion, "b" before "a", not sorted.
  EXPECT_EQ(control::line(Json{{"b", 1}, {"a", Json::array({true, nullptr})}}), "{\"b\":1,\"a\":[true,null]}\n");
  // A value that cannot be written (text that is not UTF-8) is a lone line feed.
  EXPECT_EQ(control::line(Json(std::string("\xff"))), "\n");
}

TEST(ControlLines, RequestIdsCountOnAcrossTurnsOfOneProcess) {
  ControlState state;
  EXPECT_EQ(state.next_request_id("init"), "veltrani-init-1");
  // The counter does not restart for another kind: "ctx" gets 2 because "init" took 1.
  EXPECT_EQ(state.next_request_id("ctx"), "veltrani-ctx-2");
  ControlState reused = std::move(state);  // the record moves to the next owner
  // The count moves along with the state, so the next id is 3 and repeats none given out before
  // the move.
  EXPECT_EQ(reused.next_request_id("ctx"), "veltrani-ctx-3");
  EXPECT_EQ(reused.request_counter, 3u);
  EXPECT_EQ(control::request_id("init", 1), "veltrani-init-1");
}

TEST(ControlLines, RecognisesTheProgramsControlLines) {
  using M = ControlMessage;
  // The expected value for lines that parse_control must leave to others.
  const std::optional<M> none;
  // The rows cover requests with a text, missing and numeric id, then answers with success, error
  // and no subtype, then another control type. The remaining rows expect nothing: answers lacking
  // a usable object or id, model text that merely quotes a control word, broken JSON and an
  // ordinary stream event.
  struct Case {
    std::string line;
    std::optional<M> want;
  } cases[] = {
      {R"({"type":"control_request","request_id":"r1","request":{"subtype":"can_use_tool"}})", M{M::Request{"r1"}}},
      {R"({"type":"control_request","request":{"subtype":"hook_callback"}})", M{M::Request{""}}},
      {R"({"type":"control_request","request_id":7})", M{M::Request{""}}},
      {R"({"type":"control_response","response":{"subtype":"success","request_id":"veltrani-ctx-2","response":{"maxTokens":200000}}})",
       M{M::Response{"veltrani-ctx-2", true, Json{{"maxTokens", 200000u}}}}},
      {R"({"type":"control_response","response":{"subtype":"error","request_id":"veltrani-ctx-2","error":"no"}})",
       M{M::Response{"veltrani-ctx-2", false, Json(nullptr)}}},
      {R"({"type":"control_response","response":{"request_id":"x","response":[1]}})",
       M{M::Response{"x", false, Json::array({1u})}}},
      {R"({"type":"control_cancel_request","request_id":"r"})", M{M::Other{}}},
      {R"({"type":"control_response"})", none},
      {R"({"type":"control_response","response":{"subtype":"success","request_id":3}})", none},
      {R"({"type":"control_response","response":"veltrani-init-1"})", none},
      {R"({"type":"assistant","message":{"content":[{"type":"text","text":"see \"control_request\" here"}]}})", none},
      {R"(not json but "control_request")", none},
      {R"({"type":"stream_event","event":{"type":"message_stop"}})", none},
      // Without the quote before it the word is not looked at.
      {R"({"type":5,"x":control_request})", none},
  };
  // The line itself is printed on failure, since the rows have no names.
  for (const auto& c : cases) EXPECT_EQ(control::parse_control(c.line), c.want) << c.line;
}

TEST(ControlLines, ContextWindowIsAnExactPositiveInteger) {
  // Payloads are parsed from text so that 200000 and 200000.0 keep their different number types.
  auto window = [](const char* payload) { return control::context_window_from(core::parse_json(payload).value()); };
  EXPECT_EQ(window(R"({"maxTokens":200000})"), 200000u);
  EXPECT_EQ(window(R"({"maxTokens":1})"), 1u);
  // The largest accepted value, 2^53 - 1; the first row of the loop below is one higher and must
  // be refused.
  EXPECT_EQ(window(R"({"maxTokens":9007199254740991})"), 9007199254740991u);
  // Besides values out of range this covers fractions, a float with a whole value, a number in
  // quotes, a missing member and payloads that are not objects.
  for (const char* none : {R"({"maxTokens":9007199254740992})", R"({"maxTokens":0})", R"({"maxTokens":-5})",
                           R"({"maxTokens":200000.0})", R"({"maxTokens":1.5})", R"({"maxTokens":"200000"})", R"({})",
                           "[200000]", "null"}) {
    EXPECT_FALSE(window(none)) << none;
  }
}

}  // namespace
}  // namespace veltrani::bridge
