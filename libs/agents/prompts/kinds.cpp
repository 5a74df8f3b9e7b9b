/*
 * Assembles the system prompts of the prober, the teacher and practice from fixed sections. Each
 * function copies the sections it must alter into local strings, swaps sentences in them according
 * to the subject or mode, gathers views of the sections in reading order, and hands the list to
 * close with the jobs and the subject. The prober and teacher start from the same shared opening,
 * while practice lists its own.
 */
#include "agents/prompts/kinds.h"

#include <vector>

#include "agents/prompts/sections.h"
#include "agents/prompts/teacher.h"

namespace veltrani::agents::prompts {
namespace {

using store::DisciplineFamily;

bool argument_field(DisciplineFamily family) {
  return family == DisciplineFamily::Humanities || family == DisciplineFamily::Social;
}

// The nine sections the probing and teaching prompts open with.
std::vector<std::string_view> shared_sections() {
  return {text::kWhatYouAre,       text::kVoice,          text::kAccuracy,
          text::kThinkingField,    text::kQuestionCraft,  text::kReadingConfidence,
          text::kLearnersFiles,    text::kFormatting,     text::kNotation};
}

// Works on a copy, so the constant keeps its phrase; without a subject the copy goes back
// unchanged.
std::string without_first_subject(std::string_view section, const std::optional<PromptSubject>& subject) {
  std::string out(section);
  return subject ? replace_first(std::move(out), variant::kFirstSubject, "") : out;
}

}  // namespace

std::uint64_t question_budget(const std::optional<PromptSubject>& subject) {
  // With no subject the && stops before reading general, so the budget is 5.
  return subject && subject->general ? 4 : 5;
}

std::string prober_prompt_for(const turn::JobToolSet& jobs, const std::optional<PromptSubject>& subject) {
  const bool general = subject && subject->general;
  std::string probing(text::kProbing);
  if (general) probing = replace_first(std::move(probing), variant::kProbeOpenHigh, variant::kProbeOpenGeneral);
  // Takes the number from question_budget, so the figure in the prompt can't drift from what that
  // function returns.
  const std::string budget = "# Question budget\n\nThe whole probe gets at most " +
                             std::to_string(question_budget(subject)) + " questions, ungraded and graded together." +
                             std::string(text::kQuestionBudgetRest);
  std::vector<std::string_view> pieces = shared_sections();
  // The list holds views, so probing and budget must stay alive and unchanged until close has read
  // them. That is why the sentence swap comes before this push.
  pieces.push_back(probing);
  if (general) pieces.push_back(text::kProbingGeneral);
  pieces.push_back(budget);
  return close(pieces, jobs, subject, true);
}

std::string teacher_prompt_for(const turn::JobToolSet& jobs, const std::optional<PromptSubject>& subject) {
  std::vector<std::string_view> pieces = shared_sections();
  // These strings live at function scope because pieces only views them and close reads them after
  // the branches below have ended.
  std::string method(text::kMethod);
  std::string planning(text::kPlanning);
  std::string spliced;  // the one section built for this variant
  std::string extra;    // a second one, where the variant has it

  // general is tested before the family, so a humanities subject learned outside a course is
  // taught in single steps, not argument cards.
  if (subject && subject->general) {
    method = replace_first(std::move(method), variant::kMethodParagraphs, variant::kMethodStepsGeneral);
    method = replace_first(std::move(method), variant::kMethodCardChecks, variant::kMethodStepChecks);
    planning = replace_first(std::move(planning), variant::kPlanningCards, variant::kPlanningLandmarks);
    planning = replace_first(std::move(planning), variant::kPlanningBegin, variant::kPlanningBeginGeneral);
    spliced = general_sources(jobs, subject->book_title);
    pieces.insert(pieces.end(), {method, planning, text::kWhoYouAreTeaching, text::kOneStepAtATime, spliced,
                                 text::figures_teaching()});
  } else if (subject && argument_field(subject->family)) {
    planning = replace_first(std::move(planning), variant::kPlanningCards, variant::kPlanningArgumentCards);
    // The argument card takes the place of the mini-lecture subsection only; the rest of the
    // teaching section stays.
    extra = swap_section(text::kTeaching, variant::kMiniLectureStart, variant::kMiniLectureEnd, text::kArgumentCard);
    spliced = argument_sources(jobs, subject->book_title);
    pieces.insert(pieces.end(), {method, planning, text::kHumanitiesCourse, extra, text::kPredictions, text::kChecks,
                                 text::kPositionsAndReasoning, text::kRepair, spliced, text::figures_teaching()});
  } else {
    GuideBook book = GuideBook::built_in();
    // No subject keeps the built-in book, a subject with a title uses that title, and a subject
    // without one gets no default instead of falling back to the built-in book.
    if (subject) book = subject->book_title ? GuideBook::titled(*subject->book_title) : GuideBook::no_default();
    spliced = visual_guides(jobs.visual, book);
    extra = without_first_subject(text::kTeachingCollegeStudent, subject);
    pieces.insert(pieces.end(), {method, planning, extra, text::kTeaching, text::kPredictions, text::kChecks,
                                 text::kRepair, spliced, text::figures_teaching()});
  }
  return close(pieces, jobs, subject, true);
}

std::string practice_prompt_with(const turn::JobToolSet& jobs, const std::optional<PromptSubject>& subject,
                                 int mode) {
  std::string doctrine(text::kPracticeDoctrine);
  std::string who;
  // The mode is the caller's choice and is not compared with the subject. Values other than 1 and
  // 2 are built like 0.
  if (mode == 2) {
    doctrine = replace_first(std::move(doctrine), variant::kNotAnExam, variant::kNotATest);
    doctrine = replace_first(std::move(doctrine), variant::kOutsideProblem, variant::kOutsideProblemGeneral);
    who = text::kWhoYouArePractisingWith;
  } else {
    who = without_first_subject(text::kPractisingCollegeStudent, subject);
  }
  std::vector<std::string_view> pieces{text::kWhatYouArePractice, text::kVoice,         text::kAccuracy,
                                       text::kThinkingField,      text::kLearnersFiles, text::kFormatting,
                                       text::kNotation,           doctrine,             text::kReadingConfidenceSubmissions,
                                       who};
  // Mode 1 keeps the college student section of mode 0 and adds this one after it.
  if (mode == 1) pieces.push_back(text::kPractisingArgument);
  pieces.push_back(text::figures_practice());
  // Practice passes false where the prober and teacher pass true; the tests expect no book title
  // in its prompt.
  return close(pieces, jobs, subject, false);
}

}  // namespace veltrani::agents::prompts
