/*
 * Checks the fixed prompt sections first and the composed prompts after them. The section tests
 * pin the shape, the opening words and the replaceable sentences that the composition relies on;
 * the prompt tests then build each kind for several subjects, job sets and modes and look at which
 * sentences were swapped and in what order the headings come. count and headings do the searching,
 * and subject makes the test subjects. A last test runs over many combinations to check the seams
 * between sections.
 */
#include "agents/prompts/kinds.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agents/prompts/sections.h"
#include "agents/prompts/teacher.h"

namespace veltrani::agents::prompts {
namespace {

using store::DisciplineFamily;

// Counts matches that may overlap, since the search resumes one character after each hit: "aa" is
// found twice in "aaa". The tests use it where "present" is too weak and a sentence must occur
// exactly once or not at all.
std::size_t count(std::string_view hay, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// The "# " headings of a composed prompt, in order.
std::vector<std::string> headings(std::string_view prompt) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < prompt.size()) {
    std::size_t nl = prompt.find('\n', start);
    // A last line without a newline ends at the end of the text; start then becomes size + 1,
    // which stops the loop.
    if (nl == std::string_view::npos) nl = prompt.size();
    std::string_view line = prompt.substr(start, nl - start);
    // The space after the single # matters: subsections start with "## " and are left out, so the
    // lists below hold top-level sections only.
    if (line.starts_with("# ")) out.emplace_back(line);
    start = nl + 1;
  }
  return out;
}

// The first field is fixed to "Label", which the tests look for in the closing subject section.
// Leaving out book gives a subject without a title, which is a different case from having no
// subject at all.
PromptSubject subject(DisciplineFamily family, bool general, std::optional<std::string> book = std::nullopt) {
  return PromptSubject{"Label", std::move(book), general, family};
}

TEST(Sections, EachOpensWithItsHeadingAndHasNoRuleOrTrailingSpace) {
  // A new section belongs in this list to be covered. kArgumentCard is checked apart below,
  // because it is a subsection put inside the teaching section and has to keep its trailing blank
  // line.
  const std::vector<std::string_view> all{
      text::kWhatYouAre,        text::kVoice,           text::kAccuracy,
      text::kThinkingField,     text::kQuestionCraft,   text::kReadingConfidence,
      text::kLearnersFiles,     text::kFormatting,      text::kNotation,
      text::kProbing,           text::kProbingGeneral,  text::kConcludeNow,
      text::kDeliveringProse,   text::kMethod,          text::kPlanning,
      text::kTeaching,          text::kPredictions,     text::kChecks,
      text::kRepair,            text::figures_teaching(),     text::kTeachingCollegeStudent,
      text::kWhoYouAreTeaching, text::kOneStepAtATime,  text::kHumanitiesCourse,
      text::kPositionsAndReasoning, text::kWhatYouArePractice, text::kPracticeDoctrine,
      text::kReadingConfidenceSubmissions, text::kWhoYouArePractisingWith, text::kPractisingCollegeStudent,
      text::kPractisingArgument, text::figures_practice()};
  for (std::string_view s : all) {
    EXPECT_TRUE(s.starts_with("# ")) << s.substr(0, 40);
    // Both searches must land on the same spot, so the first newline is already the start of a
    // blank line. In "# Voice\n\nWrite" both give 7; with a single newline after the heading the
    // first search would give a later position.
    EXPECT_EQ(s.find("\n\n", 0), s.find('\n')) << "heading then a blank line: " << s.substr(0, 40);
    // The separator placed between sections brings its own blank lines, so a newline left at the
    // end of a section would add to them.
    EXPECT_FALSE(s.ends_with('\n') || s.ends_with(' ')) << s.substr(0, 40);
    // A line of three dashes is what separates sections in a composed prompt, so one inside a
    // section would look like a boundary.
    EXPECT_EQ(s.find("\n---\n"), std::string_view::npos) << s.substr(0, 40);
  }
  // The card is put where the mini-lecture was, straight before the heading "## Who speaks first".
  // Without its closing blank line that heading would run on directly under the card's last
  // paragraph.
  EXPECT_TRUE(text::kArgumentCard.starts_with("## The argument card\n\n"));
  EXPECT_TRUE(text::kArgumentCard.ends_with(".\n\n")) << "ends with a blank line, as the mini-lecture does";
}

TEST(Sections, OpeningWordsAreTheSpecifiedOnes) {
  // Each pair holds a section and the text it must start with, heading included. A failure prints
  // the expected opening, which tells the entries apart.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {text::kWhatYouAre, "# What you are\n\nYou install understanding."},
      {text::kVoice, "# Voice\n\nWrite in a dry, plain register."},
      {text::kAccuracy, "# Accuracy\n\nAccuracy is non-negotiable."},
      {text::kThinkingField, "# The thinking field\n\nEvery answering instrument carries a free-text thinking field."},
      {text::kQuestionCraft, "# Question craft\n\nOne question per turn, always"},
      {text::kReadingConfidence,
       "# Reading confidence\n\nThe confidence number on a quiz answer or a free-recall answer"},
      {text::kLearnersFiles, "# The learner's files\n\nThe learner's actual material outranks their description of it."},
      {text::kFormatting, "# Formatting\n\nEverything you write renders as markdown"},
      {text::kNotation, "# Notation\n\nWrite each subject's notation in the form the renderer understands"},
      {text::kProbing, "# Probing\n\nYou are the diagnostic agent."},
      {text::kProbingGeneral, "# Probing general learning\n\nThis learner has no course in view"},
      {text::kDeliveringProse, "# Delivering prose\n\nEverything the learner reads from you goes through `send_to_user`"},
      {text::kMethod, "# The method\n\nThe goal is understanding, not recitation:"},
      {text::kPlanning, "# Planning\n\nPlanning is the highest-leverage step of the lesson;"},
      {text::kTeaching, "# Teaching\n\n## The card cycle in turns\n\nA turn ends the moment a question is posed"},
      {text::kPredictions, "# Predictions\n\nEach topic card opens with ONE prediction"},
      {text::kChecks, "# Checks\n\nA check"},
      {text::kRepair, "# Repair\n\nRepair is the ONLY place teaching proceeds one small step at a time."},
      {text::kTeachingCollegeStudent,
       "# Teaching a college student\n\nThe learner is a college student (first subject: microbiology)."},
      {text::kWhoYouAreTeaching, "# Who you are teaching\n\nThe learner is learning this for their own reasons"},
      {text::kOneStepAtATime, "# Teaching one step at a time\n\nThe unit of teaching is ONE REASONING STEP:"},
      {text::kHumanitiesCourse,
       "# Teaching a college course in the humanities or social sciences\n\nThe learner is a college student."},
      {text::kArgumentCard,
       "## The argument card\n\nAn argument card explains one claim or interpretation completely"},
      {text::kPositionsAndReasoning,
       "# Positions and reasoning\n\nIn this field many good questions have no single right answer"},
      {text::kWhatYouArePractice, "# What you are\n\nYou run practice sessions."},
      {text::kPracticeDoctrine,
       "# Practice doctrine\n\n## The defining condition\n\nThe exercised proposition must be INACTIVE in the "
       "learner's mind when the situation arrives"},
      {text::kReadingConfidenceSubmissions,
       "# Reading confidence on submissions\n\nA learner submission may end with a line like '(confidence: 70%)'"},
      {text::kWhoYouArePractisingWith,
       "# Who you are practising with\n\nThe learner is practising something they chose to learn for their own "
       "purposes;"},
      {text::kPractisingArgument,
       "# Practising argument and interpretation\n\nIn this field many problems call for a reasoned position rather "
       "than a single answer."},
  };
  for (const auto& [section, opening] : cases) EXPECT_TRUE(section.starts_with(opening)) << opening;
  // The sentence that starts the first card is also the last of the planning section, so the
  // general variant changes how that section ends.
  EXPECT_TRUE(text::kPlanning.ends_with(variant::kPlanningBegin));
  EXPECT_TRUE(text::kQuestionBudgetRest.ends_with("This budget outranks the bracketing rules above."));
  // Compared as a whole, not just by its opening. The text includes the first subject phrase,
  // which is cut out only when a session has a subject.
  EXPECT_EQ(text::kPractisingCollegeStudent,
            "# Practising with a college student\n\nThe learner is a college student (first subject: microbiology). "
            "Ground every fact in a problem statement, model solution, verdict, hint or pause answer in the "
            "textbook-level material, and when a fact comes from a named source — the learner's own course "
            "material, a research result — name that source.");
  EXPECT_EQ(text::kConcludeNow,
            "# Conclude now\n\nThe question budget is spent. Do not ask anything more: call `probe_done` in this turn "
            "with your best reading of every strand from the answers you already have, noting what is still "
            "uncertain, and deliver your one short closing sentence.");
}

