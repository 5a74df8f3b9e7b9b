/*
 * Pins down which differences make two messages unequal, and checks the JSON forms and small
 * queries of thinking levels, tool definitions and capabilities. Equality runs over a table of
 * message pairs, while the error text and key order are compared character by character, so a
 * change of wording fails here. The tests share no state and can run in any order.
 */
#include "engine/message.h"

#include <gtest/gtest.h>

#include "engine/model.h"
#include "engine/tool.h"

namespace veltrani::engine {
namespace {

Message assistant(std::vector<ContentPart> parts) { return Message{Role::Assistant, std::move(parts)}; }

TEST(MessageEquality, ComparesStructure) {
  // Id and tool name stay fixed, so two calls built here can differ only in their arguments.
  const auto call = [](Json args) { return ToolCall{"c1", "read", std::move(args)}; };
  struct Case {
    const char* name;
    Message a, b;
    bool equal;
  } cases[] = {
      {"same text", Message::user_text("hi"), Message::user_text("hi"), true},
      {"other role", Message::user_text("hi"), assistant({TextPart{"hi"}}), false},
      {"text vs thinking", assistant({TextPart{"x"}}), assistant({ThinkingPart{"x"}}), false},
      {"extra part", assistant({TextPart{"x"}}), assistant({TextPart{"x"}, TextPart{""}}), false},
      {"argument key order is not content",
       assistant({call(Json::parse(R"({"a":1,"b":{"c":[1,2]}})"))}),
       assistant({call(Json::parse(R"({"b":{"c":[1,2]},"a":1})"))}), true},
      {"array order is content", assistant({call(Json::parse(R"({"a":[1,2]})"))}),
       assistant({call(Json::parse(R"({"a":[2,1]})"))}), false},
      {"nested argument differs", assistant({call(Json::parse(R"({"a":{"b":1}})"))}),
       assistant({call(Json::parse(R"({"a":{"b":2}})"))}), false},
      {"signature is not content", assistant({ThinkingPart{"t", "sig-1", std::nullopt}}),
       assistant({ThinkingPart{"t", std::nullopt, std::nullopt}}), true},
      {"tool result error flag",
       Message{Role::User, {ToolResult{"c1", "read", {TextPart{"ok"}}, false}}},
       Message{Role::User, {ToolResult{"c1", "read", {TextPart{"ok"}}, true}}}, false},
      {"tool result parts in order",
       Message{Role::User, {ToolResult{"c1", "read", {TextPart{"a"}, ImagePart{"image/png", "AA"}}, false}}},
       Message{Role::User, {ToolResult{"c1", "read", {ImagePart{"image/png", "AA"}, TextPart{"a"}}, false}}}, false},
  };
  // The case name goes into the failure text, since the loop alone would not tell which pair
  // disagreed.
  for (const auto& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << c.name;
  }
}

TEST(AssistantMessage, TextJoinsOnlyVisibleText) {
  message::AssistantMessage m;
  // The thinking part and the tool call stand between the two texts, so the expected string shows
  // both that they are skipped and that nothing is put at the join.
  m.content = {TextPart{"Hello, "}, ThinkingPart{"hmm"}, ToolCall{"c", "n", Json::object()}, TextPart{"world"}};
  EXPECT_EQ(m.text(), "Hello, world");
  EXPECT_EQ(message::AssistantMessage{}.text(), "");
}

TEST(ThinkingLevelJson, ReadsExactlyTheSevenWords) {
  for (auto level : {ThinkingLevel::Off, ThinkingLevel::Minimal, ThinkingLevel::Low, ThinkingLevel::Medium,
                     ThinkingLevel::High, ThinkingLevel::XHigh, ThinkingLevel::Max}) {
    // Both directions use one word table, so the round trip fails when a word is repeated: the
    // search stops at its first place and gives the lower level.
    EXPECT_EQ(thinking_level_from_json(to_json(level)), level) << to_string(level);
  }
  EXPECT_EQ(thinking_level_from_json(Json::parse(R"({"xhigh": null})")), ThinkingLevel::XHigh);
  // Matching is case-sensitive, and the error repeats the word as it was given.
  EXPECT_EQ(thinking_level_from_json("HIGH").error(),
            "unknown variant `HIGH`, expected one of `off`, `minimal`, `low`, `medium`, `high`, `xhigh`, `max`");
  // A known word as key is not enough; its value must be null.
  EXPECT_FALSE(thinking_level_from_json(Json::parse(R"({"high": 1})")).has_value());
  EXPECT_FALSE(thinking_level_from_json(Json(3)).has_value());
}

TEST(ToolDefinitionJson, KeysInFixedOrder) {
  std::vector<ToolDefinition> defs{{"read", "Reads a file", Json::parse(R"({"type":"object"})")}};
  EXPECT_EQ(to_json(defs).dump(), R"([{"name":"read","description":"Reads a file","input_schema":{"type":"object"}}])");
}

TEST(CapabilitiesTest, SupportsImagesOnlyWithImageModality) {
  EXPECT_FALSE(Capabilities{}.supports_images());
  // The extra parentheses keep the macro from splitting its argument at the commas inside the
  // braces.
  EXPECT_TRUE((Capabilities{std::nullopt, std::nullopt, {Modality::Text, Modality::Image}, {}}.supports_images()));
}

}  // namespace
}  // namespace veltrani::engine
