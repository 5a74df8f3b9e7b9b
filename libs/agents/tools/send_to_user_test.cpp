/*
 * Checks which engine identities count as Claude and what the delivery tool answers. The tool is
 * run directly on parsed arguments, without the registry's validation, so its own blank check is
 * exercised. The fixed reply, name and schema are compared literally, so a change of wording there
 * must be made here as well.
 */
#include "agents/tools/send_to_user.h"

#include <gtest/gtest.h>

#include "agents/tools/testing/test_support.h"
#include "tools/framework/validate.h"

namespace veltrani::agents {
namespace {

using namespace testing;

TEST(ClaudeFamily, ProviderOrModelName) {
  struct Case {
    const char* provider;
    const char* model;
    bool claude;
  };
  const Case cases[] = {
      {"anthropic-api", "anything", true},
      {"claude-cli", "", true},
      {"openai-compat", "Claude-3-Opus", true},
      {"openai-compat", "vendor/CLAUDE", true},
      {"openai-compat", "claude", true},
      {"openai-compat", "gpt-4o", false},
      {"openai-compat", "clau de", false},
      {"chatgpt-subscription", "gpt-5", false},
      {"Anthropic-API", "gpt", false},  // provider ids compare exactly
  };
  for (const auto& c : cases) {
    // The third field is the same in all rows, so the outcome turns on provider and model alone.
    EXPECT_EQ(is_claude_family(engine::EngineIdentity{c.provider, c.model, "display"}), c.claude)
        << c.provider << " " << c.model;
  }
}

TEST(SendToUser, DeliversNonBlankMessages) {
  SendToUserTool tool;
  const std::string delivered =
      "Delivered — the learner is reading it now. Do not repeat or summarize it. If nothing new remains to say, end "
      "your turn with no further text.";
  // The first message has spaces around its text: trimming decides only whether it is blank, so it
  // is accepted.
  for (const char* args : {R"({"message":"  Here is the idea.  "})", R"({"message":"$x^2$"})"}) {
    auto out = tool.run(json(args));
    EXPECT_FALSE(out.is_error) << args;
    EXPECT_EQ(text_of(out), delivered);
    EXPECT_EQ(compact(out.details), R"({"delivered":true})");
  }
  // A number and a missing key get the same refusal as blank text, because the tool treats a
  // message it cannot read as text as empty.
  for (const char* args : {R"({"message":"  \n \n "})", R"({"message":""})", R"({"message":7})", "{}"}) {
    auto out = tool.run(json(args));
    EXPECT_TRUE(out.is_error) << args;
    EXPECT_EQ(text_of(out), "Invalid tool input for tool send_to_user: message must not be empty");
    // A refusal carries no details, so {"delivered":true} marks success only.
    EXPECT_TRUE(out.details.is_null());
  }
}

TEST(SendToUser, Slots) {
  SendToUserTool tool;
  EXPECT_EQ(tool.name(), "send_to_user");
  EXPECT_FALSE(tool.sequential());
  EXPECT_EQ(tool.execution_class(), tools::ExecutionClass::Direct);
  EXPECT_TRUE(tool.description().starts_with("Deliver learner-facing prose."));
  EXPECT_EQ(compact(tool.input_schema()),
            R"({"type":"object","properties":{"message":{"type":"string","minLength":1,"description":"The )"
            R"(learner-facing message (markdown + LaTeX)."}},"required":["message"]})");
  // An empty string already breaks the schema's minLength of 1. A string of spaces satisfies it,
  // which is why the tool checks again.
  EXPECT_FALSE(tools::validate::validate_arguments(tool.input_schema(), json(R"({"message":""})")));
}

}  // namespace
}  // namespace veltrani::agents