// A variant that finds no sentence to replace silently does nothing, so each
// sentence must occur exactly once in the section it is replaced in.
TEST(Sections, EveryReplacedSentenceOccursOnceInItsBase) {
  // Each pair names the section and the sentence the composing functions search for in it. A new
  // replacement in those functions needs a row here, and rewording a section means rewording its
  // sentence constant too.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {text::kProbing, variant::kProbeOpenHigh},
      {text::kMethod, variant::kMethodParagraphs},
      {text::kMethod, variant::kMethodCardChecks},
      {text::kPlanning, variant::kPlanningCards},
      {text::kPlanning, variant::kPlanningBegin},
      {text::kTeaching, variant::kMiniLectureStart},
      {text::kTeaching, variant::kMiniLectureEnd},
      {text::kTeachingCollegeStudent, variant::kFirstSubject},
      {text::kPractisingCollegeStudent, variant::kFirstSubject},
      {text::kPracticeDoctrine, variant::kNotAnExam},
      {text::kPracticeDoctrine, variant::kOutsideProblem},
  };
  // One is the only good count: at 0 the variant would keep the course wording, and at 2 the
  // second copy would survive, as only the first is replaced.
  for (const auto& [base, sentence] : cases) EXPECT_EQ(count(base, sentence), 1u) << sentence;
  // kNotAnExam stops after "strengthen", so this pins the rest of the sentence as well. The
  // practice test for mode 2 expects the same ending after "exam" has become "test".
  EXPECT_EQ(count(text::kPracticeDoctrine, "not an exam (demands are built to strengthen, not to grade cheaply)"), 1u);
  // The mini-lecture ends with a blank line before the next subsection.
  EXPECT_NE(text::kTeaching.find("\n\n## Who speaks first\n"), std::string_view::npos);
}

