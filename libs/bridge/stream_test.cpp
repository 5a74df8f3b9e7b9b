/*
 * Checks the line reader against hand-written JSON tables, two recorded sessions and extreme
 * input. Most tables pair a raw line with the whole item it should become and compare with the
 * defaulted `==`, so a stray value in an unrelated field fails too. `parse` and `event_of` unwrap
 * the result for the tables, while `kind_of` reduces a line to a short word so that a full session
 * can be compared as one list. The recorded sessions also go through `control::parse_control`,
 * which handles the lines that `parse_line` reports merely as `Other`.
 */
#include "bridge/stream.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "bridge/control.h"
#include "core/json.h"

namespace veltrani::bridge::stream {
namespace {

// A line that gives no item is recorded as a failure and then stands in as `Other`, so a table
// loop carries on with its remaining rows.
CliLine parse(const std::string& line) {
  auto got = parse_line(line);
  EXPECT_TRUE(got) << line;
  return got.value_or(CliLine{CliLine::Other{}});
}

ApiEvent event_of(const std::string& line) {
  auto got = parse(line);
  // `s` points into the local `got`, so the event is returned as a copy. A line of another kind
  // fails the check and yields `Other` instead of dereferencing null.
  const auto* s = std::get_if<CliLine::Stream>(&got.kind);
  EXPECT_TRUE(s) << line;
  return s ? s->event : ApiEvent{ApiEvent::Other{}};
}

TEST(StreamParse, ClassifiesEveryLineKindAndNeverRefusesAShape) {
  // Type words match exactly, so "Assistant" with a capital is `Other`, as are a numeric type, a
  // bare number, an array and a bare string. In the last row five blocks give two ids: "a" and the
  // empty string are kept, while the text block, the result without an id and the one with the
  // number 5 are skipped.
  struct Case {
    std::string line;
    CliLine want;
  } cases[] = {
      {R"({"type":"system","subtype":"init","tools":[]})", {CliLine::SystemInit{}}},
      {R"({"type":"system","subtype":"status"})", {CliLine::System{"status"}}},
      {R"({"type":"system"})", {CliLine::System{""}}},
      {R"({"type":"system","subtype":7})", {CliLine::System{""}}},
      {R"({"type":"rate_limit_event","rate_limit_info":{}})", {CliLine::RateLimit{}}},
      {R"({"type":"stream_event"})", {CliLine::Stream{{ApiEvent::Other{}}}}},
      {R"({"type":"control_response","response":{}})", {CliLine::Other{}}},
      {R"({"type":"tool_progress","heartbeat":true})", {CliLine::Other{}}},
      {R"({"type":"Assistant"})", {CliLine::Other{}}},
      {R"({"type":3})", {CliLine::Other{}}},
      {R"({"no":"type"})", {CliLine::Other{}}},
      {"42", {CliLine::Other{}}},
      {R"([{"type":"system"}])", {CliLine::Other{}}},
      {R"("system")", {CliLine::Other{}}},
      {R"({"type":"user","message":{"content":"plain text"}})", {CliLine::User{}}},
      {R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"a"},{"type":"text","text":"x"},
          {"type":"tool_result"},{"type":"tool_result","tool_use_id":""},{"type":"tool_result","tool_use_id":5}]}})",
       {CliLine::User{{"a", ""}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.line), c.want) << c.line;
}

TEST(StreamParse, OnlyTextThatIsNotJsonGivesNoItem) {
  // The rows cover empty input, plain words, an unclosed object and text after a complete value.
  // The last two are broken UTF-8: 0xff and 0xfe never occur in it, and 0xc3 needs a continuation
  // byte but is followed by a quote.
  for (std::string bad : std::vector<std::string>{"", "not json", "{\"type\":\"system\"", "{\"type\":\"system\"} trailing",
                          std::string("{\"type\":\"\xff\xfe\"}"), std::string("{\"t\":\"\xc3\"}")}) {
    EXPECT_FALSE(parse_line(bad)) << bad;
  }
}

