/*
 * Tests the tutor's open-response exchange from both ends: posing a question with OpenResponseTool
 * and grading the answer with GradeResponseTool. The two tools meet in TurnScope, which knows
 * whether a question is pending, a practice problem is active or an answer awaits its grade.
 * Posing tests start from an empty scope or a ScopeState; tests that grade seed the scope from a
 * JSON transcript, because a grade needs an earlier call and the learner's result. Many
 * expectations compare whole messages or compact JSON, so a change of wording, key order or error
 * order in the tools shows up here.
 */
#include "agents/tools/open_response.h"

#include <gtest/gtest.h>

#include <map>

#include <fmt/format.h>

#include "agents/tools/testing/test_support.h"
#include "store/session/open_response.h"
#include "tools/framework/validate.h"

namespace veltrani::agents {
namespace {

using namespace testing;
using core::Json;

// `Weak` is a level of Evidence but not of Thesis, so tests that need a middle level give it to
// Evidence. The text stays raw JSON because it is spliced into larger argument strings, and it
// must also parse on its own, since one grading test compares it after json().
const std::string kRubric =
    R"([{"criterion":"Thesis","levels":[{"label":"Strong","descriptor":"clear"},{"label":"Missing","descriptor":"none"}]},)"
    R"({"criterion":"Evidence","levels":[{"label":"Strong","descriptor":"apt"},{"label":"Weak","descriptor":"thin"},)"
    R"({"label":"Missing","descriptor":"none"}]}])";

// Plays the lookup from what the tutor typed to a proposition id. An id has to be listed as its
// own key to count as known, so a test that wants `prop_1` accepted maps it to itself. Unlisted
// text yields nullopt.
class FakeResolver final : public TargetResolver {
 public:
  explicit FakeResolver(std::map<std::string, std::string> ids) : ids_(std::move(ids)) {}
  std::optional<std::string> resolve(std::string_view target) const override {
    // The map compares plain std::string keys, so the view is copied into a string for the lookup.
    // Matching is exact, including case and blanks.
    auto it = ids_.find(std::string(target));
    if (it == ids_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::map<std::string, std::string> ids_;
};

// Nodes n1 to n7 are two more than the five ids that the refusal for an unknown node lists. That
// lets the tests see the list being cut while `n7`, past the cut, is still accepted.
PlanTree seven_nodes() {
  PlanTree t;
  t.version = 1;
  for (int i = 1; i <= 7; ++i) t.nodes.push_back(PlanNode{"n" + std::to_string(i), "N", std::nullopt});
  return t;
}

// fill_defaults edits the arguments in place and reports whether it changed them, so the table
// checks both the return value and the resulting JSON.
TEST(OpenResponseDefaults, FillsRubricAndWordGuide) {
  struct Case {
    const char* args;
    std::uint8_t style;
    bool changed;
    const char* want;  // null: compare the rubric's criteria names only
  };
  // The rubric [1] holds a bare number instead of a criterion, but it is not empty, which is
  // enough to keep the default rubric out and leave the word guide as the one thing that can
  // change. The kind is trimmed for the lookup yet stored as given: ` essay ` gets 300 to 1000 and
  // keeps its blanks. `Essay`, a missing kind and a non-object get nothing.
  const Case cases[] = {
      {R"({"kind":"short","rubric":[1],"wordGuide":{"min":1,"max":2}})", 2, false, nullptr},
      {R"({"kind":"short","rubric":[1]})", 2, true, R"({"kind":"short","rubric":[1],"wordGuide":{"min":50,"max":150}})"},
      {R"({"kind":" essay ","rubric":[1],"wordGuide":null})", 2, true,
       R"({"kind":" essay ","rubric":[1],"wordGuide":{"min":300,"max":1000}})"},
      {R"({"kind":"Essay","rubric":[1]})", 2, false, nullptr},
      {R"({"rubric":[1]})", 2, false, nullptr},
      {R"("not an object")", 2, false, nullptr},
  };
  for (const auto& c : cases) {
    Json args = json(c.args);
    const Json before = args;
    EXPECT_EQ(open_response::fill_defaults(args, c.style), c.changed) << c.args;
    // Without a wanted text the arguments must equal the copy taken before the call, so an
    // unchanged result is compared in full.
    EXPECT_EQ(args, c.want ? json(c.want) : before) << c.args;
  }

  // A missing rubric is added at the end, a null or empty one replaced in place.
  Json missing = json(R"({"kind":"short","prompt":"p"})");
  EXPECT_TRUE(open_response::fill_defaults(missing, 0));
  // Positions 2 and 3 follow `kind` and `prompt`. The check relies on Json keeping its keys in
  // insertion order.
  EXPECT_EQ(compact(Json::array({std::next(missing.begin(), 2).key(), std::next(missing.begin(), 3).key()})),
            R"(["rubric","wordGuide"])");
  EXPECT_EQ(missing["rubric"], store::open_response::default_rubric(store::RubricStyle::Argument));

  // Here `rubric` comes first in the input, so finding it still first afterwards shows that it was
  // overwritten and not removed and appended. The kind `x` has no default word guide, hence no
  // `wordGuide` key.
  for (const char* rubric : {"null", "[]"}) {
    Json args = json(std::string(R"({"rubric":)") + rubric + R"(,"kind":"x"})");
    EXPECT_TRUE(open_response::fill_defaults(args, 7)) << rubric;
    EXPECT_EQ(args.begin().key(), "rubric");
    EXPECT_EQ(args["rubric"], store::open_response::default_rubric(store::RubricStyle::Quantitative));
    EXPECT_FALSE(args.contains("wordGuide"));
  }
  Json one = json(R"({"kind":"essay"})");
  // Style 1 picks yet another default rubric than 0 and 7 do, recognised by its first criterion.
  open_response::fill_defaults(one, 1);
  EXPECT_EQ(one["rubric"][0]["criterion"], "Accuracy");
}

// One call of the tool: how it is built, the plan in its scope and its arguments, with the
// refusals listed in the order in which the tool reports them.
struct PoseCase {
  const char* name;
  bool review;
  bool with_resolver;
  // Without a value the scope holds no plan, and a nodeId in a teaching session then fails with a
  // different message from that for an unknown id.
  std::optional<PlanTree> tree;
  std::string args;
  std::vector<std::string> errors;  // empty: posed
};

// Starts from valid arguments for a short question and splices raw members in before the closing
// brace. The comma is added only for non-empty text, so with("") stays valid JSON. Callers pass
// members without a leading comma, such as `"type":null`.
std::string with(std::string_view extra) {
  return std::string(R"({"kind":"short","prompt":"Why?","modelAnswer":"Because.")") +
         (extra.empty() ? "" : ",") + std::string(extra) + "}";
}

// Input errors are collected and come back in one message, so their order is part of what this
// test fixes: kind, prompt, model answer, rubric, type, node.
TEST(OpenResponseTool, ChecksInOrder) {
  const std::string guide = "wordGuide must be {min, max} with 1 ≤ min ≤ max ≤ 400 (the short cap), or omitted";
  // Pairs on either side of a limit pin it down: a short guide passes at 400 and fails at 401, an
  // essay guide passes at 2000 and fails at 2001. `50.0` fails although its value is whole,
  // because JSON libraries read it as a floating-point number. An unknown kind has no cap to test
  // against, so `Short` with a 0 to 0 guide yields the kind error alone. In review `type` is
  // ignored, and a nodeId goes to the resolver, if there is one, instead of the plan.
  const PoseCase cases[] = {
      {"minimal", false, false, std::nullopt, with(""), {}},
      {"kind with blanks", false, false, std::nullopt,
       R"({"kind":" essay ","prompt":"p","modelAnswer":"m","wordGuide":{"min":300,"max":2000}})", {}},
      {"capitalised kind skips the guide", false, false, std::nullopt,
       R"({"kind":"Short","prompt":"p","modelAnswer":"m","wordGuide":{"min":0,"max":0}})",
       {"kind must be \"short\" or \"essay\""}},
      {"guide at the cap", false, false, std::nullopt, with(R"("wordGuide":{"min":1,"max":400})"), {}},
      {"guide over the cap", false, false, std::nullopt, with(R"("wordGuide":{"min":1,"max":401})"), {guide}},
      {"guide from zero", false, false, std::nullopt, with(R"("wordGuide":{"min":0,"max":10})"), {guide}},
      {"guide reversed", false, false, std::nullopt, with(R"("wordGuide":{"min":20,"max":10})"), {guide}},
      {"guide with a fraction", false, false, std::nullopt, with(R"("wordGuide":{"min":50.0,"max":150})"), {guide}},
      {"guide negative", false, false, std::nullopt, with(R"("wordGuide":{"min":-1,"max":150})"), {guide}},
      {"guide not an object", false, false, std::nullopt, with(R"("wordGuide":"50-150")"), {guide}},
      {"guide null", false, false, std::nullopt, with(R"("wordGuide":null)"), {}},
      {"essay cap", false, false, std::nullopt,
       R"({"kind":"essay","prompt":"p","modelAnswer":"m","wordGuide":{"min":300,"max":2001}})",
       {"wordGuide must be {min, max} with 1 ≤ min ≤ max ≤ 2000 (the essay cap), or omitted"}},
      {"type Check", false, false, std::nullopt, with(R"("type":"Check")"),
       {"type must be \"predict\" or \"check\" when given"}},
      {"type null", false, false, std::nullopt, with(R"("type":null)"), {}},
      {"type ignored in review", true, false, std::nullopt, with(R"("type":"Check")"), {}},
      {"blank or numeric nodeId ignored", false, false, std::nullopt, with(R"("nodeId":"   ")"), {}},
      {"numeric nodeId ignored", false, false, std::nullopt, with(R"("nodeId":7)"), {}},
      {"no plan", false, false, std::nullopt, with(R"("nodeId":"n1")"),
       {"no plan map exists yet — omit nodeId, or author the plan first"}},
      {"node of the plan", false, false, seven_nodes(), with(R"("nodeId":" n7 ")"), {}},
      {"node outside the plan", false, false, seven_nodes(), with(R"("nodeId":"N1")"),
       {"nodeId `N1` matches no node of the current plan; valid ids include n1, n2, n3, n4, n5 — copy one exactly, or "
        "omit nodeId"}},
      {"review: exact id", true, true, std::nullopt, with(R"("nodeId":" prop_1 ")"), {}},
      {"review: a name for an id", true, true, std::nullopt, with(R"("nodeId":"Cell theory")"),
       {"nodeId must be the proposition id exactly — use `prop_1`"}},
      {"review: unknown", true, true, std::nullopt, with(R"("nodeId":"nothing")"),
       {"unknown nodeId `nothing` — use a proposition id from the session context, or omit nodeId"}},
      {"review without a resolver", true, false, std::nullopt, with(R"("nodeId":"anything")"), {}},
      {"bad rubric", false, false, std::nullopt, with(R"("rubric":[])"),
       {"rubric must name at least one criterion (or be omitted for the default)"}},
      {"rubric as text", false, false, std::nullopt, with(R"("rubric":")" + std::string("[{\\\"criterion\\\":\\\"A\\\","
                                                                                      "\\\"levels\\\":[]}]") + "\""),
       {"rubric criterion `A` needs at least 2 levels"}},
      {"everything at once", false, false, std::nullopt,
       R"({"kind":"long","prompt":"  ","modelAnswer":null,"rubric":{},"type":"x","nodeId":"n"})",
       {"kind must be \"short\" or \"essay\"", "prompt must not be empty",
        "modelAnswer is required: commit one defensible answer and what a sound answer must include before the "
        "learner sees the question",
        "rubric must be an array of {criterion, levels: [{label, descriptor}]}",
        "type must be \"predict\" or \"check\" when given",
        "no plan map exists yet — omit nodeId, or author the plan first"}},
  };
  // `Cell theory` resolves, yet the tool refuses it and names `prop_1`: in review the resolved id
  // must equal the trimmed input.
  auto resolver = std::make_shared<FakeResolver>(
      std::map<std::string, std::string>{{"prop_1", "prop_1"}, {"Cell theory", "prop_1"}});
  for (const auto& c : cases) {
    // Each case gets a fresh scope, since a posed question stays pending and would block the next
    // call.
    ScopeState s;
    s.tree = c.tree;
    auto scope = std::make_shared<TurnScope>(s);
    auto tool = OpenResponseTool::build(c.review, scope, c.with_resolver ? resolver : nullptr);
    // run() is called without the schema check in front of it, so values that the schema rejects,
    // such as the type `Check`, reach the tool's own checks.
    auto out = tool->run(json(c.args));
    if (c.errors.empty()) {
      EXPECT_FALSE(out.is_error) << c.name << ": " << text_of(out);
      EXPECT_EQ(text_of(out), "Question posed. The learner is answering it now; this turn ends here.");
      EXPECT_EQ(compact(out.details), R"({"posed":true})");
      // The scope has to learn of the question too; the answer text alone would not stop a second
      // one.
      EXPECT_TRUE(scope->question_pending()) << c.name;
      continue;
    }
    EXPECT_TRUE(out.is_error) << c.name;
    // Errors are joined with `; ` behind one prefix, so an extra, lost or reordered error fails
    // the comparison.
    EXPECT_EQ(text_of(out), "Invalid tool input for tool open_response: " + fmt::format("{}", fmt::join(c.errors, "; ")))
        << c.name;
    // A refused call must not use up the turn's question, so that the tutor can correct the
    // arguments and call again.
    EXPECT_FALSE(scope->question_pending()) << c.name;
  }
}

// The arguments `{}` lack a kind, a prompt and a model answer, yet the expected text names the
// state alone: these refusals come before the input checks and replace their errors.
TEST(OpenResponseTool, StateRefusalsComeFirst) {
  ScopeState problem;
  problem.problem_active = true;
  ScopeState waiting;
  waiting.awaiting_grade = store::AwaitingGrade{"o1", {}, "", std::nullopt, nullptr, false};
  const std::pair<ScopeState, const char*> cases[] = {
      {problem, "A practice problem is active — conclude it before posing an open response."},
      {waiting,
       "The learner's last open response is still ungraded — grade it with grade_response first, then pose the next "
       "one."},
  };
  for (const auto& [state, want] : cases) {
    auto scope = std::make_shared<TurnScope>(state);
    auto out = OpenResponseTool::build(false, scope, nullptr)->run(json("{}"));
    EXPECT_EQ(text_of(out), want);
    EXPECT_FALSE(scope->question_pending());
  }
  // One question per turn: a second open response in the same turn is not posed.
  auto scope = std::make_shared<TurnScope>();
  // Both calls share the tool, the scope and valid arguments, so the second one can only fail
  // because of the question already posed.
  auto tool = OpenResponseTool::build(false, scope, nullptr);
  EXPECT_FALSE(tool->run(json(with(""))).is_error);
  EXPECT_TRUE(text_of(tool->run(json(with("")))).starts_with("One question per turn:"));
}

// Covers the texts and schemas that the tutor is given. The teaching form offers `type` and the
// review form does not, and their example calls differ accordingly.
TEST(OpenResponseTool, FormsDescriptionsAndSchemas) {
  auto teach = OpenResponseTool::build(false, std::make_shared<TurnScope>(), nullptr);
  auto review = OpenResponseTool::build(true, std::make_shared<TurnScope>(), nullptr);
  EXPECT_EQ(teach->execution_class(), tools::ExecutionClass::Interactive);
  EXPECT_TRUE(teach->sequential());
  for (const auto& tool : {teach, review}) {
    auto d = tool->description();
    EXPECT_TRUE(d.starts_with("Pose one question the learner answers in their own words, graded against a rubric:"));
    auto at = d.find("\n\nExample call (ids here are illustrative — copy real ones):\n{");
    // This is an ASSERT because the next step cuts the text at the position found, and substr
    // throws when it is given npos.
    ASSERT_NE(at, std::string::npos);
    // Everything from the first brace onwards is handed to json(), so the example call is expected
    // to close the description.
    auto example = json(d.substr(d.find('{', at)));
    EXPECT_TRUE(example["modelAnswer"].get<std::string>().starts_with(
        "One defensible answer: the fiscal crisis made reform unavoidable"));
    // The example must name a kind that parses, or the tutor would be shown a call that gets
    // refused.
    EXPECT_TRUE(store::ResponseKind::parse(example["kind"].get<std::string>()));
  }
  EXPECT_NE(teach->description().find("`type` (optional, default `check`)"), std::string::npos);
  // rfind lands on the line break before the last line that opens with a brace, and the + 1 skips
  // that break, which leaves the JSON of the example. Its first key shows that the teaching
  // example leads with `type`.
  EXPECT_EQ(json(teach->description().substr(teach->description().rfind("\n{") + 1)).begin().key(), "type");
  EXPECT_EQ(json(review->description().substr(review->description().rfind("\n{") + 1))["nodeId"], "prop_8f2c");

  auto schema = teach->input_schema();
  EXPECT_EQ(compact(schema["required"]), R"(["kind","prompt","modelAnswer"])");
  std::vector<std::string> keys;
  for (auto it = schema["properties"].begin(); it != schema["properties"].end(); ++it) keys.push_back(it.key());
  // Compared as an ordered list, so moving a property fails the test just as losing one does.
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "nodeId", "kind", "prompt", "rubric", "modelAnswer", "wordGuide"}));
  EXPECT_FALSE(review->input_schema()["properties"].contains("type"));
  EXPECT_EQ(compact(schema["properties"]["rubric"]),
            R"({"type":"array","maxItems":5,"items":{"type":"object","properties":{"criterion":{"type":"string"},)"
            R"("levels":{"type":"array","minItems":2,"items":{"type":"object","properties":{"label":{"type":"string"},)"
            R"("descriptor":{"type":"string","description":"What an answer at this level does."}},"required":["label",)"
            R"("descriptor"]},"description":"Best level first."}},"required":["criterion","levels"]},"description":)"
            R"("What the answer is graded on. Omit for the session's default rubric; tailor with at most 5 criteria."})");

  struct Case {
    std::string args;
    bool valid;
  };
  // The first case shows that an unlisted key such as `extra` passes. The others break one rule
  // each: the spelling of `type`, the required modelAnswer, a guide without `max`, and a criterion
  // with one level instead of two.
  const Case cases[] = {
      {with(R"("rubric":)" + kRubric + R"(,"wordGuide":{"min":50,"max":150},"type":"predict","extra":1)"), true},
      {with(R"("type":"Check")"), false},
      {R"({"kind":"short","prompt":"p"})", false},
      {with(R"("wordGuide":{"min":50})"), false},
      {with(R"("rubric":[{"criterion":"A","levels":[{"label":"x","descriptor":"d"}]}])"), false},
  };
  for (const auto& c : cases) {
    // The tool is not run here; has_value() tells whether the schema alone accepts the arguments.
    EXPECT_EQ(tools::validate::validate_arguments(schema, json(c.args)).has_value(), c.valid) << c.args;
  }
}

// ---- grading -------------------------------------------------------------------

std::string answered(std::string_view result_details) {
  // A transcript with one question, call `o1`, and its result. The caller supplies the details of
  // that result and so decides what the learner did. Model answer and node id are padded with
  // blanks, which lets a test see them handed on trimmed, as `M` and `n2`.
  return list({user("u0", "hi"),
               reply("a1", call("o1", "open_response",
                                R"({"kind":"short","prompt":"p","modelAnswer":" M ","nodeId":" n2 ","rubric":)" +
                                    kRubric + "}")),
               result("o1", "open_response", false, result_details)});
}

// Grades both criteria of kRubric. `thesis` in lower case must still match `Thesis`, and the
// blanks around feedback and summary must be gone from the details. The doubled braces are fmt's
// escape for literal ones. The three values go in unescaped, so they must not contain quotes or
// backslashes.
std::string grade_args(std::string_view thesis, std::string_view evidence, std::string_view overall) {
  return fmt::format(
      R"({{"criteria":[{{"criterion":"thesis","level":"{}","feedback":" You said X. "}},)"
      R"({{"criterion":"Evidence","level":"{}","feedback":"Cite Y."}}],"summary":" Solid start. ","overall":"{}"}})",
      thesis, evidence, overall);
}

// The whole answer to a grade whose verdict stood. When the tool changes the verdict it appends a
// sentence to this text.
const std::string kGraded =
    "Graded. The learner now sees each criterion's level and feedback, your summary, and — behind a disclosure — your "
    "model answer. Do not restate the table in prose. After a miss, Repair: name where the reasoning broke and rebuild "
    "that step from what the learner already holds; otherwise continue.";

// Walks one scope through a refused grade, an accepted one, a surplus one and a new question, so
// each step depends on the state that the previous one left.
TEST(GradeResponse, TwoTurnExchange) {
  // The answer arrived as the call's result; the next turn seeds the awaiting grade.
  auto scope = TurnScope::seed(record(answered(R"({"text":"my answer"})")));
  ASSERT_TRUE(scope->awaiting_grade());
  GradeResponseTool grade(scope);

  // `Great` causes two errors: it is not a level of Evidence, and since the entry then does not
  // count, Evidence is reported as missing too.
  auto refused = grade.run(json(grade_args("Strong", "Great", "good")));
  EXPECT_EQ(text_of(refused),
            "Invalid tool input for tool grade_response: level `Great` is not a level of `Evidence`; its levels are "
            "`Strong`, `Weak`, `Missing`; criteria missing from the grade: `Evidence`");
  EXPECT_TRUE(scope->awaiting_grade());  // a refused grade leaves it waiting

  // `strong` is accepted in lower case. With Evidence at `Missing` the claimed `good` is too high
  // and becomes `partial`.
  auto out = grade.run(json(grade_args("strong", "Missing", "good")));
  ASSERT_FALSE(out.is_error) << text_of(out);
  EXPECT_EQ(text_of(out), kGraded + " The overall verdict was set to `partial` to match the levels you gave.");
  // Criteria and levels come back in the rubric's spelling, not the caller's: `thesis` and
  // `strong` turn into `Thesis` and `Strong`. Rubric, model answer and node id stem from the
  // open_response call, as the arguments of the grade do not carry them.
  EXPECT_EQ(compact(out.details),
            R"({"ok":true,"forCallId":"o1","criteria":[{"criterion":"Thesis","level":"Strong","feedback":"You said X."},)"
            R"({"criterion":"Evidence","level":"Missing","feedback":"Cite Y."}],"overall":"partial",)"
            R"("summary":"Solid start.","rubric":)" + compact(json(kRubric)) + R"(,"modelAnswer":"M","nodeId":"n2"})");
  EXPECT_FALSE(scope->awaiting_grade());

  // A second grade in the same turn finds nothing waiting; a new question may now be posed.
  EXPECT_EQ(text_of(grade.run(json(grade_args("Strong", "Strong", "good")))),
            "No answered open response is waiting for a grade — grade_response follows the learner's answer to "
            "open_response.");
  // Grading does not count as the turn's question, so a new one can follow in the same turn.
  EXPECT_FALSE(OpenResponseTool::build(false, scope, nullptr)->run(json(with(""))).is_error);
}

// In these cases a claimed verdict is lowered to fit the levels but not raised. Strong with
// Missing turns `good` into `partial`, and two Missing turn `partial` into `miss`, while a `miss`
// for Strong with Weak stands. ` miss ` with blanks counts as `miss` and brings no note.
TEST(GradeResponse, VerdictFollowsTheLevels) {
  struct Case {
    const char* thesis;
    const char* evidence;
    const char* overall;
    const char* verdict;
    bool note;
  };
  const Case cases[] = {
      {"Strong", "Strong", "good", "good", false},
      {"Strong", "Weak", "partial", "partial", false},
      {"Strong", "Missing", "good", "partial", true},
      {"Missing", "Missing", "partial", "miss", true},
      {"Missing", "Missing", " miss ", "miss", false},
      {"Strong", "Weak", "miss", "miss", false},
  };
  for (const auto& c : cases) {
    // An accepted grade clears the waiting answer, so each case seeds its own scope.
    auto scope = TurnScope::seed(record(answered(R"({"text":"an answer"})")));
    auto out = GradeResponseTool(scope).run(json(grade_args(c.thesis, c.evidence, c.overall)));
    ASSERT_FALSE(out.is_error) << text_of(out);
    EXPECT_EQ(out.details["overall"], c.verdict) << c.thesis << "/" << c.evidence;
    // Any difference from kGraded is taken for the appended note; its wording is checked in
    // TwoTurnExchange.
    EXPECT_EQ(text_of(out) != kGraded, c.note) << c.thesis << "/" << c.evidence << "/" << c.overall;
  }
}

// Three ways of giving no answer: the dontKnow flag, blanks only, and a text that is not a string.
// The question still awaits a grade after each of them.
TEST(GradeResponse, NotSureOrEmptyAnswersAreAMiss) {
  const char* not_sure = "the learner answered 'not sure' or left the answer empty, so overall must be `miss`";
  for (const char* details : {R"({"dontKnow":true})", R"({"text":"   "})", R"({"text":5})"}) {
    auto scope = TurnScope::seed(record(answered(details)));
    ASSERT_TRUE(scope->awaiting_grade()) << details;
    GradeResponseTool grade(scope);
    // Both verdicts are refused outright instead of being adjusted, although Strong with Weak and
    // `partial` would be accepted for a real answer. The refusals leave the question waiting, so
    // the same tool can take the `miss` afterwards.
    for (const char* overall : {"good", "partial"}) {
      EXPECT_EQ(text_of(grade.run(json(grade_args("Strong", "Weak", overall)))),
                std::string("Invalid tool input for tool grade_response: ") + not_sure)
          << details;
    }
    EXPECT_FALSE(grade.run(json(grade_args("Missing", "Missing", "miss"))).is_error) << details;
  }
}

TEST(GradeResponse, EveryCriterionMustBeGraded) {
  auto scope = TurnScope::seed(record(answered(R"({"text":"a"})")));
  GradeResponseTool grade(scope);
  // The second form passes the array as a JSON string. It must fare like the real array and not
  // bring an error about its type.
  for (const char* criteria : {"[]", R"("[]")"}) {
    auto out = grade.run(json(std::string(R"({"criteria":)") + criteria + R"(,"summary":"s","overall":"good"})"));
    EXPECT_EQ(text_of(out),
              "Invalid tool input for tool grade_response: criteria missing from the grade: `Thesis`, `Evidence`")
        << criteria;
  }
  // Three errors at once come back in the order criteria, overall, summary, which is not the order
  // of the arguments.
  auto out = grade.run(json(R"({"criteria":[],"summary":"","overall":"fine"})"));
  EXPECT_EQ(text_of(out),
            "Invalid tool input for tool grade_response: criteria missing from the grade: `Thesis`, `Evidence`; overall "
            "must be one of good, partial or miss; summary must not be empty");
  EXPECT_TRUE(scope->awaiting_grade());
}

TEST(GradeResponse, NothingAwaitsAfterDismissalErrorOrEarlierGrade) {
  // A transcript in which the question was answered and then graded. The result of the grade
  // points back at the question through the forCallId `o1`.
  const std::string graded =
      list({reply("a1", call("o1", "open_response", R"({"kind":"short","rubric":)" + kRubric + "}")),
            result("o1", "open_response", false, R"({"text":"x"})"), reply("a2", call("g1", "grade_response")),
            result("g1", "grade_response", false, R"({"ok":true,"forCallId":"o1"})")});
  // Each transcript contains an open_response call but leaves nothing to grade: it was dismissed,
  // ended in an error, had an empty rubric, or was graded before.
  const std::string cases[] = {
      answered(R"({"dismissed":true})"),
      list({reply("a1", call("o1", "open_response", R"({"kind":"short","rubric":)" + kRubric + "}")),
            result("o1", "open_response", true)}),
      list({reply("a1", call("o1", "open_response", R"({"kind":"short","rubric":[]})")),  // an unusable rubric
            result("o1", "open_response", false, R"({"text":"x"})")}),
      graded,
  };
  for (const auto& messages : cases) {
    auto scope = TurnScope::seed(record(messages));
    // The arguments are a sound grade for kRubric, so the refusal has to come from the state of
    // the scope.
    EXPECT_TRUE(GradeResponseTool(scope).run(json(grade_args("Strong", "Strong", "good"))).is_error) << messages;
  }
}

TEST(GradeResponse, Schema) {
  GradeResponseTool tool(std::make_shared<TurnScope>());
  EXPECT_TRUE(tool.sequential());
  EXPECT_EQ(tool.execution_class(), tools::ExecutionClass::Direct);
  EXPECT_TRUE(tool.description().starts_with("Grade the learner's most recent open response against its rubric."));
  auto schema = tool.input_schema();
  EXPECT_EQ(compact(schema["required"]), R"(["criteria","summary","overall"])");
  EXPECT_EQ(compact(schema["properties"]["overall"]),
            R"({"type":"string","enum":["good","partial","miss"],"description":"good, partial or miss — it sets when )"
            R"(this idea comes back in review."})");
  // The levels `a` and `b` pass because the schema takes level names as free text; matching them
  // against the rubric is left to run().
  EXPECT_TRUE(tools::validate::validate_arguments(schema, json(grade_args("a", "b", "good"))));
  EXPECT_FALSE(tools::validate::validate_arguments(schema, json(grade_args("a", "b", "Good"))));
  // An entry without `feedback` is rejected, so a criterion cannot be graded with a bare level.
  EXPECT_FALSE(tools::validate::validate_arguments(
      schema, json(R"({"criteria":[{"criterion":"a","level":"b"}],"summary":"s","overall":"good"})")));
}

}  // namespace
}  // namespace veltrani::agents
