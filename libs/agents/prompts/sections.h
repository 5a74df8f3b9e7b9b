// The fixed texts of the tutor's system prompts. Each section opens with its
// "# " heading and has no trailing line break; compose() joins them. A
// sentence that a variant replaces (see kinds.h) appears verbatim, once, in
// the section named for it.
#pragma once

#include <string_view>

namespace veltrani::agents::prompts::text {

// Shared by every kind of tutor (the probing and teaching prompts take all
// nine, in this order; the practice prompt takes its own "# What you are"
// and leaves out question craft and reading confidence).
extern const std::string_view kWhatYouAre;
extern const std::string_view kVoice;
extern const std::string_view kAccuracy;
extern const std::string_view kThinkingField;
extern const std::string_view kQuestionCraft;
extern const std::string_view kReadingConfidence;
extern const std::string_view kLearnersFiles;
extern const std::string_view kFormatting;
extern const std::string_view kNotation;

// Probing.
extern const std::string_view kProbing;
extern const std::string_view kProbingGeneral;
// What follows the budget section's first sentence.
extern const std::string_view kQuestionBudgetRest;

// Appended by agent assembly.
extern const std::string_view kConcludeNow;
extern const std::string_view kDeliveringProse;

// The six rules of the background-jobs fragment, one bullet per line.
extern const std::string_view kJobRules;

// Teaching.
extern const std::string_view kMethod;
extern const std::string_view kPlanning;
extern const std::string_view kTeaching;
extern const std::string_view kPredictions;
extern const std::string_view kChecks;
extern const std::string_view kRepair;
extern const std::string_view kTeachingCollegeStudent;
extern const std::string_view kWhoYouAreTeaching;
extern const std::string_view kOneStepAtATime;
extern const std::string_view kHumanitiesCourse;
// A "## " subsection that takes the mini-lecture's place in "# Teaching"; it
// ends with a blank line, as the subsection it replaces does.
extern const std::string_view kArgumentCard;
extern const std::string_view kPositionsAndReasoning;

// Practice.
extern const std::string_view kWhatYouArePractice;
extern const std::string_view kPracticeDoctrine;
extern const std::string_view kReadingConfidenceSubmissions;
extern const std::string_view kWhoYouArePractisingWith;
extern const std::string_view kPractisingCollegeStudent;
extern const std::string_view kPractisingArgument;

// "# Figures": each kind's image-URL law, then the two bullets both share.
std::string_view figures_teaching();
std::string_view figures_practice();

}  // namespace veltrani::agents::prompts::text