TEST(StreamParse, ReadsTheModelStreamEvents) {
  using E = ApiEvent;
  // Several rows pin down defaults: index -1, index 1.5 and no index all read as 0, and a tool id
  // of 3 reads as "". The `input_json_delta` row expects the fragment {"a": unchanged, since a
  // piece of JSON need not parse by itself. The `message_delta` row carries two usage objects, 99
  // inside "delta" and 7 beside it, and 7 must win. An event that is itself the string
  // "message_stop" has no "type" key and so is `Other`.
  struct Case {
    std::string line;
    ApiEvent want;
  } cases[] = {
      {R"({"type":"stream_event","event":{"type":"message_start","message":{"usage":{"input_tokens":12,"cache_read_input_tokens":3}}}})",
       {E::MessageStart{{12, std::nullopt, 3, std::nullopt}}}},
      {R"({"type":"stream_event","event":{"type":"message_start"}})", {E::MessageStart{}}},
      {R"({"type":"stream_event","event":{"type":"content_block_start","index":2,"content_block":{"type":"text","text":""}}})",
       {E::ContentBlockStart{2, {BlockStart::Text{}}}}},
      {R"({"type":"stream_event","event":{"type":"content_block_start","index":0,"content_block":{"type":"thinking"}}})",
       {E::ContentBlockStart{0, {BlockStart::Thinking{}}}}},
      {R"({"type":"stream_event","event":{"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"toolu_1","name":"mcp__veltrani__quiz","input":{}}}})",
       {E::ContentBlockStart{1, {BlockStart::ToolUse{"toolu_1", "mcp__veltrani__quiz"}}}}},
      {R"({"type":"stream_event","event":{"type":"content_block_start","index":1,"content_block":{"type":"mcp_tool_use","id":"m","name":"n"}}})",
       {E::ContentBlockStart{1, {BlockStart::ToolUse{"m", "n"}}}}},
      {R"({"type":"stream_event","event":{"type":"content_block_start","content_block":{"type":"tool_use","id":3}}})",
       {E::ContentBlockStart{0, {BlockStart::ToolUse{"", ""}}}}},
      {R"({"type":"stream_event","event":{"type":"content_block_start","index":-1}})",
       {E::ContentBlockStart{0, {BlockStart::Other{}}}}},
      {R"({"type":"stream_event","event":{"type":"content_block_start","index":1.5,"content_block":{"type":"image"}}})",
       {E::ContentBlockStart{0, {BlockStart::Other{}}}}},
      {R"({"type":"stream_event","event":{"type":"content_block_delta","index":3,"delta":{"type":"text_delta","text":"Hi"}}})",
       {E::ContentBlockDelta{3, {BlockDelta::Text{"Hi"}}}}},
      {R"({"type":"stream_event","event":{"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"a\":"}}})",
       {E::ContentBlockDelta{1, {BlockDelta::InputJson{"{\"a\":"}}}}},
      {R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"thinking_delta","thinking":"hm"}}})",
       {E::ContentBlockDelta{0, {BlockDelta::Thinking{"hm"}}}}},
      {R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta"}}})",
       {E::ContentBlockDelta{0, {BlockDelta::Text{""}}}}},
      {R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"signature_delta","signature":"s"}}})",
       {E::ContentBlockDelta{0, {BlockDelta::Signature{}}}}},
      {R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"citations_delta"}}})",
       {E::ContentBlockDelta{0, {BlockDelta::Other{}}}}},
      {R"({"type":"stream_event","event":{"type":"content_block_stop","index":4}})", {E::ContentBlockStop{4}}},
      {R"({"type":"stream_event","event":{"type":"message_delta","delta":{"stop_reason":"tool_use","usage":{"output_tokens":99}},"usage":{"output_tokens":7}}})",
       {E::MessageDelta{{std::nullopt, 7, std::nullopt, std::nullopt}, "tool_use"}}},
      {R"({"type":"stream_event","event":{"type":"message_delta","delta":{"stop_reason":null}}})", {E::MessageDelta{}}},
      {R"({"type":"stream_event","event":{"type":"message_stop"}})", {E::MessageStop{}}},
      {R"({"type":"stream_event","event":{"type":"ping"}})", {E::Other{}}},
      {R"({"type":"stream_event","event":"message_stop"})", {E::Other{}}},
  };
  for (const auto& c : cases) EXPECT_EQ(event_of(c.line), c.want) << c.line;
}

