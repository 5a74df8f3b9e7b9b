/*
 * Checks the composed prompt text by its literal wording, from single pieces up to a whole closing
 * sequence. Where the job rules would make the expected text long, the tests compare the beginning
 * or the end instead of the full string.
 */
#include "agents/prompts/compose.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veltrani::agents::prompts {
namespace {

TEST(Compose, DropsBlankPiecesAndJoinsTheRestWithOneRule) {
  // The last piece is U+3000, the ideographic space, so blankness covers Unicode white space and
  // not just ASCII. Three of the five pieces vanish, and a single separator joins the two that
  // remain.
  EXPECT_EQ(compose({"# A\n\na", "", "  \n\t", "# B\n\nb", "\u3000"}), "# A\n\na\n\n---\n\n# B\n\nb");
  EXPECT_EQ(compose({"", " "}), "");
  EXPECT_EQ(compose({"# Only"}), "# Only");
}

TEST(Compose, ReplaceFirstChangesOnlyTheFirstOccurrence) {
  EXPECT_EQ(replace_first("a b a b", "a", "x"), "x b a b");
  EXPECT_EQ(replace_first("a b", "zz", "x"), "a b");
  // An empty search text leaves the input alone instead of inserting at the front.
  EXPECT_EQ(replace_first("a", "", "x"), "a");
}

TEST(JobsFragment, NamesTheToolsWithTheirNumber) {
  // The empty braces make a tool set with no job tools enabled, which yields no fragment at all,
  // not a heading without names.
  EXPECT_FALSE(jobs_fragment({}).has_value());
  const std::string one = *jobs_fragment({.research = false, .demo = false, .visual = true, .pdf = false});
  EXPECT_TRUE(one.starts_with("# Background jobs\n\nThe `visual` tool dispatch asynchronous background work: the call "
                              "resolves immediately with an acknowledgment, your turn continues, and the result "
                              "arrives later as a new message.\n\n- Announce what you dispatched in a sentence and keep "
                              "teaching around the gap."))
      << one;
  const std::string all = *jobs_fragment({true, true, true, true});
  EXPECT_TRUE(all.starts_with("# Background jobs\n\nThe `research`, `demo`, `visual`, `pdf` tools dispatch")) << all;
  const std::string two = *jobs_fragment({.research = true, .demo = false, .visual = false, .pdf = true});
  EXPECT_TRUE(two.starts_with("# Background jobs\n\nThe `research`, `pdf` tools dispatch")) << two;
  // Six rules, one per line, after the opening paragraph.
  const std::string rules = all.substr(all.find("\n\n- ") + 2);
  // Five line breaks between six rules, so this also fails if the rules gain a trailing newline.
  EXPECT_EQ(std::count(rules.begin(), rules.end(), '\n'), 5) << rules;
}

TEST(SubjectFragment, SentenceFollowsKindAndShownBook) {
  struct Case {
    bool general;
    std::optional<std::string> book;
    bool show_book;
    std::string sentence;
  } cases[] = {
      {false, std::nullopt, true, "This session's subject is Biology."},
      {false, "Microbiology", false, "This session's subject is Biology."},
      {false, "Microbiology", true, "This session's subject is Biology; default OpenStax book: Microbiology."},
      {true, std::nullopt, true, "This session's subject is Biology, learned for its own sake (no course)."},
      {true, "Microbiology", true,
       "This session's subject is Biology, learned for its own sake (no course); OpenStax book on hand: "
       "Microbiology."},
  };
  // The second case has a book that must stay unnamed because show_book is false; the first and
  // fourth have show_book set but no book to name.
  for (const Case& c : cases) {
    PromptSubject s{"Biology", c.book, c.general, store::DisciplineFamily::Stem};
    EXPECT_EQ(subject_fragment(s, c.show_book), "# This session's subject\n\n" + c.sentence);
  }
  EXPECT_FALSE(subject_fragment(std::nullopt, true).has_value());
}

TEST(Close, AppendsJobsThenSubject) {
  // The blank second piece must disappear without leaving a doubled separator before the jobs
  // section.
  const std::vector<std::string_view> pieces{"# A\n\na", " "};
  PromptSubject s{"History", std::nullopt, false, store::DisciplineFamily::Humanities};
  const std::string out = close(pieces, {.research = true}, s, true);
  EXPECT_TRUE(out.starts_with("# A\n\na\n\n---\n\n# Background jobs\n\n")) << out;
  EXPECT_TRUE(out.ends_with("\n\n---\n\n# This session's subject\n\nThis session's subject is History.")) << out;
  // Without jobs or a subject nothing is appended, so the one real piece comes back with no
  // separator after it.
  EXPECT_EQ(close(pieces, {}, std::nullopt, true), "# A\n\na");
}

}  // namespace
}  // namespace veltrani::agents::prompts
