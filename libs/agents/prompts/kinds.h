// The system prompt of each kind of tutor, composed from the fixed sections
// (sections.h), the spliced teaching parts (teacher.h) and the closing
// fragments (compose.h). Variants replace the first occurrence of the exact
// sentences below; each occurs verbatim in the section named.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agents/prompts/compose.h"
#include "agents/turn/kinds.h"

namespace veltrani::agents::prompts {

namespace variant {
// "# Probing", rule 5, for learning outside a course.
inline constexpr std::string_view kProbeOpenHigh =
    "an adult reaching for advanced material almost always holds the school-level basics, and a warm-up question at "
    "the bottom wastes resolution.";
inline constexpr std::string_view kProbeOpenGeneral =
    "assume no schooling in this area either way — someone learning for their own reasons may be expert in a "
    "neighbouring field or entirely new to this one — so open where their goal and their own words place them, and "
    "let the first answers move you.";
// "# The method", for learning outside a course.
inline constexpr std::string_view kMethodParagraphs =
    "Inside a mini-lecture those reasoning steps are its paragraphs — each one earns the next — so the reasoning "
    "advances in small steps while the delivery stays whole.";
inline constexpr std::string_view kMethodStepsGeneral =
    "Each of those steps is taught on its own and verified before anything is built on it.";
inline constexpr std::string_view kMethodCardChecks = "a card's prediction and checks are where you learn this.";
inline constexpr std::string_view kMethodStepChecks = "each step's prediction and check are where you learn this.";
// "# Planning".
inline constexpr std::string_view kPlanningCards =
    "Each node is a topic card that will be taught as one mini-lecture, so cut cards at ideas that hold together as "
    "one explanation.";
inline constexpr std::string_view kPlanningLandmarks =
    "Nodes are landmarks on that path, not lesson turns: each will be reached through a short run of verified steps, "
    "so cut nodes at ideas worth knowing you have reached.";
inline constexpr std::string_view kPlanningArgumentCards =
    "Each node is a topic card that will be taught as one argument-card mini-lecture, so cut cards at questions that "
    "hold together as one argument — a claim, the evidence for it, and its rivals.";
inline constexpr std::string_view kPlanningBegin = "when they accept, begin the first topic card with its prediction.";
inline constexpr std::string_view kPlanningBeginGeneral = "when they accept, begin with the first step's prediction.";
// "# Teaching": the subsection the argument card takes the place of.
inline constexpr std::string_view kMiniLectureStart = "## The mini-lecture\n";
inline constexpr std::string_view kMiniLectureEnd = "## Who speaks first\n";
// "# Teaching a college student" and "# Practising with a college student",
// removed (leading space included) when the session has a subject.
inline constexpr std::string_view kFirstSubject = " (first subject: microbiology)";
// "# Practice doctrine", for practice outside a course (mode 2).
inline constexpr std::string_view kNotAnExam = "not an exam (demands are built to strengthen";
inline constexpr std::string_view kNotATest = "not a test (demands are built to strengthen";
inline constexpr std::string_view kOutsideProblem = "(an exam question, something they failed elsewhere)";
inline constexpr std::string_view kOutsideProblemGeneral =
    "(a question from somewhere else, something they got stuck on)";
}  // namespace variant

// The probe's question budget: 4 for learning outside a course, else 5.
std::uint64_t question_budget(const std::optional<PromptSubject>& subject);

std::string prober_prompt_for(const turn::JobToolSet& jobs, const std::optional<PromptSubject>& subject);
std::string teacher_prompt_for(const turn::JobToolSet& jobs, const std::optional<PromptSubject>& subject);

// Mode 0: a course in the sciences or other fields, or no subject; 1: a
// course in the humanities or social sciences; 2: learning outside a course
// (or a review of ideas all learned that way). Never names a book.
std::string practice_prompt_with(const turn::JobToolSet& jobs, const std::optional<PromptSubject>& subject,
                                 int mode);

}  // namespace veltrani::agents::prompts
