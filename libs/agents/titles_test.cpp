/*
 * Checks how a session title is made: picking the first exchange out of a record, capping it,
 * cleaning the model's answer, and the single model call that joins these steps. The small helpers
 * below paste together message JSON, which `record` turns into a session record for the
 * `title_context` table. The pure functions are tested from tables of input and expected result.
 * The `generate_title` tests instead script the engine through `OneShotFixture`: an answer is
 * queued first, then the task is run to its end with `block_on`.
 */
#include "agents/titles.h"

#include <gtest/gtest.h>

#include "agents/testing/one_shot_test_support.h"
#include "store/session/testing/test_util.h"

namespace veltrani::agents::titles {
namespace {

using store::testing::record;

// The text is pasted between the quotes without escaping, so a quote or backslash in it must
// already be written as JSON.
std::string user(const char* text) { return std::string(R"({"role":"user","id":"u","content":")") + text + "\"}"; }
// `blocks` is the inside of the content array, its items already joined by commas. `extra` lands
// after the closing bracket and must bring its own leading comma, as in `,"stopReason":"stop"`.
std::string reply(const std::string& blocks, const char* extra = "") {
  return R"({"role":"assistant","id":"a","content":[)" + blocks + "]" + extra + "}";
}
std::string text(const char* t) { return std::string(R"({"type":"text","text":")") + t + "\"}"; }
// `args` is inserted as raw JSON, not as a quoted string, so it has to be a whole object.
std::string call(const char* name, const char* args) {
  return std::string(R"({"type":"toolCall","id":"c","name":")") + name + R"(","arguments":)" + args + "}";
}
std::string list(std::initializer_list<std::string> items) {
  std::string s = "[";
  // A length above 1 means something already follows the opening bracket, so the comma goes before
  // each item except the first.
  for (const auto& i : items) s += (s.size() > 1 ? "," : "") + i;
  return s + "]";
}

// A context needs both halves of the exchange, and each row without one shows a half that is
// missing or does not count, such as an aborted reply or one cut off by a second learner message.
TEST(TitleContext, FirstExchange) {
  struct Case {
    const char* name;
    std::string messages;
    std::optional<TitleContext> context;
  };
  // In the last row four texts survive. The quiz question is dropped because 42 is not a string,
  // the `open_response` question because that tool's prose is its prompt, and the research
  // question because that tool does not speak to the learner. The thinking block and the blank
  // reply add nothing, the tool result does not end the exchange, and "next" does, so "Later."
  // stays out.
  const Case cases[] = {
      {"no learner message", list({reply(text("Hi."))}), std::nullopt},
      {"a blank opening waits, even with a later message", list({user("  "), reply(text("Hi.")), user("redox")}),
       std::nullopt},
      {"a second learner message before any reply", list({user("redox"), user("please"), reply(text("Hi."))}),
       std::nullopt},
      {"an aborted reply", list({user("redox"), reply(text("Hi."), R"(,"stopReason":"aborted")")}), std::nullopt},
      {"a reply with an error", list({user("redox"), reply(text("Hi."), R"(,"errorMessage":"")")}), std::nullopt},
      {"a finished reply", list({user(" redox "), reply(text("Hi."), R"(,"stopReason":"stop")")}),
       TitleContext{"redox", "Hi."}},
      {"text and a delivered message",
       list({user("redox"), reply(text("Let's begin.") + "," + call("send_to_user", R"({"message":"  Welcome!  "})"))}),
       TitleContext{"redox", "Let's begin.\n\nWelcome!"}},
      {"prose of the learner-facing tools only",
       list({user("redox"),
             reply(call("open_response", R"({"prompt":"Explain.","question":"No"})") + "," +
                   call("quiz", R"({"question":42})") + "," + call("probe", R"({"question":" Why? "})") + "," +
                   call("problem", R"({"statement":"Balance it."})") + "," +
                   call("research", R"({"question":"hidden"})") + R"(,{"type":"thinking","text":"hmm"})"),
             R"({"role":"toolResult","id":"r","toolCallId":"c","toolName":"quiz","content":[],"isError":false})",
             reply(text("  ")), reply(text("More.")), user("next"), reply(text("Later."))}),
       TitleContext{"redox", "Explain.\n\nWhy?\n\nBalance it.\n\nMore."}},
  };
  for (const auto& c : cases) EXPECT_EQ(title_context(record(c.messages)), c.context) << c.name;
}

// Each "é" takes two bytes in UTF-8, so the 2000 characters fill 4000 bytes. A cap that counted
// bytes would cut this text in half, while the right one removes just the added "x".
TEST(TitleContext, CapsCountCharacters) {
  std::string exact;
  for (int i = 0; i < 2000; ++i) exact += "é";
  EXPECT_EQ(cap_chars(exact), exact);
  EXPECT_EQ(cap_chars(exact + "x"), exact);
  EXPECT_EQ(cap_chars("short"), "short");
}

TEST(TitleSanitizer, Table) {
  struct Case {
    std::string answer;
    std::optional<std::string> title;
  };
  // Ten words in 48 characters: the word limit is met exactly and the length limit of 60 plays no
  // part, so one more word alone decides the rejection.
  const std::string ten = "One two three four five six seven eight nine ten";
  // Several wrappers can sit on one answer: the first row loses its emphasis, label, guillemets
  // and full stop, and "Session: Lesson on" loses two lead-ins before the first letter is raised.
  // Raising "ß" gives two letters, "SS". The row of 70 "x" has no word boundary to fall back to,
  // so it is cut at 60 characters: "X" and 59 more.
  const Case cases[] = {
      {"**Title:** «Recursion and the call stack.»", "Recursion and the call stack"},
      {"A session about photosynthesis", "Photosynthesis"},
      {"Session: Lesson on supply and demand", "Supply and demand"},
      {"\n\r\n  # Supply and demand shocks\nmore lines", "Supply and demand shocks"},
      {"« Le cycle de Krebs »", "Le cycle de Krebs"},
      {"\"'\u201CNested quotes\u201D'\"", "Nested quotes"},
      {"Redox reactions\u2026 ", "Redox reactions"},
      {"> - `redox` _reactions_", "Redox reactions"},
      {"ßeta decay", "SSeta decay"},
      {"Sure! Here is a title: Redox", std::nullopt},
      {"I'm sorry, I can't help", std::nullopt},
      {"Here's one: Redox", std::nullopt},
      {"2024", std::nullopt},
      {"\u2026", std::nullopt},
      {"  \n \n", std::nullopt},
      {"*** ###", std::nullopt},
      {ten + " eleven", std::nullopt},
      {ten, ten},
      // 10 words, 75 characters: the leading words that fit in 60, without the comma.
      {"Alpha beta gamma delta epsilon zeta eta theta kappa, lambdamunuxiomicronpi",
       "Alpha beta gamma delta epsilon zeta eta theta kappa"},
      {std::string(70, 'x'), "X" + std::string(59, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_title(c.answer), c.title) << c.answer;
}

TEST(GenerateTitle, OneCallWithoutToolsOrThinking) {
  testing::OneShotFixture f;
  // 120 is the count of input tokens read back below, which proves that the usage reaches the
  // caller along with the title.
  f.reply(testing::done("**Balancing redox reactions**", {std::nullopt, 120, 7, 0, 0}));
  const auto answer = f.runtime.block_on(generate_title(f.engine, {"redox?", "Let's balance."}, "chat_1"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->title, "Balancing redox reactions");
  EXPECT_EQ(answer->reply.usage.input_tokens, 120u);

  const auto requests = f.engine->requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.model, "small-model");
  EXPECT_EQ(r.conversation_key, "chat_1");
  EXPECT_TRUE(r.tools.empty());
  EXPECT_FALSE(r.thinking);
  EXPECT_EQ(r.system, std::string(system_prompt()));
  EXPECT_EQ(r.messages, std::vector{engine::Message::user_text(
                            "Learner's opening message:\nredox?\n\nTeacher's first reply:\nLet's balance.")});

  // An unusable answer is still a successful call: the result holds a value whose title is none,
  // so the caller can tell it from a failed call.
  f.reply(testing::done("I cannot do that."));
  const auto rejected = f.runtime.block_on(generate_title(f.engine, {"a", "b"}, "chat_1"));
  ASSERT_TRUE(rejected);
  EXPECT_EQ(rejected->title, std::nullopt);
}

// The two outcomes are queued up front and used in order, one per call. The first failure keeps
// its message and kind; a stream that merely stops also becomes an error instead of leaving the
// task waiting.
TEST(GenerateTitle, Failures) {
  testing::OneShotFixture f;
  f.reply(testing::failed("rate limited", engine::FailureKind::RateLimited));
  f.close_without_terminal();
  const auto limited = f.runtime.block_on(generate_title(f.engine, {"a", "b"}, "c"));
  EXPECT_EQ(limited.error(), (CallFailure{"rate limited", engine::FailureKind::RateLimited}));
  const auto cut = f.runtime.block_on(generate_title(f.engine, {"a", "b"}, "c"));
  EXPECT_EQ(cut.error().message, "the engine stream ended without a terminal event");
}

}  // namespace
}  // namespace veltrani::agents::titles
