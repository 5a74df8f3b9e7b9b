/*
 * Recognises engines of the Claude family and implements the tool that acknowledges a message to
 * the learner. The tool keeps no state: it refuses a blank message, and otherwise answers with a
 * fixed text and a small details object.
 */
#include "agents/tools/send_to_user.h"

#include "tools/unicode/unicode.h"

namespace veltrani::agents {

// Provider ids must match exactly, while the model id is lowercased before the search:
// "vendor/CLAUDE" matches and "clau de" does not.
bool is_claude_family(const engine::EngineIdentity& identity) {
  if (identity.provider == "anthropic-api" || identity.provider == "claude-cli") return true;
  return tools::unicode::to_lower(identity.model).find("claude") != std::string::npos;
}

std::string SendToUserTool::description() const {
  return "Deliver learner-facing prose. ALL prose meant for the learner goes through this tool: one non-empty message "
         "per call, markdown and LaTeX supported, rendered to the learner verbatim. Question content still belongs "
         "in the question tools, never here. The learner sees the message the moment you call the tool, so never "
         "repeat, recap or paraphrase it in your ordinary response text: not as a summary, not as a closing line. The "
         "call neither pauses nor ends your turn; once everything is delivered and nothing new remains, end the turn "
         "with no further text.";
}

core::Json SendToUserTool::input_schema() const {
  return object_schema_lenient(
      {{"message", json_schema::text("The learner-facing message (markdown + LaTeX).", true), true}});
}

tools::ToolOutcome SendToUserTool::run(const core::Json& args) {
  // Catches what the schema's minimum length lets through, such as a message of spaces and
  // newlines. The trimmed text serves this check alone; the arguments stay as they were sent.
  if (trimmed_text(args, "message").empty()) return invalid(name(), {"message must not be empty"});
  core::Json details = core::Json::object();
  details["delivered"] = true;
  return tools::ToolOutcome::text(
             "Delivered — the learner is reading it now. Do not repeat or summarize it. If nothing new remains to say, "
             "end your turn with no further text.")
      .with_details(std::move(details));
}

}  // namespace veltrani::agents
