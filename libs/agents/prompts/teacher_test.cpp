/*
 * Pins the wording that the section builders and the section swap produce, down to spaces and line
 * breaks. For each builder one case compares the whole text, usually with the optional parts off,
 * and further cases search for fragments that span the seams where optional sentences are
 * inserted. A rewording in teacher.cpp therefore has to be repeated here. The expected strings are
 * split at other points than the source ones, which makes no difference once adjacent literals are
 * joined.
 */
#include "agents/prompts/teacher.h"

#include <gtest/gtest.h>

namespace veltrani::agents::prompts {
namespace {

// Covers the one successful swap and the three ways to get the input back: markers in the wrong
// order, no start, no end.
TEST(SwapSection, ReplacesFromStartUpToEndOrLeavesTheTextAlone) {
  const std::string text = "a\n## S\nold\n\n## E\nz";
  // `start` is found at 2 and `end` at 12, so the ten characters "## S\nold\n\n" go and ten new
  // ones take their place. The leading "a\n" and everything from "## E" on are kept.
  EXPECT_EQ(swap_section(text, "## S\n", "## E\n", "## N\nnew\n\n"), "a\n## N\nnew\n\n## E\nz");
  // Here `end` is at 0 and `start` at 7, so there is no span to replace.
  EXPECT_EQ(swap_section("## E\nx\n## S\ny", "## S\n", "## E\n", "R"), "## E\nx\n## S\ny") << "end before start";
  EXPECT_EQ(swap_section(text, "## Q\n", "## E\n", "R"), text);
  EXPECT_EQ(swap_section(text, "## S\n", "## Q\n", "R"), text);
}

// The bare case is compared in full; the case with everything on checks one fragment per bullet.
TEST(GeneralSources, LinesFollowTheJobsAndTheBook) {
  // The expected text has no job sentences, so this relies on a default JobToolSet having
  // research, visual and demo off. The sentence "Before any job" is still expected.
  EXPECT_EQ(general_sources({}, std::nullopt),
            "# Sources and visuals\n\n"
            "- Your own knowledge is the source, held to the accuracy contract: any doubt about a fact, an "
            "interpretation or how the field fits together is checked before you teach it. A doubt you cannot resolve "
            "is said aloud and revisited before the session ends.\n"
            "- Textbooks are optional, and this session has no default book. If an OpenStax book genuinely covers "
            "what the learner is after (`openstax_books` lists them), you may use it and pass its id; otherwise none "
            "is needed.\n"
            "- Visuals only when they help, never by quota: a Mermaid diagram for a flow, a process, a taxonomy, a "
            "comparison, or how parts relate. Before any job, set the idea up in prose.");
  // Initialised by position: the three true values must fall on research, visual and demo, since
  // the sentences of all three are expected below. Reordering the fields of JobToolSet would break
  // this line.
  const std::string all = general_sources({true, true, true, false}, "Astronomy 2e");
  // Runs from the sentence before the research text to the one after it, so a missing or doubled
  // space at either join fails.
  EXPECT_NE(all.find("checked before you teach it. Dispatch `research` for that — recent facts, niche details, "
                     "fields you know second-hand — and keep teaching while it runs; reasoning and math stay your own "
                     "work. When a brief arrives, work it in, correct yourself openly if it contradicts you, and cite "
                     "the sources it gives. A doubt you cannot resolve"),
            std::string::npos)
      << all;
  // The line breaks at both ends show that the bullet before was closed and that this one closes
  // itself.
  EXPECT_NE(all.find("\n- Textbooks are optional. This session has an OpenStax book, Astronomy 2e: use it where it "
                     "genuinely helps, and name the chapter when you draw on it.\n"),
            std::string::npos);
  // Matching the very end fixes the order visual, demo, closing sentence, and rules out a trailing
  // line break.
  EXPECT_TRUE(all.ends_with(
      "how parts relate. The `visual` job for an exact picture where a wrong coordinate would state something false — "
      "geometry, a plot, a map. The `demo` job when the idea is something that changes — then teach with it, naming "
      "its controls. Before any job, set the idea up in prose."))
      << all;
}

TEST(ArgumentSources, LinesFollowTheVisualJobAndTheBook) {
  // Research and demo are switched on, yet the full expected text mentions neither job, which
  // shows that the function ignores them.
  EXPECT_EQ(argument_sources({.research = true, .demo = true}, std::nullopt),
            "# Sources, visuals and attribution\n\n"
            "- Textbooks are optional in this session: there is no default book. If an OpenStax book genuinely "
            "covers a card (`openstax_books` lists them), use it and pass its id, naming the chapter you drew from; "
            "otherwise teach from your own knowledge, verified.\n"
            "- Visuals are optional: use one only when it carries the argument better than prose — a timeline for a "
            "sequence of events, a map for places and movements, a relationship diagram for who influenced or "
            "answered whom, a table comparing positions. A Mermaid diagram covers most of these. When none helps, use "
            "none — and never describe a visual in place of showing one.\n"
            "- Attribute every claim and quotation: who, in what work, when. When a research brief supplies a "
            "source, cite it as the brief gives it.");
  const std::string with = argument_sources({.visual = true}, "U.S. History");
  EXPECT_TRUE(with.starts_with("# Sources, visuals and attribution\n\n- Textbook: this session's default OpenStax "
                               "book is U.S. History. When a card's material is in it,"));
  // Starts with the sentence before the insertion and stops just after the next one begins, so it
  // checks the position of the visual job as well as its wording.
  EXPECT_NE(with.find("A Mermaid diagram covers most of these. For an exact picture — a map with real places, a chart "
                      "of real figures — dispatch the `visual` job with a self-contained brief and keep lecturing. "
                      "When none helps"),
            std::string::npos);
}

TEST(VisualGuides, BookPhraseAndFigureLine) {
  // With no visual job the expected text carries the Mermaid fallback, and the built-in kind puts
  // Microbiology in the parentheses.
  const std::string built_in = visual_guides(false, GuideBook::built_in());
  EXPECT_EQ(built_in,
            "# Visual guides and grounding\n\nEvery card's mini-lecture carries at least one REAL visual, built from "
            "every resource available:\n\n- OpenStax first — the authoritative openly licensed textbook source "
            "(default book: Microbiology); each book states its own license. Before writing a card's lecture, find "
            "its section (`openstax_toc`, then `openstax_read`). When a returned figure fits, EMBED it as a markdown "
            "image so the student actually sees it — never a bare link, never a description of a figure in its "
            "place.\n- When no textbook figure fits and the idea is a flow, a cycle or a relationship, draw it as a "
            "Mermaid diagram; otherwise say plainly that no fitting figure is available — never describe a figure in "
            "place of showing one.\n\nTeach for deep conceptual understanding: build intuition, connect each idea to "
            "what the student already knows, and ground every claim in the textbook. NAME THE CHAPTER you drew from "
            "— chapter attribution is part of every OpenStax-grounded claim.");
  // Both parentheses and the words after them are part of the search, so the phrase must fill the
  // gap exactly, with nothing before or after it.
  EXPECT_NE(visual_guides(true, GuideBook::titled("Physics")).find("(default book: Physics); each book"),
            std::string::npos);
  EXPECT_NE(visual_guides(true, GuideBook::no_default())
                .find("(this session has no default book: pick the fitting one with `openstax_books` and pass its id "
                      "to every OpenStax call); each book"),
            std::string::npos);
  // With the job on, the dispatch sentence takes the place of the Mermaid one, and the blank line
  // before "Teach for" must follow it directly.
  EXPECT_NE(visual_guides(true, GuideBook::built_in())
                .find("\n- When no textbook figure fits, dispatch the `visual` job with a self-contained brief for a "
                      "real labeled diagram, say in a sentence that it is coming, and keep lecturing; when it "
                      "arrives, teach with it.\n\nTeach for"),
            std::string::npos);
}

}  // namespace
}  // namespace veltrani::agents::prompts
