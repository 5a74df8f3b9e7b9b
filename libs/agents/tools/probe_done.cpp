/*
 * Lets the model end the probe by handing in its assessment as the call's arguments. run reads two
 * flags of the shared TurnScope, then the arguments, and only when all three checks pass does it
 * set probe_concluded, which makes any later call on that scope fail. The assessment is not copied
 * anywhere here; the result carries just a confirmation.
 */
#include "agents/tools/probe_done.h"

#include "agents/tools/question.h"

namespace veltrani::agents {
namespace {

using core::Json;

// Tests only that strands is an array with at least one entry. A missing assessment, a missing
// strands and an empty list all give false and so share one error message. The form of the entries
// is described in input_schema.
bool has_strands(const Json& args) {
  const Json* assessment = find_member(args, "assessment");
  const Json* strands = assessment != nullptr ? find_member(*assessment, "strands") : nullptr;
  return strands != nullptr && strands->is_array() && !strands->empty();
}

}  // namespace

std::string ProbeDoneTool::description() const {
  return "Conclude the probe by publishing your assessment of the learner. The assessment itself is this call's "
         "input: one entry per knowledge strand the lesson will rest on, each with your free-form read of the "
         "learner's edge on that strand (floor, ceiling, misconceptions found, what to build from), plus an optional "
         "overall summary naming their goal and where teaching should enter. It streams to the learner live and "
         "becomes the durable handoff artifact. Call it exactly once, after every open question is resolved, and "
         "deliver your one short closing sentence in the SAME message as this call, since that message ends the "
         "turn.";
}

core::Json ProbeDoneTool::input_schema() const {
  Json strand = Json::object();
  strand["strand"] = string_schema("The strand's name, phrased so a plan node can hang off it.");
  strand["assessment"] = string_schema(
      "Your read of the learner's edge on this strand: floor, ceiling, misconceptions, what to build from.");
  Json strands = Json::object();
  strands["type"] = "array";
  // The schema's counterpart of the empty check in has_strands; change the two together.
  strands["minItems"] = 1;
  strands["items"] = json_schema::object(std::move(strand), {"strand", "assessment"});
  Json assessment = Json::object();
  assessment["strands"] = std::move(strands);
  assessment["summary"] =
      string_schema("Overall synthesis: the learner's apparent goal and where teaching should enter.");
  return object_schema_lenient({{"assessment", json_schema::object(std::move(assessment), {"strands"}), true}});
}

tools::ToolOutcome ProbeDoneTool::run(const core::Json& args) {
  // The scope is checked before the arguments, and a waiting question before an earlier
  // conclusion, so with both flags set the model is told about the question.
  if (scope_->question_pending()) {
    return tools::ToolOutcome::error(
        "A question is still awaiting the learner's answer — resolve it before concluding the probe.");
  }
  if (scope_->probe_concluded()) {
    return tools::ToolOutcome::error(
        "The probe already concluded — it concludes exactly once. Teaching has the transcript from here.");
  }
  if (!has_strands(args)) {
    return invalid(name(), {"assessment.strands must be a non-empty array of {strand, assessment} entries"});
  }
  // Set after the last check, so a refused call leaves the probe open and can be repeated with
  // better arguments.
  scope_->set_probe_concluded(true);
  Json details = Json::object();
  details["ok"] = true;
  return tools::ToolOutcome::text(
             "Probe complete; this turn is finished. If your closing words are already delivered, stop now with no "
             "further text. If not, give one short closing sentence addressed directly to the person you are "
             "teaching, then stop.")
      .with_details(std::move(details));
}

}  // namespace veltrani::agents
