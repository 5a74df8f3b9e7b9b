/*
 * Pins the restatement rules at their limits and then the filters built on them. The comparison
 * tests use made-up words whose shared pairs can be counted by hand, so a changed threshold or a
 * changed count turns a named case over. The filter tests build small replies and check both how
 * many parts went and which ones stayed.
 */
#include "agents/turn/restatement.h"

#include <gtest/gtest.h>

namespace veltrani::agents::turn::restate {
namespace {

using engine::ContentPart;
using engine::TextPart;
using engine::ThinkingPart;
using engine::ToolCall;
using engine::message::AssistantMessage;

// Twenty different words, so 19 different pairs and no accidental match.
constexpr const char* kTwenty = "w1 w2 w3 w4 w5 w6 w7 w8 w9 w10 w11 w12 w13 w14 w15 w16 w17 w18 w19 w20";

TEST(Restatement, Thresholds) {
  struct Case {
    const char* prose;
    std::string reference;
    bool restates;
    const char* why;
  };
  // The lead-in case has 11 words against 8: 7 shared pairs give 14 / (10 + 7), about 0.82. Both
  // 29-word cases share 19 pairs, since a repeated "w1 w2" counts once against a reference that
  // has it once: 38 / (28 + 19), about 0.81. They pass Dice alike, so the second paragraph alone
  // decides them. The last case has 7 shared pairs: 14 / (7 + 27), about 0.41.
  const Case cases[] = {
      {"Well done!", "well done", true, "equal word lists at any length"},
      {"ÉCOLE normale", "école Normale", true, "full lower-casing"},
      {"a b c d e f", "a b c d x y", true, "3 of 5 bigrams shared: Dice exactly 0.6 passes"},
      {"a b c d e f", "a b c x y z", false, "2 shared bigrams: Dice 0.4"},
      {"a b c d e", "a b c d x", false, "five words that differ in one"},
      {"a b c d e f g", "a b c d e", false, "a reference of five words"},
      {"", "a b c d e f", false, "no prose words"},
      {"a b c d e f", "?!", false, "no reference words"},
      {"Here it is:\n\nw1 w2 w3 w4 w5 w6 w7 w8", "w1 w2 w3 w4 w5 w6 w7 w8", true,
       "a short lead-in paragraph never prevents a restatement"},
      {"w1 w2 w3 w4 w5 w6 w7 w8 w9 w10 w11 w12 w13 w14 w15 w16 w17 w18 w19 w20\n\nw1 w2 w3 q1 q2 q3 q4 q5 q6",
       kTwenty, true, "second paragraph keeps 2 of its 8 bigrams: containment exactly 0.25 passes"},
      {"w1 w2 w3 w4 w5 w6 w7 w8 w9 w10 w11 w12 w13 w14 w15 w16 w17 w18 w19 w20\n\nw1 w2 q1 q2 q3 q4 q5 q6 q7",
       kTwenty, false, "a paragraph of new matter (1 of 8 bigrams) although Dice stays above 0.6"},
      {"w1 w2 w3 w4 w5 w6 w7 w8", std::string(kTwenty) + "\n\nq1 q2 q3 q4 q5 q6 q7 q8", false,
       "the prose covers only part of a longer reference: Dice below 0.6"},
  };
  for (const auto& c : cases) EXPECT_EQ(is_restatement(c.prose, c.reference), c.restates) << c.why;
}

TEST(Restatement, BigramsCountRepeatsAndShareAsMultisets) {
  // Named variables, because the maps' keys view into these strings. The pairs are "x y", "y x",
  // "x y": two keys, one counted twice.
  const std::vector<std::string> a{"x", "y", "x", "y"};
  const std::vector<std::string> b{"x", "y", "z"};
  const auto ga = bigrams(a);
  const auto gb = bigrams(b);
  EXPECT_EQ(ga.size(), 2u);
  EXPECT_EQ(ga.at({"x", "y"}), 2u);
  // The smaller count is taken, min(2, 1) = 1, so swapping the arguments changes nothing.
  EXPECT_EQ(shared(ga, gb), 1u);
  EXPECT_EQ(shared(gb, ga), 1u);
  EXPECT_TRUE(bigrams(std::vector<std::string>{"alone"}).empty());
}

// Apostrophes, hyphens and line breaks separate words, so "learner's" and "the-student" match. Of
// the plurals "learners" alone is listed, which is why "the students and the users" does not.
TEST(Restatement, NarrationNeedsTheAndOneOfFourWordsInARow) {
  const std::pair<const char*, bool> cases[] = {
      {"The learner's answer was close.", true},
      {"Tell THE USER, gently, to try again.", true},
      {"Ask the-student first.", true},
      {"Most of the learners got it.", true},
      {"Users often miss this step.", false},
      {"the students and the users", false},
      {"A learner might wonder.", false},
      {"the\nuser", true},
  };
  for (const auto& [text, narrates] : cases) EXPECT_EQ(narrates_learner(text), narrates) << text;
}

ToolCall send(const char* message) { return ToolCall{"c1", "send_to_user", {{"message", message}}}; }

// Covers a no-break space counting as blank, a message that is not a string, and a tool name that
// is merely similar.
TEST(Restatement, DeliveredMessageOnlyFromNonBlankSendToUser) {
  EXPECT_EQ(delivered_message(send("  Hello there  ")), "  Hello there  ");
  EXPECT_EQ(delivered_message(send(" \u00A0\n")), std::nullopt);
  EXPECT_EQ(delivered_message(ToolCall{"c", "send_to_user", {{"message", 5}}}), std::nullopt);
  EXPECT_EQ(delivered_message(ToolCall{"c", "send_to_users", {{"message", "hi"}}}), std::nullopt);
  EXPECT_EQ(delivered_message(TextPart{"hi"}), std::nullopt);
}

// The text parts in order, so a test can check which ones survived.
std::vector<std::string> texts(const AssistantMessage& m) {
  std::vector<std::string> out;
  for (const auto& p : m.content) {
    if (const auto* t = std::get_if<TextPart>(&p)) out.push_back(t->text);
  }
  return out;
}

TEST(Restatement, DropRestatedProse) {
  const std::string a = "Osmosis moves water across a membrane toward the side with more solute";
  const std::string b = "Turgor pressure then pushes the membrane against the rigid cell wall";

  // Prose that restates two deliveries together matches only the joined one.
  AssistantMessage both{{}, {TextPart{a + "\n\n" + b}, TextPart{"Any questions so far?"}}, {}};
  // Against `a` alone Dice passes: 12 and 23 words share 11 pairs, 22 / (11 + 22), about 0.67. The
  // paragraph holding `b` has no pair in common with `a`, and that rejects it; the same happens
  // the other way round. The removal below therefore proves that the joined reference was used.
  ASSERT_FALSE(is_restatement(a + "\n\n" + b, a));
  ASSERT_FALSE(is_restatement(a + "\n\n" + b, b));
  const std::vector<std::string> delivered{a, b};
  EXPECT_EQ(drop_restated_prose(both, delivered), 1u);
  EXPECT_EQ(texts(both), std::vector<std::string>{"Any questions so far?"});

  // The reply's own delivery counts without any delivered text, and the
  // call itself stays.
  AssistantMessage own{{}, {ThinkingPart{a}, TextPart{a + "!"}, send(a.c_str())}, {}};
  // The added "!" does not change the word list. The thinking part holds the same words and has to
  // stay.
  EXPECT_EQ(drop_restated_prose(own, {}), 1u);
  ASSERT_EQ(own.content.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<ThinkingPart>(own.content[0]));
  EXPECT_EQ(drop_restated_prose(own, {}), 0u) << "a clean reply stays clean";

  // A blank delivery adds no reference.
  AssistantMessage blank{{}, {TextPart{"   "}, send("   ")}, {}};
  // Neither text has words, so even a blank reference could not have matched; both parts remain.
  EXPECT_EQ(drop_restated_prose(blank, {}), 0u);
  EXPECT_EQ(blank.content.size(), 2u);
}

TEST(Restatement, DropNarrationAndPostClosingProse) {
  AssistantMessage narrated{{}, {TextPart{"Tell the user to rest."}, TextPart{"Users rest."}}, {}};
  EXPECT_EQ(drop_learner_narration(narrated), 1u);
  EXPECT_EQ(texts(narrated), std::vector<std::string>{"Users rest."});
  // Running the filter on its own result removes nothing more.
  EXPECT_EQ(drop_learner_narration(narrated), 0u);

  // One tool call keeps all the prose, whichever tool it names.
  AssistantMessage with_call{{}, {TextPart{"Bye."}, ToolCall{"c", "conclude", {}}}, {}};
  EXPECT_EQ(drop_post_closing_prose(with_call), 0u);
  EXPECT_EQ(with_call.content.size(), 2u);

  AssistantMessage closing{{}, {ThinkingPart{"done"}, TextPart{"One."}, TextPart{"Two."}}, {}};
  EXPECT_EQ(drop_post_closing_prose(closing), 2u);
  ASSERT_EQ(closing.content.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<ThinkingPart>(closing.content[0]));
}

}  // namespace
}  // namespace veltrani::agents::turn::restate