TEST(StreamParse, UsageCountersComeOnlyFromNonNegativeIntegers) {
  auto patch = [](const char* text) { return UsagePatch::from_value(core::parse_json(text).value()); };
  // None of the three counts: -1 is negative, 3.0 is a floating-point number in JSON despite its
  // whole value, and "4" is a string. The result equals a patch with no counter set, not one
  // holding zeros.
  EXPECT_EQ(patch(R"({"input_tokens":-1,"output_tokens":3.0,"cache_read_input_tokens":"4"})"), UsagePatch{});
  EXPECT_EQ(patch(R"({"output_tokens":7})"), (UsagePatch{std::nullopt, 7, std::nullopt, std::nullopt}));
  EXPECT_EQ(patch(R"({"input_tokens":1,"output_tokens":2,"cache_read_input_tokens":3,"cache_creation_input_tokens":4})"),
            (UsagePatch{1, 2, 3, 4}));
  // This is 2^64 - 1, the largest value the counter can hold; passing it through a signed integer
  // or a double would change it.
  EXPECT_EQ(patch(R"({"input_tokens":18446744073709551615})").input_tokens, 18446744073709551615ull);
  // An array has no keys to look up, so each counter stays absent and nothing throws.
  EXPECT_EQ(patch("[1,2]"), UsagePatch{});
  // A counter built in memory is held signed; it still counts.
  EXPECT_EQ(UsagePatch::from_value(core::Json{{"output_tokens", 5}}).output_tokens, 5u);
}

TEST(StreamParse, ResultLinesAreErrorsUnlessTheyClaimSuccessCleanly) {
  using R = CliLine::Result;
  // Each expected value lists subtype, text and error flag. A subtype other than "success" is an
  // error even with "is_error" false, and "success" with a true flag is one too. In the row with
  // an empty "result" and errors ["a"], the text stays absent because the string already ended the
  // search; with "result" 5 the search goes on and finds "b". The four-entry list gives "a; b": 3
  // is no string and has no message, and the entry with just a code is left out.
  struct Case {
    std::string line;
    R want;
  } cases[] = {
      {R"({"type":"result","subtype":"success","is_error":false,"result":"done"})", {"success", "done", false}},
      {R"({"type":"result","subtype":"success","result":""})", {"success", std::nullopt, false}},
      {R"({"type":"result","subtype":"success","is_error":true,"result":"Not logged in"})",
       {"success", "Not logged in", true}},
      {R"({"type":"result","subtype":"success","is_error":"yes"})", {"success", std::nullopt, false}},
      {R"({"type":"result","subtype":"error_max_turns","is_error":false})", {"error_max_turns", std::nullopt, true}},
      {R"({"type":"result","is_error":false})", {"unknown", std::nullopt, true}},
      {R"({"type":"result","subtype":1})", {"unknown", std::nullopt, true}},
      {R"({"type":"result","subtype":"error","result":"","errors":["a"]})", {"error", std::nullopt, true}},
      {R"({"type":"result","subtype":"error","errors":["a",{"message":"b"},3,{"code":"x"}]})", {"error", "a; b", true}},
      {R"({"type":"result","subtype":"error","result":5,"errors":[{"message":"b"}]})", {"error", "b", true}},
      {R"({"type":"result","subtype":"error","errors":[3,{}]})", {"error", std::nullopt, true}},
      {R"({"type":"result","subtype":"error","errors":"a"})", {"error", std::nullopt, true}},
  };
  // Wrapping the expected `Result` in a `CliLine` also checks that the line was classified as a
  // result.
  for (const auto& c : cases) EXPECT_EQ(parse(c.line), CliLine{c.want}) << c.line;
}

