/*
 * Checks the cram module from its pure helpers up to whole generations. The helper tests compare
 * the output for small inputs with literal text or sections. The generation tests queue scripted
 * replies on a OneShotFixture, run `generate` to its end with `block_on`, then inspect the result
 * and the requests the engine recorded. Replies must be queued before `generate` runs, in the
 * order of the calls that take them. The ids that `answer` cites, a1 and a2, are facts of
 * `request`, so the parser keeps them.
 */
#include "agents/cram.h"

#include <gtest/gtest.h>

#include "agents/testing/one_shot_test_support.h"

namespace veltrani::agents::cram {
namespace {

CramRequest request(std::uint8_t minutes = 5) {
  CramRequest r;
  r.minutes = minutes;
  // The facts cover the optional parts of a fact line: a1 has reasons and a discipline, a2 has
  // neither and gets no parentheses, a3 has reasons alone. The spaces around a1's statement must
  // not reach the message.
  r.facts = {{"a1", "Osmosis", "  Water moves toward solute. ", {"shaky", "weak in review"}, "Biology"},
             {"a2", "Membranes", "Lipid bilayers.", {}, std::nullopt},
             {"a3", "Turgor", "Pressure on the wall.", {"confusing"}, std::nullopt}};
  return r;
}

TEST(CramPrompt, LengthRuleFollowsTheMinutes) {
  EXPECT_EQ(word_budget(5), 300u);
  EXPECT_EQ(word_budget(10), 550u);
  EXPECT_NE(system_prompt(10, 550).find("\n- One page, readable in 10 minutes: at most 550 words across all sections.\n"),
            std::string::npos);
  EXPECT_NE(system_prompt(5, 300).find("readable in 5 minutes: at most 300 words"), std::string::npos);
  EXPECT_TRUE(system_prompt(5, 300).starts_with(
      "You write cram sheets: the single page a student reads in the last few minutes before an exam."));
}

TEST(CramPrompt, UserMessage) {
  auto r = request();
  EXPECT_EQ(user_message(r),
            "No particular exam: the student's weakest and flagged facts across their map.\n"
            "Sheet length: 5 minutes.\n\nFacts:\n"
            "- [a1] Osmosis (discipline: Biology; why: shaky, weak in review)\n  Water moves toward solute.\n"
            "- [a2] Membranes\n  Lipid bilayers.\n"
            "- [a3] Turgor (why: confusing)\n  Pressure on the wall.\n");

  r.exam = Exam{"Midterm", "2024-05-02"};
  // Entails and causes both become an arrow, while respondsTo is spelled out as "responds to". The
  // premise zz is no fact of the request, so its id stands in for the name and gives "zz [zz]".
  r.links = {{{"a1", "a2"}, "a3", "entails", std::nullopt},
             {{"a3"}, "a1", "respondsTo", "Pfeffer"},
             {{"zz"}, "a2", "supports", std::nullopt},
             {{"a2"}, "a1", "contradicts", std::nullopt},
             {{"a1"}, "a3", "causes", std::nullopt}};
  const auto text = user_message(r);
  EXPECT_TRUE(text.starts_with("Exam: Midterm (on 2024-05-02).\nSheet length: 5 minutes.\n"));
  EXPECT_TRUE(text.ends_with("  Pressure on the wall.\n\nLinks:\n"
                             "- Osmosis [a1] + Membranes [a2] → Turgor [a3]\n"
                             "- Turgor [a3] responds to Osmosis [a1] (attributed to Pfeffer)\n"
                             "- zz [zz] supports Membranes [a2]\n"
                             "- Membranes [a2] contradicts Osmosis [a1]\n"
                             "- Osmosis [a1] → Turgor [a3]\n"))
      << text;
}

const std::vector<std::string> kKnown{"a1", "a2", "a3"};

TEST(CramAnswer, Parsing) {
  // Of the node ids, " a1 " repeats a1 once trimmed, zz is unknown and 7 is not a string, which
  // leaves a1 and a2. The heading "###" is empty without its marks and the section Empty has blank
  // Markdown, so both go, while No ids stays with an empty list. The drill loses the item for zz
  // and the one with an empty prompt.
  const auto sheet = parse_answer(
      "Here you go:\n```json\n"
      R"({"sections":[{"heading":"## Enzymes","markdown":" - fast \n","nodeIds":["a1"," a1 ","zz",7,"a2"]},)"
      R"({"heading":"###","markdown":"- x"},{"heading":"Empty","markdown":"   "},{"heading":"No ids","markdown":"- y"},)"
      R"("not an object"],"drill":[{"nodeId":"zz","prompt":"p","answer":"a"},{"nodeId":" a3 ","prompt":" Why? ","answer":" Wall "},)"
      R"({"nodeId":"a1","prompt":"","answer":"a"}]})"
      "\n```",
      kKnown);
  ASSERT_TRUE(sheet);
  EXPECT_EQ(sheet->sections, (std::vector<SheetSection>{{"Enzymes", "- fast", {"a1", "a2"}}, {"No ids", "- y", {}}}));
  EXPECT_EQ(sheet->drill, (std::vector<DrillDraft>{{"a3", "Why?", "Wall"}}));

  std::string twelve = R"({"sections":[{"heading":"H","markdown":"m"}],"drill":[)";
  for (int i = 0; i < 12; ++i) twelve += std::string(i ? "," : "") + R"({"nodeId":"a1","prompt":"p)" + std::to_string(i) + R"(","answer":"a"})";
  twelve += "]}";
  const auto capped = parse_answer(twelve, kKnown);
  ASSERT_TRUE(capped);
  ASSERT_EQ(capped->drill.size(), 10u);
  EXPECT_EQ(capped->drill.back().prompt, "p9");

  // The inputs range from missing or reversed braces to valid JSON with no section left. In "[{}]"
  // the outermost braces enclose {}, which parses but has no sections.
  for (const char* unusable : {"no braces", "}{", "{not json}", R"({"sections":{}})", R"({"sections":[]})",
                               R"({"sections":[{"heading":"#","markdown":"m"}]})", "[{}]"}) {
    EXPECT_FALSE(parse_answer(unusable, kKnown)) << unusable;
  }
  EXPECT_TRUE(parse_answer(R"({"sections":[{"heading":"H","markdown":"m"}],"drill":"none"})", kKnown));
}

// The dash counts as a word, so n lines hold 2n words and cutting one line saves two.
std::string lines(int n, const char* word = "w") {
  std::string out;
  for (int i = 0; i < n; ++i) out += std::string(i ? "\n" : "") + "- " + word;
  return out;
}

TEST(CramTrim, CutsTheWordiestSectionLineByLine) {
  // Headings count too: 7 + 7 + 12 words.
  const std::vector<SheetSection> sheet{{"A", lines(3), {}}, {"B", lines(3), {}}, {"Watch out", lines(5), {}}};
  EXPECT_EQ(sheet_words(sheet), 26u);
  // One line off B is enough: 26 - 2 = 24. Watch out is the largest with 12 words, but it is no
  // candidate while other sections remain.
  auto cut = trim_to_cap(sheet, 24);
  EXPECT_EQ(cut, (std::vector<SheetSection>{{"A", lines(3), {}}, {"B", lines(2), {}}, {"Watch out", lines(5), {}}}))
      << "a tie takes the later section; Watch out is spared";

  // B and A lose lines in turn, from 26 words to 24, 22, 20 and 18. Then B's last line takes its
  // heading along, leaving 15, and A's does the same, leaving 12, which fits 13.
  cut = trim_to_cap(sheet, 13);
  EXPECT_EQ(cut, (std::vector<SheetSection>{{"Watch out", lines(5), {}}})) << "emptied sections go";

  // With nothing else to cut, Watch out gives up lines too: two of them bring 12 words down to 8.
  EXPECT_EQ(trim_to_cap({{"Watch out", lines(5), {}}}, 8), (std::vector<SheetSection>{{"Watch out", lines(3), {}}}));
  EXPECT_EQ(trim_to_cap({{"Watch out", lines(2), {}}, {"Watch out", lines(2), {}}}, 10),
            (std::vector<SheetSection>{{"Watch out", lines(2), {}}, {"Watch out", lines(1), {}}}));
  // The cut starts at "- two" and takes the blank line after it. The blank line before it survives
  // as the final newline, and the carriage return after "- one" is gone.
  EXPECT_EQ(trim_to_cap({{"A", "- one\r\n\n- two\r\n  \n", {}}}, 3), (std::vector<SheetSection>{{"A", "- one\n", {}}}))
      << "the last non-blank line and what follows go";
  EXPECT_TRUE(trim_to_cap({{"Long heading words", "- x", {}}}, 2).empty());
}

TEST(CramMarkdown, Assemble) {
  EXPECT_EQ(assemble_markdown("Cram sheet — Midterm", std::vector<SheetSection>{{"Enzymes", "- **Km** low\n\n", {}}}),
            "# Cram sheet — Midterm\n\n## Enzymes\n\n- **Km** low\n");
  // B ends in a space and a no-break space, so trimming ASCII blanks alone would not pass here.
  EXPECT_EQ(assemble_markdown("T", std::vector<SheetSection>{{"A", "- a", {}}, {"B", "- b \u00A0", {}}}),
            "# T\n\n## A\n\n- a\n\n## B\n\n- b\n");
}

std::string answer(const std::string& markdown, const char* heading = "Cells") {
  return std::string(R"({"sections":[{"heading":")") + heading + R"(","markdown":")" + markdown +
         R"(","nodeIds":["a1"]}],"drill":[{"nodeId":"a2","prompt":"What?","answer":"Lipids"}]})";
}