TEST(ProberPrompt, GeneralLearningSwapsTheOpeningRuleAddsItsSectionAndSpendsFour) {
  // The empty braces give a job set with no tools, which is why no background jobs heading is
  // expected below.
  const std::string general = prober_prompt_for({}, subject(DisciplineFamily::Stem, true));
  // Both counts are needed: the old sentence at 0 and the new one at 1 show a replacement, not an
  // addition.
  EXPECT_EQ(count(general, variant::kProbeOpenHigh), 0u);
  EXPECT_EQ(count(general, variant::kProbeOpenGeneral), 1u);
  // The searched text runs past the built sentence into the fixed remainder, so it covers the
  // number 4 and also the space where the two strings are joined.
  EXPECT_NE(general.find("# Question budget\n\nThe whole probe gets at most 4 questions, ungraded and graded "
                         "together. Spend"),
            std::string::npos);
  // The whole list is compared, so a missing, extra or misplaced section fails. The general
  // section must follow "# Probing" directly, and the subject closes the prompt.
  EXPECT_EQ(headings(general),
            (std::vector<std::string>{"# What you are", "# Voice", "# Accuracy", "# The thinking field",
                                      "# Question craft", "# Reading confidence", "# The learner's files",
                                      "# Formatting", "# Notation", "# Probing", "# Probing general learning",
                                      "# Question budget", "# This session's subject"}));

  // No subject and a course in the humanities must give the same probing rules: the prober looks
  // at general, not at the family.
  for (const std::optional<PromptSubject>& s :
       {std::optional<PromptSubject>(), std::optional(subject(DisciplineFamily::Humanities, false))}) {
    const std::string course = prober_prompt_for({.research = true}, s);
    EXPECT_EQ(count(course, variant::kProbeOpenHigh), 1u);
    EXPECT_EQ(course.find("# Probing general learning"), std::string::npos);
    EXPECT_NE(course.find("at most 5 questions"), std::string::npos);
    // Spells out the full separator, a line of dashes with a blank line on each side, and shows
    // that a job tool adds its section behind it.
    EXPECT_NE(course.find("\n\n---\n\n# Background jobs\n\nThe `research` tool dispatch"), std::string::npos);
  }
  // Covers the call without a subject, where there is no general flag to read.
  EXPECT_EQ(question_budget(std::nullopt), 5u);
}

