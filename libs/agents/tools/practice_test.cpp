/*
 * Runs ProblemTool and ConcludeTool directly on JSON arguments and checks the reply text, the
 * details and the scope flags they leave behind. The two tools meet only in a TurnScope, so each
 * test builds one, sometimes with flags already set or seeded from a transcript, and reads it back
 * afterwards. run is called without schema validation and accepts some arguments the schema
 * refuses, such as a problem without a mode, so the last test checks the schemas separately.
 */
#include "agents/tools/practice.h"

#include <gtest/gtest.h>

#include <map>

#include "agents/tools/testing/test_support.h"
#include "tools/framework/validate.h"

namespace veltrani::agents {
namespace {

using namespace testing;

// A lookup table in place of the knowledge map that also counts its calls. Matching is exact, so a
// target with stray spaces is found only if the tool trims it first.
class MapResolver final : public TargetResolver {
 public:
  explicit MapResolver(std::map<std::string, std::string> ids) : ids_(std::move(ids)) {}
  std::optional<std::string> resolve(std::string_view target) const override {
    // Counted before the lookup, so a target that names nothing counts too.
    ++calls;
    auto it = ids_.find(std::string(target));
    if (it == ids_.end()) return std::nullopt;
    return it->second;
  }
  mutable int calls = 0;

