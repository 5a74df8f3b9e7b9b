/*
 * Checks when the probe may end and what a refused attempt leaves behind. The first test sets the
 * scope's flags by hand, the second gets them from real calls and from a transcript, and the third
 * looks at the schema alone. Success is matched by the opening of its text, refusals by their full
 * text.
 */
#include "agents/tools/probe_done.h"

#include <gtest/gtest.h>

#include "agents/tools/question.h"
#include "agents/tools/testing/test_support.h"
#include "tools/framework/validate.h"

namespace veltrani::agents {
namespace {

using namespace testing;

// The smallest assessment that both run and the schema accept: one complete strand and no summary.
const char* kAssessment = R"({"assessment":{"strands":[{"strand":"limits","assessment":"solid"}]}})";
const std::string kPending = "A question is still awaiting the learner's answer — resolve it before concluding the probe.";
const std::string kConcluded =
    "The probe already concluded — it concludes exactly once. Teaching has the transcript from here.";

// Each row sets the two flags and expects either success or one exact refusal.
TEST(ProbeDone, ChecksInOrder) {
  struct Case {
    const char* name;
    bool pending, concluded;
    const char* args;
    std::string want;  // empty: success
  };
  // "pending first" sets both flags and expects the text about the question, which fixes the order
  // of those two checks. The last two rows show that an empty list and a missing assessment get
  // the same message.
  const Case cases[] = {
      {"concludes", false, false, kAssessment, ""},
      {"extra keys and no summary", false, false,
       R"({"assessment":{"strands":[{"strand":"s","assessment":"a"}]},"note":1})", ""},
      {"pending first", true, true, kAssessment, kPending},
      {"pending", true, false, kAssessment, kPending},
      {"once only", false, true, kAssessment, kConcluded},
      {"empty strands", false, false, R"({"assessment":{"strands":[]}})",
       "Invalid tool input for tool probe_done: assessment.strands must be a non-empty array of {strand, assessment} "
       "entries"},
      {"no assessment", false, false, "{}",
       "Invalid tool input for tool probe_done: assessment.strands must be a non-empty array of {strand, assessment} "
       "entries"},
  };
  for (const auto& c : cases) {
    ScopeState s;
    s.question_pending = c.pending;
    s.probe_concluded = c.concluded;
    auto scope = std::make_shared<TurnScope>(s);
    auto out = ProbeDoneTool(scope).run(json(c.args));
    if (c.want.empty()) {
      EXPECT_FALSE(out.is_error) << c.name;
      EXPECT_EQ(compact(out.details), R"({"ok":true})");
      EXPECT_TRUE(text_of(out).starts_with("Probe complete; this turn is finished.")) << c.name;
      EXPECT_TRUE(scope->probe_concluded()) << c.name;
    } else {
      EXPECT_TRUE(out.is_error) << c.name;
      EXPECT_EQ(text_of(out), c.want) << c.name;
      EXPECT_TRUE(out.details.is_null()) << c.name;
      // A refusal must not change the flag, whether the row began with it set or not.
      EXPECT_EQ(scope->probe_concluded(), c.concluded) << c.name;
    }
    // Holds for success as well: ending the probe never touches question_pending.
    EXPECT_EQ(scope->question_pending(), c.pending) << c.name;
  }
}

// Uses real calls in place of preset flags, to show that the tools see each other's effects
// through the shared scope within one turn.
TEST(ProbeDone, AfterAQuestionInTheSameReplyAndASecondCall) {
  auto scope = std::make_shared<TurnScope>();
  ProbeDoneTool done(scope);
  // A question without options is enough to be posed, and it leaves the scope waiting for an
  // answer.
  EXPECT_FALSE(AskTool::create(scope)->run(json(R"({"question":"q"})")).is_error);
  EXPECT_EQ(text_of(done.run(json(kAssessment))), kPending);
  EXPECT_FALSE(scope->probe_concluded());

  auto fresh = std::make_shared<TurnScope>();
  ProbeDoneTool again(fresh);
  EXPECT_FALSE(again.run(json(kAssessment)).is_error);
  // The same tool and arguments succeeded one call earlier, so only the flag set by that call can
  // cause this refusal.
  EXPECT_EQ(text_of(again.run(json(kAssessment))), kConcluded);

  // A later turn seeds the conclusion from the transcript.
  auto later = TurnScope::seed(record(list({reply("a1", call("p1", "probe_done")), result("p1", "probe_done")})));
  EXPECT_EQ(text_of(ProbeDoneTool(later).run(json(kAssessment))), kConcluded);
}

// Pins the tool's traits and its whole schema, then tries the schema on sample arguments.
TEST(ProbeDone, Schema) {
  ProbeDoneTool tool(std::make_shared<TurnScope>());
  EXPECT_EQ(tool.name(), "probe_done");
  EXPECT_FALSE(tool.sequential());
  EXPECT_EQ(tool.execution_class(), tools::ExecutionClass::Direct);
  EXPECT_TRUE(tool.description().starts_with("Conclude the probe by publishing your assessment of the learner."));
  // The full text is compared, key order included. It has no additionalProperties keyword, and
  // JSON Schema then allows extra keys, which is why x and y pass below.
  EXPECT_EQ(compact(tool.input_schema()),
            R"({"type":"object","properties":{"assessment":{"type":"object","properties":{"strands":{"type":"array",)"
            R"("minItems":1,"items":{"type":"object","properties":{"strand":{"type":"string","description":"The )"
            R"(strand's name, phrased so a plan node can hang off it."},"assessment":{"type":"string","description":)"
            R"("Your read of the learner's edge on this strand: floor, ceiling, misconceptions, what to build from."}},)"
            R"("required":["strand","assessment"]}},"summary":{"type":"string","description":"Overall synthesis: the )"
            R"(learner's apparent goal and where teaching should enter."}},"required":["strands"]}},)"
            R"("required":["assessment"]})");
  // Extra keys pass on the outer level and inside a strand. A strand without its assessment fails
  // because both of its keys are required, and an empty list fails on minItems.
  const std::pair<const char*, bool> cases[] = {
      {kAssessment, true},
      {R"({"assessment":{"strands":[{"strand":"s","assessment":"a","x":1}],"summary":"s"},"y":2})", true},
      {R"({"assessment":{"strands":[]}})", false},
      {R"({"assessment":{"strands":[{"strand":"s"}]}})", false},
      {"{}", false},
  };
  for (const auto& [args, valid] : cases) {
    EXPECT_EQ(tools::validate::validate_arguments(tool.input_schema(), json(args)).has_value(), valid) << args;
  }
}

}  // namespace
}  // namespace veltrani::agents