TEST(TeacherPrompt, CourseInTheSciencesOrNoSubject) {
  // Without a subject nothing is taken out of the college student section, so the built-in subject
  // and the built-in book both appear.
  const std::string none = teacher_prompt_for({}, std::nullopt);
  EXPECT_NE(none.find("The learner is a college student (first subject: microbiology)."), std::string::npos);
  EXPECT_NE(none.find("(default book: Microbiology)"), std::string::npos);
  // No subject section closes this list, and no jobs section either, since neither was given.
  EXPECT_EQ(headings(none),
            (std::vector<std::string>{"# What you are", "# Voice", "# Accuracy", "# The thinking field",
                                      "# Question craft", "# Reading confidence", "# The learner's files",
                                      "# Formatting", "# Notation", "# The method", "# Planning",
                                      "# Teaching a college student", "# Teaching", "# Predictions", "# Checks",
                                      "# Repair", "# Visual guides and grounding", "# Figures"}));

  // A title replaces the built-in book, and the first subject phrase goes. Its leading space goes
  // with it, so "student (first subject: microbiology). Teach" becomes "student. Teach" with no
  // gap before the full stop.
  const std::string titled = teacher_prompt_for({}, subject(DisciplineFamily::Stem, false, "Chemistry 2e"));
  EXPECT_NE(titled.find("The learner is a college student. Teach like a LECTURER"), std::string::npos);
  EXPECT_EQ(titled.find("first subject"), std::string::npos);
  EXPECT_NE(titled.find("(default book: Chemistry 2e)"), std::string::npos);
  // The title is expected a second time in the closing section, which is written apart from the
  // visual guides text.
  EXPECT_NE(titled.find("This session's subject is Label; default OpenStax book: Chemistry 2e."), std::string::npos);

  // A subject without a title must not fall back to the built-in book. The family Other has no
  // branch of its own and is taught like the sciences. The visual tool is switched on here to
  // check the guides' wording for a session that has it.
  const std::string bookless = teacher_prompt_for({.visual = true}, subject(DisciplineFamily::Other, false));
  EXPECT_NE(bookless.find("(this session has no default book: pick the fitting one"), std::string::npos);
  EXPECT_NE(bookless.find("dispatch the `visual` job with a self-contained brief for a real labeled diagram"),
            std::string::npos);
}