 private:
  std::map<std::string, std::string> ids_;
};

const std::string kActive = "A problem is already active — conclude it first, then pose the next one.";
const std::string kPosed =
    "Problem posed. The learner is working on it; their thinking arrives as labeled messages. This turn ends here.";

// A posed problem sets two flags, problem_active and question_pending; a refused one must set
// neither.
TEST(ProblemTool, PosesOrListsEveryProblem) {
  // "Cell theory" and "prop_1" both lead to prop_1, which lets one row below produce a repeated
  // id.
  auto resolver = std::make_shared<MapResolver>(
      std::map<std::string, std::string>{{"prop_1", "prop_1"}, {"Cell theory", "prop_1"}, {"Osmosis", "prop_9"}});
  struct Case {
    const char* name;
    bool with_resolver;
    std::string args;
    std::string text;     // the refusal, or empty when posed
    std::string details;  // when posed
  };
  // The list [" ", "", 3] holds no usable text, so the details get no targets key. [" Cell theory
  // ", "prop_1", "Osmosis"] becomes prop_1, prop_1, prop_9: order and repeats are kept. One
  // unknown name fails the whole call even though prop_1 before it resolves, while without a
  // resolver the same list is kept as prop_1, nope. Two blank texts are reported together in one
  // message.
  const Case cases[] = {
      {"plain", true, R"({"statement":"s","mode":"recall","modelSolution":"m"})", "", R"({"posed":true,"persist":true})"},
      {"blank texts", true, R"({"statement":"   ","mode":"recall","modelSolution":""})",
       "Invalid tool input for tool problem: statement must not be empty; modelSolution is required: commit the full "
       "solution before the learner sees the problem",
       ""},
      {"blank or empty targets", true, R"({"statement":"s","modelSolution":"m","target":[" ", "", 3]})", "",
       R"({"posed":true,"persist":true})"},
      {"empty target list", true, R"({"statement":"s","modelSolution":"m","target":[]})", "",
       R"({"posed":true,"persist":true})"},
      {"target not a list", true, R"({"statement":"s","modelSolution":"m","target":"prop_1"})", "",
       R"({"posed":true,"persist":true})"},
      {"resolved names, repeats kept", true,
       R"({"statement":"s","modelSolution":"m","target":[" Cell theory ","prop_1","Osmosis"]})", "",
       R"({"posed":true,"persist":true,"targets":["prop_1","prop_1","prop_9"]})"},
      {"one unknown fails the call", true, R"({"statement":"s","modelSolution":"m","target":["prop_1"," nope "]})",
       "Invalid tool input for tool problem: unknown target `nope` — targets must be proposition ids from the "
       "session context, and omitting `target` entirely always works",
       ""},
      {"without a resolver targets stay as written", false,
       R"({"statement":"s","modelSolution":"m","target":["prop_1"," nope "]})", "",
       R"({"posed":true,"persist":true,"targets":["prop_1","nope"]})"},
  };
  for (const auto& c : cases) {
    // A new scope for each row, since a problem posed by one row would get the next one refused.
    auto scope = std::make_shared<TurnScope>();
    ProblemTool tool(scope, c.with_resolver ? resolver : nullptr);
    auto out = tool.run(json(c.args));
    if (c.text.empty()) {
      EXPECT_FALSE(out.is_error) << c.name << ": " << text_of(out);
      EXPECT_EQ(text_of(out), kPosed);
      EXPECT_EQ(compact(out.details), c.details) << c.name;
      EXPECT_TRUE(scope->problem_active()) << c.name;
      EXPECT_TRUE(scope->question_pending()) << c.name;
    } else {
      EXPECT_TRUE(out.is_error) << c.name;
      EXPECT_EQ(text_of(out), c.text) << c.name;
      EXPECT_TRUE(out.details.is_null());
      EXPECT_FALSE(scope->problem_active()) << c.name;
      EXPECT_FALSE(scope->question_pending()) << c.name;
    }
  }
}

TEST(ProblemTool, OneActiveProblem) {
  ScopeState s;
  s.problem_active = true;
  auto scope = std::make_shared<TurnScope>(s);
  auto resolver = std::make_shared<MapResolver>(std::map<std::string, std::string>{});
  // Refused before any argument is looked at, even blank ones.
  EXPECT_EQ(text_of(ProblemTool(scope, resolver).run(json(R"({"statement":" ","target":["x"]})"))), kActive);
  // No lookup was made, so the refusal came before the targets were resolved.
  EXPECT_EQ(resolver->calls, 0);
  EXPECT_TRUE(scope->problem_active());

  // Seeded from the transcript in a later turn.
  auto later = TurnScope::seed(record(list({reply("a1", call("p1", "problem")), result("p1", "problem")})));
  // These arguments would pose a problem on a free scope, so the refusal can come only from the
  // seeded flag.
  EXPECT_EQ(text_of(ProblemTool(later, nullptr).run(json(R"({"statement":"s","modelSolution":"m"})"))), kActive);
}

const std::string kConcluded =
    "Problem concluded; the committed solution is now on screen. Closing words about their work are fine, once and "
    "addressed to them directly — if you already delivered them in this reply, stop with no further text — then END "
    "YOUR TURN with no further tool calls. Never pose the next problem in this same reply — it waits for their "
    "explicit go-ahead. Between problems, answer their questions about the concluded one.";

// Checks which calls end the problem and which leave it open, and in what order the refusals are
// decided.
TEST(ConcludeTool, EndsTheActiveProblem) {
  const char* review_needed =
      "Invalid tool input for tool conclude: this is a review session, so `grade` is required — one of good, partial "
      "or miss.";
  const char* dismissed =
      "Invalid tool input for tool conclude: `dismissed` is synthesized by the system when the learner discards a "
      "problem — it is never authored.";
  struct Case {
    const char* name;
    bool active, review;
    const char* args;
    std::string text;  // the refusal, or empty
    // Compared only when the call succeeds; refused rows leave it empty.
    const char* details;
  };
  // The first row breaks three rules (nothing active, outcome dismissed, no grade in a review) and
  // the reply names only the missing problem, so that check comes first. Grades are trimmed but
  // letter case counts: " miss " is echoed as miss, "Good" is refused. Outside a review the same
  // "Good" is neither checked nor echoed.
  const Case cases[] = {
      {"nothing active", false, true, R"({"outcome":"dismissed"})", "No problem is active — pose one first.", ""},
      {"solved", true, false, R"({"outcome":"solved","verdict":"v","rung":null,"missClass":null,"retest":false})", "",
       R"({"ok":true})"},
      {"grade ignored outside review", true, false, R"({"outcome":"movedOn","grade":"Good"})", "", R"({"ok":true})"},
      {"dismissed is never authored", true, false, R"({"outcome":"dismissed"})", dismissed, ""},
      {"review grade trimmed", true, true, R"({"outcome":"solved","grade":" miss "})", "",
       R"({"ok":true,"grade":"miss"})"},
      {"review grade letter case", true, true, R"({"outcome":"solved","grade":"Good"})", review_needed, ""},
      {"review grade missing", true, true, R"({"outcome":"solved"})", review_needed, ""},
      {"review grade not text", true, true, R"({"outcome":"solved","grade":1})", review_needed, ""},
  };
  for (const auto& c : cases) {
    ScopeState s;
    s.problem_active = c.active;
    auto scope = std::make_shared<TurnScope>(s);
    auto out = ConcludeTool(scope, c.review).run(json(c.args));
    if (c.text.empty()) {
      EXPECT_FALSE(out.is_error) << c.name << ": " << text_of(out);
      EXPECT_EQ(text_of(out), kConcluded);
      EXPECT_EQ(compact(out.details), c.details) << c.name;
      EXPECT_FALSE(scope->problem_active()) << c.name;
    } else {
      EXPECT_EQ(text_of(out), c.text) << c.name;
      EXPECT_TRUE(out.details.is_null());
      // A refusal leaves the flag as the row set it, so an active problem can still be concluded
      // by a corrected call.
      EXPECT_EQ(scope->problem_active(), c.active) << c.name;
    }
  }
}

// Takes one scope through pose, conclude and a second pose: ending a problem clears problem_active
// but does not free the turn for another question.
TEST(PracticeTools, PoseThenConcludeInOneTurn) {
  auto scope = std::make_shared<TurnScope>();
  EXPECT_FALSE(ProblemTool(scope, nullptr).run(json(R"({"statement":"s","modelSolution":"m"})")).is_error);
  EXPECT_FALSE(ConcludeTool(scope, false).run(json(R"({"outcome":"surrendered"})")).is_error);
  EXPECT_FALSE(scope->problem_active());
  EXPECT_TRUE(scope->question_pending());
  // The concluded problem still counts as this turn's question.
  EXPECT_TRUE(text_of(ProblemTool(scope, nullptr).run(json(R"({"statement":"s","modelSolution":"m"})")))
                  .starts_with("One question per turn:"));
  // The refused second pose must not mark a problem active that was never posed.
  EXPECT_FALSE(scope->problem_active());
}

// Pins the names, execution classes and schemas, then validates sample arguments; no tool is run
// here.
TEST(PracticeTools, SlotsAndSchemas) {
  ProblemTool problem(std::make_shared<TurnScope>(), nullptr);
  ConcludeTool conclude(std::make_shared<TurnScope>(), false);
  ConcludeTool review(std::make_shared<TurnScope>(), true);
  EXPECT_EQ(problem.name(), "problem");
  EXPECT_EQ(problem.execution_class(), tools::ExecutionClass::Interactive);
  EXPECT_TRUE(problem.sequential());
  EXPECT_EQ(conclude.name(), "conclude");
  EXPECT_EQ(conclude.execution_class(), tools::ExecutionClass::Direct);
  EXPECT_TRUE(conclude.sequential());
  EXPECT_TRUE(problem.description().starts_with("Pose one practice problem."));
  EXPECT_TRUE(conclude.description().starts_with("End the active problem."));

  // Compared as text, so the order of the required keys counts too. A review adds grade between
  // verdict and rung.
  EXPECT_EQ(compact(problem.input_schema()["required"]), R"(["statement","mode","modelSolution"])");
  EXPECT_EQ(compact(conclude.input_schema()["required"]), R"(["outcome","verdict","rung","missClass","retest"])");
  EXPECT_EQ(compact(review.input_schema()["required"]), R"(["outcome","verdict","grade","rung","missClass","retest"])");
  // null stands in both type and enum because a JSON Schema value has to satisfy both keywords.
  EXPECT_EQ(compact(conclude.input_schema()["properties"]["rung"]),
            R"({"type":["string","null"],"enum":["R0","R1","R2","R3","R4","R5",null],)"
            R"("description":"Highest hint rung needed, or null for no hint."})");

  // Holds every key required outside a review, so the review schema refuses it solely for the
  // absent grade.
  const char* full = R"({"outcome":"solved","verdict":"v","rung":null,"missClass":null,"retest":true})";
  struct Case {
    const tools::Tool* tool;
    const char* args;
    bool valid;
  };
  // Unknown keys such as x pass. A nullable key must still be present: rung null is valid, a call
  // without rung is not. The target list [1] fails here, although run merely drops targets that
  // are not text.
  const Case cases[] = {
      {&problem, R"({"statement":"s","mode":"composition","modelSolution":"m","target":["p"],"x":1})", true},
      {&problem, R"({"statement":"","mode":"recall","modelSolution":"m"})", false},
      {&problem, R"({"statement":"s","mode":"essay","modelSolution":"m"})", false},
      {&problem, R"({"statement":"s","mode":"recall","modelSolution":"m","target":[1]})", false},
      {&conclude, full, true},
      {&conclude, R"({"outcome":"solved","verdict":"v","rung":"R3","missClass":"careless","retest":false})", true},
      {&conclude, R"({"outcome":"solved","verdict":"v","rung":"R6","missClass":null,"retest":false})", false},
      {&conclude, R"({"outcome":"solved","verdict":"v","missClass":null,"retest":false})", false},
      {&conclude, R"({"outcome":"dismissed","verdict":"v","rung":null,"missClass":null,"retest":false})", false},
      {&review, full, false},
      {&review, R"({"outcome":"solved","verdict":"v","grade":"partial","rung":null,"missClass":null,"retest":true})",
       true},
  };
  for (const auto& c : cases) {
    // A result that holds a value means the arguments were accepted.
    EXPECT_EQ(tools::validate::validate_arguments(c.tool->input_schema(), json(c.args)).has_value(), c.valid)
        << c.tool->name() << " " << c.args;
  }
}

}  // namespace
}  // namespace veltrani::agents
