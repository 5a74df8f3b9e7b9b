/*
 * Checks how transcript messages pass from JSON text to a StoredMessage and back: which inputs
 * become typed messages, which stay raw, and what each is written out as. Inputs are read through
 * from_json, and the output tests compare exact text, so member order counts. The later tests use
 * the same reading step to check ids, failed replies and the quote, intent and attachment members
 * of user messages.
 */
#include "store/session/message.h"

#include <gtest/gtest.h>

#include "core/json_writer.h"

namespace veltrani::store {
namespace {

using core::Json;

StoredMessage msg(const char* json) { return StoredMessage::from_json(core::parse_json(json).value()); }
std::string compact(const StoredMessage& m) { return core::dump_compact(m.to_json()).value(); }

// A known message is written tag first, then its defined fields in a fixed order, then its extra
// members: the first case moves `quote` from the front to the end. Null optional fields vanish and
// absent defaulted ones appear, so a null `usage` with no `content` comes out as an empty
// `content` list.
TEST(StoredMessage, KnownOrRawRoundTrips) {
  struct Case {
    const char* in;
    const char* out;  // the written form; nullptr: written back as read (raw)
    bool known;
  };
  // Raw cases break a rule of the shape, such as a repeated tag, a wrong type, a missing required
  // id or a null in a defaulted field. 1e3 parses as a floating-point number, hence not a count,
  // and prints as 1000.0 although the message stays raw.
  const Case cases[] = {
      {R"({"quote":{"messageId":"m","text":"t"},"role":"user","id":"u","content":"c"})",
       R"({"role":"user","id":"u","content":"c","quote":{"messageId":"m","text":"t"}})", true},
      {R"({"role":"user","id":"u","content":"c","timestamp":null})", R"({"role":"user","id":"u","content":"c"})", true},
      {R"({"role":"user","role":"user","id":"u","content":"c"})", nullptr, false},
      {R"({"role":"user","id":"u","content":"c","timestamp":5})", nullptr, false},
      {R"({"role":"assistant","id":"a","contextWindow":-1})", nullptr, false},
      {R"({"role":"assistant","id":"a","contextWindow":1e3})", R"({"role":"assistant","id":"a","contextWindow":1000.0})",
       false},
      {R"({"role":"assistant","id":"a","usage":null,"errorMessage":null})",
       R"({"role":"assistant","id":"a","content":[]})", true},
      {R"({"role":"toolResult","toolCallId":"c"})", nullptr, false},
      {R"({"role":"toolResult","id":"r","toolCallId":"c","details":null})",
       R"({"role":"toolResult","id":"r","toolCallId":"c","toolName":"","content":[],"isError":false})", true},
      {R"({"role":"custom","id":"k","customType":"x","display":null})", nullptr, false},
      {R"({"role":"assistant","id":"a","content":[{"type":"toolCall","id":"c","name":"n","arguments":null,"id":"d"}]})",
       nullptr, true},  // the repeated block key makes the block raw, not the reply
      {R"("just text")", nullptr, false},
  };
  for (const auto& c : cases) {
    auto m = msg(c.in);
    EXPECT_EQ(m.raw() == nullptr, c.known) << c.in;
    EXPECT_EQ(compact(m), c.out ? c.out : c.in) << c.in;
  }
}

// A value built in memory as JSON null (an answer of null taken as the
// result's details) is absent: the key is left out of both output forms.
TEST(StoredMessage, NullValuesBuiltInMemoryAreLeftOut) {
  // The optional is engaged but holds JSON null, a state that reading does not produce because it
  // takes a null optional field as absent.
  ToolResultMessage result{.id = "r", .tool_call_id = "c", .tool_name = "quiz", .details = Json()};
  MarkerMessage marker{.id = "k", .custom_type = "x", .details = Json()};
  session::AssistantMessage reply;
  reply.id = "a";
  reply.usage = Json();
  const std::pair<StoredMessage, const char*> cases[] = {
      {result, R"({"role":"toolResult","id":"r","toolCallId":"c","toolName":"quiz","content":[],"isError":false})"},
      {marker, R"({"role":"custom","id":"k","customType":"x","content":"","display":false})"},
      {reply, R"({"role":"assistant","id":"a","content":[]})"},
  };
  // to_json and write_json are separate ways out, so both are held to the same text.
  for (const auto& [m, out] : cases) {
    EXPECT_EQ(compact(m), out);
    std::string written;
    core::JsonWriter writer(written, core::JsonWriter::Layout::Compact);
    m.write_json(writer);
    ASSERT_TRUE(writer.finish());
    EXPECT_EQ(written, out);
  }
}

TEST(StoredMessage, OutputFormsAgree) {
  auto m = msg(R"({"role":"assistant","id":"a","model":"m","content":[{"text":"hé","type":"text","x":1}],"z":[]})");
  const Json value = m.to_json();
  const std::string compact_text = core::dump_compact(value).value();
  const std::string pretty_text = core::dump_pretty(value).value();
  // Blocks are reordered too: `type` goes first although the input starts with `text`. The unknown
  // `x` and `z` each close their own object, and é is not escaped.
  EXPECT_EQ(compact_text, R"({"role":"assistant","id":"a","content":[{"type":"text","text":"hé","x":1}],"model":"m","z":[]})");
  EXPECT_EQ(core::parse_json(pretty_text).value(), value);
  EXPECT_EQ(core::dump_compact(core::parse_json(pretty_text).value()).value(), compact_text);
}

// Raw messages have an id too, provided they are objects and the member is a text.
TEST(StoredMessage, Id) {
  EXPECT_EQ(msg(R"({"role":"user","id":"u","content":""})").id(), "u");
  EXPECT_EQ(msg(R"({"role":"x","id":"raw"})").id(), "raw");
  EXPECT_FALSE(msg(R"({"role":"x","id":7})").id());
  EXPECT_FALSE(msg(R"([1])").id());
}

// An error message marks a reply as failed even when empty, and so does a stop reason of exactly
// `aborted` or `error`; `Error` does not.
TEST(AssistantMessage, GenerationFailed) {
  struct Case {
    const char* extra;
    bool failed;
  };
  const Case cases[] = {
      {"", false},
      {R"(,"errorMessage":"")", true},
      {R"(,"stopReason":"aborted")", true},
      {R"(,"stopReason":"error")", true},
      {R"(,"stopReason":"Error")", false},
      {R"(,"stopReason":"toolUse")", false},
  };
  for (const auto& c : cases) {
    auto m = msg((std::string(R"({"role":"assistant","id":"a")") + c.extra + "}").c_str());
    ASSERT_TRUE(m.assistant()) << c.extra;
    EXPECT_EQ(m.assistant()->generation_failed(), c.failed) << c.extra;
  }
}

// A quote needs a non-empty `messageId` and `text`, while a missing or mistyped `context` reads as
// empty. Explaining takes both the intent and a usable quote. These keys lie outside the user
// shape and land in `extra`, so a mistyped one leaves the message known.
TEST(UserMessage, QuoteExplainAndAttachments) {
  struct Case {
    const char* extra;
    std::optional<UserQuote> quote;
    bool explain;
  };
  const Case cases[] = {
      {R"("intent":"explain","quote":{"messageId":"m","text":"t","context":"c"})", UserQuote{"m", "t", "c"}, true},
      {R"("intent":"explain","quote":{"messageId":"m","text":"t"})", UserQuote{"m", "t", ""}, true},
      {R"("intent":"explain","quote":{"messageId":"m","text":""})", std::nullopt, false},
      {R"("intent":"explain","quote":{"messageId":"","text":"t"})", std::nullopt, false},
      {R"("intent":"explain","quote":{"messageId":5,"text":"t"})", std::nullopt, false},
      {R"("intent":"ask","quote":{"messageId":"m","text":"t","context":7})", UserQuote{"m", "t", ""}, false},
      {R"("intent":"explain","quote":"m")", std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto m = msg((std::string(R"({"role":"user","id":"u","content":"",)") + c.extra + "}").c_str());
    ASSERT_TRUE(m.user()) << c.extra;
    EXPECT_EQ(m.user()->quote(), c.quote) << c.extra;
    EXPECT_EQ(m.user()->is_explain(), c.explain) << c.extra;
  }

  // The ids are views, so the message stays in a variable while they are compared. The number 1 is
  // skipped without losing its neighbours.
  auto m = msg(R"({"role":"user","id":"u","content":"","attachmentIds":["a",1,"b"]})");
  EXPECT_EQ(m.user()->attachment_ids(), (std::vector<std::string_view>{"a", "b"}));
  EXPECT_TRUE(msg(R"({"role":"user","id":"u","content":"","attachmentIds":"a"})").user()->attachment_ids().empty());
}

}  // namespace
}  // namespace veltrani::store