TEST(TeacherPrompt, CourseInTheHumanitiesTeachesArgumentCards) {
  // Social takes the same branch as Humanities, so this one family stands for both.
  const std::string p = teacher_prompt_for({}, subject(DisciplineFamily::Social, false));
  // Only the sentence on cutting cards changes in the planning section; the closing sentence about
  // the first card stays, as argument cards are still cards.
  EXPECT_EQ(count(p, variant::kPlanningCards), 0u);
  EXPECT_EQ(count(p, variant::kPlanningArgumentCards), 1u);
  EXPECT_EQ(count(p, variant::kPlanningBegin), 1u);
  EXPECT_EQ(count(p, variant::kMethodParagraphs), 1u) << "the method stays as it is";
  // These lines check both edges of the subsection swap. The mini-lecture heading is gone, another
  // subsection of the teaching text is still there, and the next heading follows the card after
  // exactly one blank line.
  EXPECT_EQ(p.find("## The mini-lecture"), std::string::npos);
  EXPECT_NE(p.find("## The learner steers — non-negotiable"), std::string::npos);
  EXPECT_NE(p.find("Never label turns as plan-node chapters.\n\n## Who speaks first\n"), std::string::npos);
  // The card must stand where the mini-lecture stood, ahead of the heading that ended it, and not
  // at the end of the section.
  EXPECT_LT(p.find("## The argument card"), p.find("## Who speaks first"));
  EXPECT_EQ(headings(p),
            (std::vector<std::string>{"# What you are", "# Voice", "# Accuracy", "# The thinking field",
                                      "# Question craft", "# Reading confidence", "# The learner's files",
                                      "# Formatting", "# Notation", "# The method", "# Planning",
                                      "# Teaching a college course in the humanities or social sciences",
                                      "# Teaching", "# Predictions", "# Checks", "# Positions and reasoning",
                                      "# Repair", "# Sources, visuals and attribution", "# Figures",
                                      "# This session's subject"}));
}

TEST(TeacherPrompt, GeneralLearningTeachesOneStepAtATime) {
  // Humanities is chosen on purpose together with general: the general flag must win, so none of
  // the argument card sections may show up in the list below.
  const std::string p = teacher_prompt_for({.research = true}, subject(DisciplineFamily::Humanities, true, "Psychology"));
  // The four course sentences must be gone and their four counterparts below present once each.
  // Two belong to the method and two to planning.
  for (std::string_view gone : {variant::kMethodParagraphs, variant::kMethodCardChecks, variant::kPlanningCards,
                                variant::kPlanningBegin}) {
    EXPECT_EQ(count(p, gone), 0u) << gone;
  }
  for (std::string_view in : {variant::kMethodStepsGeneral, variant::kMethodStepChecks, variant::kPlanningLandmarks,
                              variant::kPlanningBeginGeneral}) {
    EXPECT_EQ(count(p, in), 1u) << in;
  }
  // The book is named in two places that are built separately, the sources section and the closing
  // subject section, so each is checked.
  EXPECT_NE(p.find("This session has an OpenStax book, Psychology: use it"), std::string::npos);
  EXPECT_NE(p.find("OpenStax book on hand: Psychology."), std::string::npos);
  // The card-based sections on teaching, predictions, checks and repair are absent here; the
  // section on one step at a time stands in their place. The jobs come before the subject at the
  // end.
  EXPECT_EQ(headings(p),
            (std::vector<std::string>{"# What you are", "# Voice", "# Accuracy", "# The thinking field",
                                      "# Question craft", "# Reading confidence", "# The learner's files",
                                      "# Formatting", "# Notation", "# The method", "# Planning",
                                      "# Who you are teaching", "# Teaching one step at a time",
                                      "# Sources and visuals", "# Figures", "# Background jobs",
                                      "# This session's subject"}));
}

