/*
 * Pins the pure rules that turn a learner's message and a model's answer into a subject, then the
 * one asynchronous call that joins them. The pure tests need no engine: they build session records
 * from JSON text or pass strings directly, and compare whole results. The last test runs against a
 * fixture whose engine plays scripted turns, so each turn has to be queued before the call that
 * consumes it. It checks the request sent as well as the outcome read back.
 */
#include "agents/subjects.h"

#include <gtest/gtest.h>

#include "agents/testing/one_shot_test_support.h"
#include "store/session/testing/test_util.h"

namespace veltrani::agents::subjects {
namespace {

using store::testing::record;

// The two functions treat blank text differently: a blank learner message counts towards "exactly
// one", but is passed over when the text itself is wanted.
TEST(Subjects, FirstLearnerMessage) {
  // The last entry has a user role but no id or content, so it stays a raw entry and the count of
  // learner messages remains one.
  const auto one_blank = record(R"([{"role":"user","id":"u1","content":"  \n "},
      {"role":"assistant","id":"a","content":[]},{"role":"user"}])");
  EXPECT_TRUE(is_first_learner_message(one_blank)) << "raw entries do not count";
  EXPECT_EQ(first_learner_message(one_blank), std::nullopt);

  // Two learner messages make the count wrong even though the first is blank; the text search
  // skips that one and trims " Hi \t" to "Hi".
  const auto two = record(R"([{"role":"user","id":"u1","content":" "},{"role":"user","id":"u2","content":" Hi \t"}])");
  EXPECT_FALSE(is_first_learner_message(two));
  EXPECT_EQ(first_learner_message(two), "Hi");
  // No learner message at all is not "exactly one" either.
  EXPECT_FALSE(is_first_learner_message(record("[]")));
}

TEST(Subjects, InferenceInput) {
  const std::vector<Book> books{{"osbooks-biology", "Biology 2e"}, {"osbooks-us-history", "U.S. History"}};
  EXPECT_EQ(inference_input("teach me cells", books),
            "Learner's first message:\nteach me cells\n\nOpenStax books:\nosbooks-biology — Biology 2e\n"
            "osbooks-us-history — U.S. History");
  // An empty list still produces the heading, followed by a notice that tells the model which book
  // value to give.
  EXPECT_EQ(inference_input("hi", {}),
            "Learner's first message:\nhi\n\nOpenStax books:\n(the book list is unavailable — answer with book null)");
  // The letter takes two bytes in UTF-8, so a limit of 2000 characters keeps 4000 bytes; a limit
  // that counted bytes would keep only 1000 letters and fail here.
  std::string long_message;
  for (int i = 0; i < 2500; ++i) long_message += "ü";
  const auto input = inference_input(long_message, {});
  // The line breaks on both sides pin the exact length: the message has to end right after its
  // 2000th letter.
  EXPECT_NE(input.find("\n" + long_message.substr(0, 4000) + "\n\n"), std::string::npos) << "2000 characters";
  EXPECT_EQ(input.find(long_message.substr(0, 4002)), std::string::npos);
}

TEST(Subjects, SanitizeTable) {
  const std::vector<Book> books{{"intro-cs", "Introduction to Computer Science"}, {"us-history", "U.S. History"}};
  // Differs from the listed id only in case, to show that book ids must match exactly while
  // disciplines are matched loosely.
  const std::vector<Book> other_case{{"Intro-CS", "Intro"}};
  struct Case {
    const char* name;
    std::string answer;
    // Held by reference, so the book lists have to be declared before the table and outlive it.
    const std::vector<Book>& books;
    const char* first_message;
    SubjectOutcome outcome;
  };
  // Four rows share this answer and vary only the learner's message, so whether the book survives
  // depends on the message alone. The padded " General " also shows that the kind is read without
  // regard to case or outer spaces.
  const std::string general_history = R"({"kind":" General ","discipline":"history","book":"us-history"})";
  const Case cases[] = {
      {"prose around the object", R"(Sure! {"kind":"course","discipline":"Computer Science","book":"  intro-cs  "})",
       books, "x", {"computer-science", "intro-cs", false}},
      {"a book id in another case", R"(Sure! {"kind":"course","discipline":"Computer Science","book":"intro-cs"})",
       other_case, "x", {"computer-science", std::nullopt, false}},
      {"general learning keeps no book", general_history, books,
       "I've always been curious why the Roman Republic fell", {"history", std::nullopt, true}},
      {"unless the message names the book", general_history, books, "why did the U.S. History exam cover Rome",
       {"history", "us-history", true}},
      {"or speaks of a text book", general_history, books, "my text book is confusing", {"history", "us-history", true}},
      {"or of course material", general_history, books, "our Syllabus skips it", {"history", "us-history", true}},
      {"a label", R"({"discipline":"Languages & Linguistics"})", books, "x", {"languages-linguistics", std::nullopt, false}},
      {"outside the catalogue", R"({"discipline":"Cooking","kind":"general"})", books, "x", {"other", std::nullopt, true}},
      {"ill-typed members", R"({"discipline":7,"kind":null,"book":["intro-cs"]})", books, "x",
       {"other", std::nullopt, false}},
      {"a bare id", "political_science", books, "x", {"political-science", std::nullopt, false}},
      {"a bold label", "\n  **Arts & music**\nmore", books, "x", {"arts-music", std::nullopt, false}},
      {"braces without JSON", "{ not json }", books, "x", {"other", std::nullopt, false}},
      {"braces the wrong way round", "}{", books, "x", {"other", std::nullopt, false}},
      {"nothing at all", " \n ", books, "x", {"other", std::nullopt, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_subject(c.answer, c.books, c.first_message), c.outcome) << c.name;
}

TEST(Subjects, NormalizeDiscipline) {
  // The doubled space in "arts  & music" is not collapsed, so it matches neither an id nor a label
  // and falls to "other".
  const std::pair<const char*, const char*> cases[] = {
      {" Computer Science ", "computer-science"}, {"POLITICAL_SCIENCE", "political-science"},
      {"Arts & Music", "arts-music"},             {"arts  & music", "other"},
      {"Biología", "other"},                      {"", "other"},
      {"microbiology", "microbiology"},
  };
  for (const auto& [text, id] : cases) EXPECT_EQ(normalize_discipline(text), id) << text;
}

TEST(Subjects, CourseMaterial) {
  EXPECT_TRUE(names_course_material("Reading Chapters 3-4 tonight", "x"));
  // "context book" contains the letters of "text book", and that is enough for a match.
  EXPECT_TRUE(names_course_material("from the context book club", "x")) << "the phrase, not whole words";
  EXPECT_FALSE(names_course_material("courses of action", "x"));
  // One shared word is not enough: the title splits into u, s and history, and the message has
  // only the last.
  EXPECT_FALSE(names_course_material("why history repeats", "U.S. History"));
  // A title of punctuation alone has no words, and an empty word list must not match every
  // message.
  EXPECT_FALSE(names_course_material("anything", "!!"));
}

TEST(Subjects, InferSubjectCall) {
  testing::OneShotFixture f;
  // The fixture streams a delta reading "ignored" before this final message, so the outcome below
  // also shows that only the final message is read.
  f.reply(testing::done(R"({"kind": "course", "discipline": "physics", "book": "osbooks-physics"})"));
  const std::vector<Book> books{{"osbooks-physics", "Physics"}};
  const auto answer = f.runtime.block_on(infer_subject(f.engine, "explain torque", books, "chat_9"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->outcome, (SubjectOutcome{"physics", "osbooks-physics", false}));
  const auto r = f.engine->requests().at(0);
  EXPECT_EQ(r.model, "small-model");
  EXPECT_EQ(r.conversation_key, "chat_9");
  EXPECT_EQ(r.system, std::string(system_prompt()));
  EXPECT_TRUE(r.tools.empty());
  EXPECT_FALSE(r.thinking);
  // Compares against the pure builder, so the exact wording of the prompt is pinned by its own
  // test and not repeated here.
  EXPECT_EQ(r.messages, std::vector{engine::Message::user_text(inference_input("explain torque", books))});

  // The engine's error text and failure kind both have to reach the caller unchanged.
  f.reply(testing::failed("bad key", engine::FailureKind::Auth));
  EXPECT_EQ(f.runtime.block_on(infer_subject(f.engine, "x", {}, "c")).error(),
            (CallFailure{"bad key", engine::FailureKind::Auth}));
  // The stream closes after one delta, with neither a finish nor a failure; the call has to report
  // that as an error of its own.
  f.close_without_terminal();
  EXPECT_EQ(f.runtime.block_on(infer_subject(f.engine, "x", {}, "c")).error().message,
            "the engine stream ended without a terminal event");
}

}  // namespace
}  // namespace veltrani::agents::subjects