TEST(StreamParse, AssistantErrorsFollowTheTopLevelThenTheMessage) {
  using A = CliLine::Assistant;
  // An empty expected value means no error and no detail. In the row with error "x", the thinking
  // block is passed over, the first text block is empty, and so "later" is not used as detail. A
  // type of 7 blocks the fallback to "c" yet leaves the message "m" readable. The empty error
  // string, false and [1] are not errors, and for the empty string the text "t" is not picked up
  // either.
  struct Case {
    std::string line;
    A want;
  } cases[] = {
      {R"({"type":"assistant","message":{"content":[{"type":"text","text":"hi"}]}})", {}},
      {R"({"type":"assistant","error":"authentication_failed","message":{"content":[{"type":"text","text":"Not logged in · Please run /login"}]}})",
       {"authentication_failed", "Not logged in · Please run /login"}},
      {R"({"type":"assistant","error":"x","message":{"content":[{"type":"thinking"},{"type":"text","text":""},{"type":"text","text":"later"}]}})",
       {"x", std::nullopt}},
      {R"({"type":"assistant","error":{"type":7,"code":"c","message":"m"}})", {std::nullopt, "m"}},
      {R"({"type":"assistant","error":{"code":"c","message":5}})", {"c", std::nullopt}},
      {R"({"type":"assistant","error":{"type":"overloaded_error","message":"busy"}})", {"overloaded_error", "busy"}},
      {R"({"type":"assistant","message":{"error":{"type":"authentication_error"}}})", {"authentication_error", std::nullopt}},
      // A top-level key that is there decides, even when it says nothing.
      {R"({"type":"assistant","error":null,"message":{"error":"hidden"}})", {}},
      {R"({"type":"assistant","error":"","message":{"content":[{"type":"text","text":"t"}]}})", {}},
      {R"({"type":"assistant","error":false})", {}},
      {R"({"type":"assistant","error":[1]})", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.line), CliLine{c.want}) << c.line;
}

TEST(StreamParse, StopReasonsMapToTheEngineOrAFailureText) {
  using engine::StopReason;
  // Comparing an `expected` with a plain value is true only when it holds a value, so these lines
  // also rule out a failure text.
  EXPECT_EQ(map_stop_reason("end_turn"), StopReason::Stop);
  EXPECT_EQ(map_stop_reason("pause_turn"), StopReason::Stop);
  EXPECT_EQ(map_stop_reason("stop_sequence"), StopReason::Stop);
  EXPECT_EQ(map_stop_reason("max_tokens"), StopReason::Length);
  EXPECT_EQ(map_stop_reason("tool_use"), StopReason::ToolUse);
  EXPECT_EQ(map_stop_reason("refusal").error(), "model refused");
  EXPECT_EQ(map_stop_reason(std::nullopt).error(), "message ended with no stop reason");
  // "length" resembles the engine's `Length`, but the word the program sends is "max_tokens". The
  // unknown word is repeated in the failure text, in its original case.
  EXPECT_EQ(map_stop_reason("length").error(), "unrecognized stop reason: length");
  EXPECT_EQ(map_stop_reason("END_TURN").error(), "unrecognized stop reason: END_TURN");
}