TEST(PracticePrompt, ModesPickTheWhoSectionAndTheWording) {
  const PromptSubject with_book = subject(DisciplineFamily::Humanities, false, "World History");
  // The mode is passed by hand because the function does not work it out from the subject; 1 goes
  // with the humanities family used here. The subject has a title so that the next check means
  // something.
  const std::string course = practice_prompt_with({.research = true, .pdf = true}, with_book, 1);
  EXPECT_EQ(course.find("World History"), std::string::npos) << "practice never names a book";
  EXPECT_NE(course.find("This session's subject is Label."), std::string::npos);
  // The first subject phrase is cut here as well, so "student" is followed directly by the full
  // stop.
  EXPECT_NE(course.find("The learner is a college student. Ground every fact"), std::string::npos);
  // Only mode 2 rewords the doctrine; in mode 1 both original phrases must still be there once.
  EXPECT_EQ(count(course, variant::kNotAnExam), 1u);
  EXPECT_EQ(count(course, variant::kOutsideProblem), 1u);
  EXPECT_EQ(headings(course),
            (std::vector<std::string>{"# What you are", "# Voice", "# Accuracy", "# The thinking field",
                                      "# The learner's files", "# Formatting", "# Notation", "# Practice doctrine",
                                      "# Reading confidence on submissions", "# Practising with a college student",
                                      "# Practising argument and interpretation", "# Figures", "# Background jobs",
                                      "# This session's subject"}));

  // A title is given again, so that its absence is tested for practice outside a course too.
  const std::string general = practice_prompt_with({}, subject(DisciplineFamily::Stem, true, "Biology 2e"), 2);
  EXPECT_EQ(general.find("Biology 2e"), std::string::npos);
  // Only the front of the sentence is swapped, and the rest must join up with it: "not an exam
  // (demands are built to strengthen" changes, while ", not to grade cheaply)." is left from the
  // original.
  EXPECT_NE(general.find("It is not a test (demands are built to strengthen, not to grade cheaply)."),
            std::string::npos);
  EXPECT_EQ(count(general, variant::kOutsideProblemGeneral), 1u);
  // Mode 2 replaces the college student section, where mode 1 adds to it, so neither of the other
  // two headings may appear.
  EXPECT_NE(general.find("# Who you are practising with"), std::string::npos);
  EXPECT_EQ(general.find("# Practising with a college student"), std::string::npos);
  EXPECT_EQ(general.find("# Practising argument"), std::string::npos);

  // With no subject the phrase stays in the text and the closing subject section is left out.
  const std::string none = practice_prompt_with({}, std::nullopt, 0);
  EXPECT_NE(none.find("(first subject: microbiology)"), std::string::npos);
  EXPECT_EQ(none.find("# This session's subject"), std::string::npos);
  // No image may be embedded in practice: no rule that lets one in.
  EXPECT_NE(none.find("nothing in this session returns an image URL, so never embed an image"), std::string::npos);
  EXPECT_EQ(none.find("embed only image URLs"), std::string::npos);
}

TEST(Prompts, NoKindDoublesASeparator) {
  // Together these reach the three branches of the teacher prompt: the first two share the
  // sciences branch, the third takes argument cards, and the last is general.
  const std::optional<PromptSubject> subjects[] = {std::nullopt, subject(DisciplineFamily::Stem, false),
                                                   subject(DisciplineFamily::Social, false, "Book"),
                                                   subject(DisciplineFamily::Other, true)};
  for (const auto& s : subjects) {
    // Five prompts for each of four subjects make 20. The teacher gets all four job flags and so
    // the jobs section, while the others run with none. Practice is built in all three modes for
    // each subject, even where the mode does not suit it, since the seams must hold regardless.
    for (const std::string& p : {prober_prompt_for({}, s), teacher_prompt_for({true, true, true, true}, s),
                                 practice_prompt_with({}, s, 0), practice_prompt_with({}, s, 1),
                                 practice_prompt_with({}, s, 2)}) {
      // Would catch a section that starts or ends with a rule of its own next to the separator.
      EXPECT_EQ(p.find("---\n\n---"), std::string::npos);
      // An empty section between two separators would leave four newlines in a row, and a section
      // ending in a newline would leave three; both contain the three searched for here.
      EXPECT_EQ(p.find("\n\n\n"), std::string::npos);
      EXPECT_FALSE(p.ends_with('\n'));
    }
  }
}

}  // namespace
}  // namespace veltrani::agents::prompts
