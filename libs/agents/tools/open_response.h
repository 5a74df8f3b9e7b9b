// Open responses, a two-turn exchange:
//  1. "open_response" poses a question the learner answers in their own
//     words (a short answer or an essay). The tutor commits a private model
//     answer and, unless it takes the session's default, a rubric; the turn
//     loop fills in the defaults first (open_response::fill_defaults).
//  2. The learner's answer is stored as the call's result; the next turn's
//     scope seeds it as the awaiting grade.
//  3. "grade_response" grades it against the rubric (a level and feedback
//     per criterion, a summary, an overall verdict); a grade that checks
//     clears the awaiting grade and is published in the result's details.
// The rubric and grade checks are the session store's (store/session/
// open_response.h); their texts go back to the model verbatim.
//
// "open_response" comes in two forms: the teach form, whose "nodeId" names
// a node of the plan and which takes a "type", and the review form, whose
// "nodeId" names a knowledge-map proposition (resolved through the
// TargetResolver when there is one).
#pragma once

#include <cstdint>
#include <memory>

#include "agents/tools/practice.h"
#include "agents/tools/scope.h"
#include "agents/tools/tools.h"

namespace veltrani::agents {

namespace open_response {

// For one "open_response" call's arguments, changed in place: a missing,
// null or empty "rubric" becomes the built-in rubric of `style` (0, 1 or 2;
// anything above 2 reads as 2), and a missing or null "wordGuide" of a valid
// kind becomes {"min": 50, "max": 150} (short) or {"min": 300, "max": 1000}
// (essay). A missing key is added at the end, a null or empty one replaced
// in place; "kind" is never filled in. Whether anything changed.
bool fill_defaults(core::Json& arguments, std::uint8_t style);

}  // namespace open_response

// Execution class 1. Refused while a practice problem is active or an
// answered open response still awaits its grade. Details on success:
// {"posed": true}.
class OpenResponseTool final : public BlockingTool {
 public:
  // The teach form (`review` false) or the review form (true).
  static std::shared_ptr<OpenResponseTool> build(bool review, std::shared_ptr<TurnScope> scope,
                                                 std::shared_ptr<const TargetResolver> resolver);

  OpenResponseTool(std::string description, std::shared_ptr<TurnScope> scope,
                   std::shared_ptr<const TargetResolver> resolver, bool review)
      : description_(std::move(description)), scope_(std::move(scope)), resolver_(std::move(resolver)),
        review_(review) {}

  std::string_view name() const override { return "open_response"; }
  std::string description() const override { return description_; }
  core::Json input_schema() const override;
  tools::ExecutionClass execution_class() const override { return tools::ExecutionClass::Interactive; }
  bool sequential() const override { return true; }
  tools::ToolOutcome run(const core::Json& args) override;

 private:
  std::string description_;
  std::shared_ptr<TurnScope> scope_;
  std::shared_ptr<const TargetResolver> resolver_;
  bool review_;
};

// Grades the scope's awaiting open response. Every rubric criterion must be
// graded exactly once; an empty "criteria" list is refused like a partial
// one. Details on success, in order: "ok", "forCallId", "criteria",
// "overall" (made consistent with the levels), "summary", "rubric",
// "modelAnswer", and "nodeId" when the graded call named one.
class GradeResponseTool final : public InstantTool {
 public:
  explicit GradeResponseTool(std::shared_ptr<TurnScope> scope) : scope_(std::move(scope)) {}

  std::string_view name() const override { return "grade_response"; }
  std::string description() const override;
  core::Json input_schema() const override;
  bool sequential() const override { return true; }
  tools::ToolOutcome run(const core::Json& args) override;

 private:
  std::shared_ptr<TurnScope> scope_;
};

}  // namespace veltrani::agents