// Markdown of n words in lines of two.
std::string wordy(int n) {
  std::string out;
  // The doubled backslash writes an escape that the JSON parser turns into a newline; a raw
  // newline is not allowed inside a JSON string. An odd n yields one word more than asked.
  for (int i = 0; i < n; i += 2) out += std::string(i ? "\\n" : "") + "- w";
  return out;
}

TEST(CramGenerate, FirstAnswerFits) {
  testing::OneShotFixture f;
  // The usage lists the cost in millionths of a dollar, then input, output and cache tokens: 1,500
  // becomes 0.0015, and 100 + 30 + 20 gives 150 input tokens.
  f.reply(testing::done(answer(wordy(10)), {1'500, 100, 20, 30, 20}));
  const auto sheet = f.runtime.block_on(generate(f.engine, "cram_1", request()));
  ASSERT_TRUE(sheet);
  EXPECT_FALSE(sheet->trimmed);
  EXPECT_EQ(sheet->drill, (std::vector<DrillDraft>{{"a2", "What?", "Lipids"}}));
  EXPECT_EQ(sheet->usage, (CramUsage{150, 20, 0.0015, 1}));
  const auto r = f.engine->requests().at(0);
  EXPECT_EQ(r.conversation_key, "cram_1");
  EXPECT_EQ(r.system, system_prompt(5, 300));
  EXPECT_EQ(r.messages, std::vector{engine::Message::user_text(user_message(request()))});
  EXPECT_TRUE(r.tools.empty());
  EXPECT_FALSE(r.thinking);
}

TEST(CramGenerate, RetriesOnceThenTrims) {
  testing::OneShotFixture f;
  // 412 words plus a one-word heading make the 413 that the correction quotes. The second sheet
  // has 320 + 2 = 322 words, so eleven lines of two words must go to reach 300.
  f.reply(testing::done(answer(wordy(412), "Big") , {500, 10, 1, 0, 0}));
  f.reply(testing::done(answer(wordy(320), "Still big"), {std::nullopt, 10, 1, 0, 0}));
  const auto sheet = f.runtime.block_on(generate(f.engine, "cram_1", request()));
  ASSERT_TRUE(sheet);
  EXPECT_TRUE(sheet->trimmed);
  EXPECT_LE(sheet_words(sheet->sections), 300u);
  EXPECT_EQ(sheet->usage, (CramUsage{20, 2, std::nullopt, 2})) << "a cost only when every reply has one";

  const auto second = f.engine->requests().at(1).messages;
  ASSERT_EQ(second.size(), 3u);
  EXPECT_EQ(second[1], (engine::Message{engine::Role::Assistant, {engine::TextPart{answer(wordy(412), "Big")}}}));
  EXPECT_EQ(second[2], engine::Message::user_text("That sheet is 413 words; the limit is 300. Shorten it to fit, "
                                                  "keeping the most important facts, and answer again with ONLY the "
                                                  "JSON object."));
}

TEST(CramGenerate, UnusableAnswers) {
  testing::OneShotFixture f;
  f.reply(testing::done("I'd rather write prose."));
  f.reply(testing::done("Still prose."));
  const auto failed = f.runtime.block_on(generate(f.engine, "cram_1", request(10)));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "the model did not return a usable cram sheet");
  EXPECT_EQ(failed.error().usage.calls, 2u);
  const auto second = f.engine->requests().at(1).messages;
  ASSERT_EQ(second.size(), 3u);
  EXPECT_EQ(second[2], engine::Message::user_text("That answer was not a JSON object in the required shape with at "
                                                  "least one section. Answer again with ONLY the JSON object."));

  // A usable second answer is taken.
  f.reply(testing::done("{}"));
  f.reply(testing::done(answer(wordy(4)), {0, 0, 0, 0, 1'000'000}));
  const auto recovered = f.runtime.block_on(generate(f.engine, "cram_1", request(10)));
  ASSERT_TRUE(recovered);
  EXPECT_EQ(recovered->usage.calls, 2u);
  EXPECT_EQ(recovered->usage.cost_usd, std::nullopt);
}

TEST(CramGenerate, EngineFailuresEndAtOnce) {
  testing::OneShotFixture f;
  // A failed call is neither retried nor counted: one request goes out and the usage stays zero.
  f.reply(testing::failed("overloaded", engine::FailureKind::ServerError));
  const auto failed = f.runtime.block_on(generate(f.engine, "cram_1", request()));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "overloaded");
  EXPECT_EQ(failed.error().usage, CramUsage{});
  EXPECT_EQ(f.engine->requests().size(), 1u);

  // 401 words exceed 300, so a second call follows. Its stream closes early, and the failure still
  // carries the usage of the first reply.
  f.reply(testing::done(answer(wordy(400)), {std::nullopt, 5, 5, 0, 0}));
  f.close_without_terminal();
  const auto cut = f.runtime.block_on(generate(f.engine, "cram_2", request()));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message, "the engine stream ended without a terminal event");
  EXPECT_EQ(cut.error().usage.calls, 1u);
}

}  // namespace
}  // namespace veltrani::agents::cram
