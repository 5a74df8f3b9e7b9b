/*
 * Opens and closes practice problems. ProblemTool checks the statement, solution and targets,
 * claims the turn's question and marks a problem as active in the TurnScope. ConcludeTool needs
 * that mark, checks the outcome and grade, and clears it again. The shared flag keeps these tools
 * to one open problem at a time. In both, the checks come before the changes, so a refused call
 * leaves the flag as it was and the tutor can call again with corrected arguments.
 */
#include "agents/tools/practice.h"

#include <fmt/format.h>

#include "agents/tools/question.h"
#include "core/utf8.h"

namespace veltrani::agents {

using core::Json;

std::string ProblemTool::description() const {
  return "Pose one practice problem. `statement` is exactly what the learner sees: markdown and LaTeX, "
         "self-contained, solvable from the session's material, and it must NEVER announce which proposition it "
         "exercises. `modelSolution` is the full solution, moves in order, committed before the learner sees the "
         "problem; the conclude reveal shows it verbatim and it is never re-authored. `target` lists the proposition "
         "id(s) this problem exercises, taken from the ids in the session context; omit it entirely when the material "
         "is not in the map (untagged problems are legitimate). Only one problem may be active at a time: conclude "
         "the current one first. Posing ends your turn; the learner's thinking arrives as labeled messages.";
}

core::Json ProblemTool::input_schema() const {
  // `target` is the one optional entry of this schema, as a problem need not belong to a
  // proposition.
  Json target = json_schema::typed("array");
  target["items"] = json_schema::typed("string");
  target = json_schema::described(
      std::move(target), "Proposition id(s) exercised, from the session context's id list. Omit entirely for untagged "
                         "problems.");
  return object_schema_lenient({
      {"statement", json_schema::text("The problem as the learner sees it. Never announces the target.", true), true},
      {"mode",
       json_schema::one_of("string", Json::array({"recall", "discrimination", "composition"}),
                   "The demand mode this problem makes."),
       true},
      {"target", std::move(target), false},
      {"modelSolution",
       json_schema::text("The full solution, committed before the learner sees the problem. Revealed verbatim at "
                   "conclusion.",
                   true),
       true},
  });
}

tools::ToolOutcome ProblemTool::run(const core::Json& args) {
  // Comes before the input checks, because better arguments would not help while another problem
  // is open.
  if (scope_->problem_active()) {
    return tools::ToolOutcome::error("A problem is already active — conclude it first, then pose the next one.");
  }
  // Errors are gathered and returned together, so the tutor can repair them in one further call.
  std::vector<std::string> errors;
  if (trimmed_text(args, "statement").empty()) errors.emplace_back("statement must not be empty");
  if (trimmed_text(args, "modelSolution").empty()) {
    errors.emplace_back("modelSolution is required: commit the full solution before the learner sees the problem");
  }
  Json targets = Json::array();
  // A `target` that is not an array is skipped like a missing one and leaves the problem untagged.
  if (const Json* given = find_member(args, "target"); given != nullptr && given->is_array()) {
    for (const auto& element : *given) {
      // Elements that are not strings become empty and are dropped along with blank ones: [" p1 ",
      // 7, ""] leaves just `p1`.
      std::string_view t = element.is_string() ? core::utf8::trim(element.get_ref<const std::string&>()) : "";
      if (t.empty()) continue;
      // Without a resolver the trimmed text itself is taken as the id. With one, a known name is
      // replaced by its id; two names for the same proposition put that id into the list twice.
      if (!resolver_) {
        targets.push_back(t);
      } else if (auto id = resolver_->resolve(t)) {
        targets.push_back(std::move(*id));
      } else {
        errors.push_back(fmt::format(
            "unknown target `{}` — targets must be proposition ids from the session context, and omitting `target` "
            "entirely always works",
            t));
      }
    }
  }
  if (!errors.empty()) return invalid(name(), errors);

  // This claims the turn's question, so it follows the input checks: a call refused for its
  // arguments must not use the question up. If the claim fails, the problem is not marked as
  // active.
  if (scope_->pose_question(false) != PoseVerdict::Posed) return already_asked();
  // From here until ConcludeTool clears the flag, further problems are refused, and so are open
  // responses.
  scope_->set_problem_active(true);
  Json details = Json::object();
  details["posed"] = true;
  details["persist"] = true;
  // Without targets the key is left out, so a reader of the details must expect it to be absent
  // and not empty.
  if (!targets.empty()) details["targets"] = std::move(targets);
  return tools::ToolOutcome::text(
             "Problem posed. The learner is working on it; their thinking arrives as labeled messages. This turn ends "
             "here.")
      .with_details(std::move(details));
}

std::string ConcludeTool::description() const {
  return "End the active problem. `verdict` is your plain-language read: what was credited and where it broke; on a "
         "wrong answer it localizes the break WITHOUT giving the correction. `rung` is the highest hint-ladder rung "
         "the problem needed (null = no hint). `missClass` classifies the miss (null = no miss). `retest: true` marks "
         "the problem for a fresh-surface retest before the session ends. The learner is shown the pose's committed "
         "`modelSolution` verbatim; there is no reveal field here. Conclude only when the learner solved it or "
         "explicitly asked to end it.";
}

core::Json ConcludeTool::input_schema() const {
  // The list is built step by step because `grade` belongs to review sessions alone. There it sits
  // after `verdict` and is required.
  std::vector<SchemaEntry> entries;
  entries.push_back({"outcome",
                     json_schema::one_of("string", Json::array({"solved", "solvedWithHints", "movedOn", "surrendered"}),
                                 "How the problem ended."),
                     true});
  entries.push_back({"verdict", json_schema::text("What was credited, where it broke; never the correction.", false), true});
  if (review_) {
    entries.push_back(
        {"grade",
         json_schema::one_of("string", Json::array({"good", "partial", "miss"}),
                     "The review grade of the learner's answer: good (correct and complete), partial (the right idea "
                     "with a gap or slip), miss (wrong, empty, or 'not sure'). It sets when this idea comes back, so "
                     "grade honestly."),
         true});
  }
  // `rung` must be given but may be null. Null therefore appears both in the type list and among
  // the allowed values, as JSON Schema applies the two rules separately; `missClass` below works
  // the same way.
  entries.push_back({"rung",
                     json_schema::one_of(Json::array({"string", "null"}), Json::array({"R0", "R1", "R2", "R3", "R4", "R5", nullptr}),
                                 "Highest hint rung needed, or null for no hint."),
                     true});
  entries.push_back(
      {"missClass",
       json_schema::one_of(Json::array({"string", "null"}),
                   Json::array({"cue", "discrimination", "execution", "careless", "structural", nullptr}),
                   "Classification of the miss, or null for no miss."),
       true});
  entries.push_back(
      {"retest", json_schema::described(json_schema::typed("boolean"), "Mark for a fresh-surface retest before the "
                                                                        "session ends."),
       true});
  return object_schema_lenient(std::move(entries));
}

// Of the arguments, `outcome` and `grade` are the ones read here; the others do not affect the
// result.
tools::ToolOutcome ConcludeTool::run(const core::Json& args) {
  if (!scope_->problem_active()) return tools::ToolOutcome::error("No problem is active — pose one first.");
  // `dismissed` is not among the outcomes the schema offers. This check gives it a refusal of its
  // own that says who sets it. The comparison is exact, and a missing outcome is let through.
  if (const Json* outcome = find_member(args, "outcome"); outcome != nullptr && *outcome == "dismissed") {
    return tools::ToolOutcome::error(
        "Invalid tool input for tool conclude: `dismissed` is synthesized by the system when the learner discards a "
        "problem — it is never authored.");
  }
  std::string_view grade = trimmed_text(args, "grade");
  // ` good ` passes because the text was trimmed, `Good` does not. Outside review the grade is
  // neither checked nor reported.
  if (review_ && grade != "good" && grade != "partial" && grade != "miss") {
    return tools::ToolOutcome::error(
        "Invalid tool input for tool conclude: this is a review session, so `grade` is required — one of good, partial "
        "or miss.");
  }
  // Cleared after the last possible refusal, so a rejected call leaves the problem active for
  // another try.
  scope_->set_problem_active(false);
  Json details = Json::object();
  details["ok"] = true;
  if (review_) details["grade"] = grade;
  return tools::ToolOutcome::text(
             "Problem concluded; the committed solution is now on screen. Closing words about their work are fine, "
             "once and addressed to them directly — if you already delivered them in this reply, stop with no further "
             "text — then END YOUR TURN with no further tool calls. Never pose the next problem in this same reply — it "
             "waits for their explicit go-ahead. Between problems, answer their questions about the concluded one.")
      .with_details(std::move(details));
}

}  // namespace veltrani::agents