// Lines the real program wrote once, signed out, when a turn started
// (testdata/signed_out_turn.jsonl, recorded by real_cli_test.cpp).
TEST(StreamParse, ReadsTheRealProgramsLines) {
  std::ifstream in(std::string(VELTRANI_TESTDATA_DIR) + "/signed_out_turn.jsonl");
  std::vector<std::string> lines;
  // A file that cannot be opened yields no lines, which the size check below reports.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // This must stop the test, because the lines below index up to `lines[5]`.
  ASSERT_EQ(lines.size(), 6u);
  // The control parser must accept the second line and turn down the other five. Those others are
  // then checked as ordinary items.
  EXPECT_FALSE(control::parse_control(lines[0]));
  EXPECT_EQ(parse(lines[0]), CliLine{CliLine::System{"ui_invalidate"}});
  auto answer = control::parse_control(lines[1]);
  // Fatal because `answer` is dereferenced right after.
  ASSERT_TRUE(answer);
  EXPECT_EQ(std::get<ControlMessage::Response>(answer->value).request_id, "veltrani-init-1");
  EXPECT_TRUE(std::get<ControlMessage::Response>(answer->value).success);
  for (std::size_t i = 2; i < lines.size(); ++i) EXPECT_FALSE(control::parse_control(lines[i])) << i;
  EXPECT_EQ(parse(lines[2]), CliLine{CliLine::SystemInit{}});
  EXPECT_EQ(parse(lines[3]), CliLine{CliLine::System{"status"}});
  EXPECT_EQ(parse(lines[4]), (CliLine{CliLine::Assistant{"authentication_failed", "Not logged in \u00b7 Please run /login"}}));
  // A real case of subtype "success" with a true error flag: the flag wins, so code that looks at
  // the subtype alone would take this signed-out turn for a good one.
  EXPECT_EQ(parse(lines[5]), (CliLine{CliLine::Result{"success", "Not logged in \u00b7 Please run /login", true}}));
}

// What kind of item a line is, in a few words.
std::string kind_of(const std::string& line) {
  // Control has to be tried first: `parse_line` accepts a control response as valid JSON and would
  // label it "other".
  if (control::parse_control(line)) return "control";
  auto got = parse_line(line);
  if (!got) return "malformed";
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        // `if constexpr` is needed, not a plain `if`: the visitor is compiled once per
        // alternative, and accesses such as `v.subtype` would not compile for the types that lack
        // them.
        if constexpr (std::is_same_v<V, CliLine::SystemInit>) return "init";
        if constexpr (std::is_same_v<V, CliLine::System>) return "system:" + v.subtype;
        if constexpr (std::is_same_v<V, CliLine::RateLimit>) return "rate";
        if constexpr (std::is_same_v<V, CliLine::Assistant>) return v.error ? "assistant:error" : "assistant";
        if constexpr (std::is_same_v<V, CliLine::User>) return "user";
        if constexpr (std::is_same_v<V, CliLine::Result>) return v.is_error ? "result:error" : "result";
        if constexpr (std::is_same_v<V, CliLine::Other>) return "other";
        // Stream lines are named by the event inside, through a second visit. These words carry no
        // prefix, so "start" or "delta" in a list means a stream event.
        if constexpr (std::is_same_v<V, CliLine::Stream>) {
          return std::visit(
              [](const auto& e) -> std::string {
                using E = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<E, ApiEvent::MessageStart>) return "start";
                if constexpr (std::is_same_v<E, ApiEvent::ContentBlockStart>) return "open";
                if constexpr (std::is_same_v<E, ApiEvent::ContentBlockDelta>) return "delta";
                if constexpr (std::is_same_v<E, ApiEvent::ContentBlockStop>) return "close";
                // A missing stop reason shows as "-", which keeps it apart from an empty one.
                if constexpr (std::is_same_v<E, ApiEvent::MessageDelta>) return "stop:" + e.stop_reason.value_or("-");
                if constexpr (std::is_same_v<E, ApiEvent::MessageStop>) return "end";
                // Left for `ApiEvent::Other`, the one alternative not named above.
                return "event";
              },
              v.event.kind);
        }
        // The alternatives of `CliLine` are all handled above, so "?" would appear only if a new
        // one were added without a branch here.
        return "?";
      },
      got->kind);
}

// A whole tool round trip of the real program (testdata/tool_round_trip.jsonl):
// recorded once against a loopback stand-in of the model's API and the
// per-turn tool server, the tool call answered in between.
TEST(StreamParse, FollowsARealToolRoundTrip) {
  std::ifstream in(std::string(VELTRANI_TESTDATA_DIR) + "/tool_round_trip.jsonl");
  std::vector<std::string> lines, kinds;
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
    // Kinds and raw lines are filled together, so a position in one list is the same position in
    // the other; the checks below rely on that.
    kinds.push_back(kind_of(line));
  }
  // Counting from 0, the first message runs from 4 to 17 and stops for the tool, the user line at
  // 18 returns the tool's result, and the second message runs from 20 to 27. The assistant lines
  // at 9, 14 and 24 each come just before the "close" of their block, so a snapshot arrives while
  // its block is still open.
  EXPECT_EQ(kinds, (std::vector<std::string>{
                       "system:ui_invalidate", "control", "init", "system:status", "start", "open", "delta", "delta",
                       "delta", "assistant", "close", "open", "delta", "delta", "assistant", "close", "stop:tool_use",
                       "end", "user", "system:status", "start", "open", "delta", "delta", "assistant", "close",
                       "stop:end_turn", "end", "result"}));
  // The plain `auto` return type makes this a copy, which outlives the temporary that `parse`
  // returns.
  auto event = [&](std::size_t i) { return std::get<CliLine::Stream>(parse(lines[i]).kind).event.kind; };
  // The final 0 is a counter the program reported, which differs from an absent one.
  EXPECT_EQ(std::get<ApiEvent::MessageStart>(event(4)).usage, (UsagePatch{1200, 1, 300, 0}));
  EXPECT_EQ(std::get<ApiEvent::ContentBlockDelta>(event(6)).delta, (BlockDelta{BlockDelta::Text{"Let me "}}));
  // The tool block has index 1 because a text block came before it in the same message.
  EXPECT_EQ(std::get<ApiEvent::ContentBlockStart>(event(11)),
            (ApiEvent::ContentBlockStart{1, {BlockStart::ToolUse{"toolu_01Rec", "mcp__veltrani__quiz"}}}));
  // The first fragment breaks off after the key, so the input can be parsed only once the later
  // pieces are appended.
  EXPECT_EQ(std::get<ApiEvent::ContentBlockDelta>(event(12)).delta, (BlockDelta{BlockDelta::InputJson{"{\"topic\""}}));
  EXPECT_EQ(std::get<ApiEvent::MessageDelta>(event(16)).usage, (UsagePatch{std::nullopt, 42, std::nullopt, std::nullopt}));
  // The id equals that of the tool block opened at position 11, which is how a result is matched
  // to its call.
  EXPECT_EQ(std::get<CliLine::User>(parse(lines[18]).kind).tool_result_ids, std::vector<std::string>{"toolu_01Rec"});
  EXPECT_EQ(std::get<CliLine::Result>(parse(lines[28]).kind), (CliLine::Result{"success", "Here is your answer.", false}));
  // The snapshot holds the block's full text, whereas the delta at position 6 brought just "Let me
  // ".
  EXPECT_EQ(first_text_content(core::parse_json(lines[9]).value()), "Let me ask you a question.");
}

TEST(StreamParse, SurvivesHostileLines) {
  // Ten megabytes in one line, a "control_" word inside a text, deep nesting.
  std::string big = R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":")" +
                    std::string(10 * 1024 * 1024, 'x') + R"("}}})";
  auto got = event_of(big);
  // Fatal because the `std::get` calls below would throw on any other kind.
  ASSERT_TRUE(std::holds_alternative<ApiEvent::ContentBlockDelta>(got.kind));
  // 10 * 1024 * 1024 is 10,485,760 characters; an equal size shows that the long text was not cut.
  EXPECT_EQ(std::get<BlockDelta::Text>(std::get<ApiEvent::ContentBlockDelta>(got.kind).delta.kind).text.size(),
            10u * 1024 * 1024);
  // The escaped quotes are decoded into the text, and the control word inside it does not affect
  // how the line is classified.
  EXPECT_EQ(event_of(R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"\"control_request\""}}})"),
            (ApiEvent{ApiEvent::ContentBlockDelta{0, {BlockDelta::Text{"\"control_request\""}}}}));
  // The brackets balance, so the text is well formed but 100,000 levels deep. The test expects no
  // item, with the parser returning normally and not exhausting the stack.
  EXPECT_FALSE(parse_line(std::string(100000, '[') + std::string(100000, ']')));
}

}  // namespace
}  // namespace veltrani::bridge::stream
