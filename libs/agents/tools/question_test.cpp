/*
 * Checks the question tools at three levels: the argument checks called directly, whole calls
 * through run(), and the descriptions and input schemas a caller is shown. Most tests walk a table
 * of JSON texts and compare the complete result, so the wording and order of messages count as
 * much as their presence. The tools of one Forms value share a single TurnScope, which carries the
 * pending flag and the probe budget from one call to the next. A test that needs a clean turn
 * therefore builds a new Forms.
 */
#include "agents/tools/question.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "agents/tools/testing/test_support.h"
#include "tools/framework/validate.h"

namespace veltrani::agents {
namespace {

using namespace testing;
using core::Json;

// The expected texts are compared whole, so a change of wording in the tools has to be repeated
// here.
const std::string kNoPlan =
    "no plan map exists yet — call the plan tool to author the plan before posing node-tagged checks";
const std::string kMulti =
    "several distinct correctAnswer values with multiSelect off make a single-select question that can never be "
    "answered — either set `multiSelect: true` or keep one correct answer";
const std::string kBudgetSpent =
    "The probe's question budget is spent, so this question was not posed. Conclude now: call `probe_done` with your "
    "best reading of every strand from the answers you already have, and say one short closing sentence.";

// The keys arrive already joined and wrapped in backquotes, such as "`6`, `Seven`". They are empty
// text when no row has a usable key.
std::string no_match(std::string_view answer, std::string_view keys) {
  return fmt::format("correctAnswer `{}` matches no option; valid values are: {} — copy the exact value or label",
                     answer, keys);
}

// Each id fills the first two fields of its node. An empty list still makes a plan, one without
// nodes, which gives a different error from having no plan at all.
PlanTree plan(std::initializer_list<const char*> ids) {
  PlanTree t;
  t.version = 1;
  for (const char* id : ids) t.nodes.push_back(PlanNode{id, id, std::nullopt});
  return t;
}

// By default the scope has neither a plan nor a budget. A missing budget and a budget of 0 differ:
// the first lets questions through uncounted, the second refuses them.
std::shared_ptr<TurnScope> scope_with(std::optional<PlanTree> tree = std::nullopt,
                                      std::optional<std::uint64_t> budget = std::nullopt) {
  ScopeState s;
  s.tree = std::move(tree);
  s.probe_question_budget = budget;
  return std::make_shared<TurnScope>(std::move(s));
}

// ---- checks ------------------------------------------------------------------

TEST(QuestionChecks, OptionRows) {
  struct Case {
    const char* rows;
    std::vector<std::string> keys;
    std::vector<std::string> errors;
  };
  // A "value" that is blank or not text falls back to the label, so the row with value 5 gets the
  // key `y`. In the last case the key `k` comes from a trimmed value, a plain value and a label,
  // and the second and third rows each report the repeat.
  const Case cases[] = {
      {R"([{"label":"A"},{"label":" A "}])", {"A", "A"}, {"options must be distinct: `A` resolves twice"}},
      {R"([{"label":"Six","value":"6"},{"label":"6"}])", {"6", "6"}, {"options must be distinct: `6` resolves twice"}},
      {R"([{"label":"  "},{"label":"B"}])", {"", "B"}, {"option 1 has an empty label"}},
      {R"([{"label":" "},{"value":"v"}])", {"", ""}, {"option 1 has an empty label", "option 2 has an empty label"}},
      {R"([{"label":"x","value":"  "},{"label":"y","value":5}])", {"x", "y"}, {}},
      {R"([{"label":"x","value":"  "},{"label":"x","value":5}])", {"x", "x"},
       {"options must be distinct: `x` resolves twice"}},
      {R"(["bare",{"label":7},null])", {"", "", ""},
       {"option 1 has an empty label", "option 2 has an empty label", "option 3 has an empty label"}},
      {R"([{"label":"a","value":" k "},{"label":"b","value":"k"},{"label":"k"}])", {"k", "k", "k"},
       {"options must be distinct: `k` resolves twice", "options must be distinct: `k` resolves twice"}},
  };
  for (const auto& c : cases) {
    // The check only appends, so each case starts with its own empty list.
    std::vector<std::string> errors;
    EXPECT_EQ(validate_options(json(c.rows), errors), c.keys) << c.rows;
    EXPECT_EQ(errors, c.errors) << c.rows;
  }
}

TEST(QuestionChecks, NodeIdAgainstThePlan) {
  // Seven nodes are more than the five ids an error lists. That lets `n6` show that an id missing
  // from the message is still accepted.
  auto seven = plan({"n1", "n2", "n3", "n4", "n5", "n6", "n7"});
  struct Case {
    std::optional<PlanTree> tree;
    const char* args;
    std::vector<std::string> errors;
  };
  // A missing nodeId and a number both read as empty text, hence the empty backquotes in the
  // message. Space around an id is trimmed, but `N6` does not match `n6`.
  const Case cases[] = {
      {std::nullopt, R"({"nodeId":"n1"})", {kNoPlan}},
      {seven, R"({"nodeId":" n6 "})", {}},
      {seven, R"({"nodeId":"N6"})",
       {"nodeId `N6` matches no node of the current plan; valid ids include n1, n2, n3, n4, n5 — copy one exactly"}},
      {seven, "{}",
       {"nodeId `` matches no node of the current plan; valid ids include n1, n2, n3, n4, n5 — copy one exactly"}},
      {plan({}), R"({"nodeId":"a"})",
       {"nodeId `a` matches no node of the current plan; valid ids include  — copy one exactly"}},
      {plan({"a", "b"}), R"({"nodeId":3})",
       {"nodeId `` matches no node of the current plan; valid ids include a, b — copy one exactly"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> errors;
    // The scope is a temporary that lives until the end of this statement, long enough for the
    // reference passed to the check.
    validate_node_id(*scope_with(c.tree), json(c.args), errors);
    EXPECT_EQ(errors, c.errors) << c.args;
  }
}

TEST(QuestionChecks, CorrectAnswerShapes) {
  const std::vector<std::string> abc = {"A", "B", "C"};
  struct Case {
    const char* value;  // JSON; "missing" for no member
    std::vector<std::string> keys;
    std::vector<std::string> want;
  };
  // Numbers are treated by where they stand: a bare 3 becomes the text `3`, while a number inside
  // an array, written as JSON or within a text, is dropped. For the text ` ["x", 2, " y "] ` the
  // outer space goes first, the array parses, 2 is skipped and ` y ` is trimmed, which leaves `x`
  // and `y`.
  const Case cases[] = {
      {"missing", abc, {}},
      {"null", abc, {}},
      {"[]", abc, {}},
      {R"("'B'")", abc, {"B"}},
      {R"("\"B\"")", abc, {"B"}},
      {R"("'B\"")", abc, {"'B\""}},
      {R"("''")", abc, {}},
      {R"("  ")", abc, {}},
      {R"("[\"a\", \"b\"]")", abc, {"a", "b"}},
      {R"("[a, b]")", abc, {"[a, b]"}},
      {R"("[x]")", {"[x]"}, {"[x]"}},
      {R"(" [\"x\", 2, \" y \"] ")", abc, {"x", "y"}},
      {"3", abc, {"3"}},
      {"2.5", abc, {"2.5"}},
      {"true", abc, {"true"}},
      {R"({"k":1})", abc, {R"({"k":1})"}},
      {R"(["a", 1, " b "])", abc, {"a", "b"}},
      {R"(["A", "A", " 'C' "])", abc, {"A", "A", "C"}},
      // A key that carries quotes keeps them; other texts lose one pair.
      {R"("'q'")", {"'q'"}, {"'q'"}},
      {R"(["'q'", "\"\"x\"\""])", {"'q'"}, {"'q'", "\"x\""}},
      // The empty key of a label-less row names nothing.
      {R"("")", {"", "B"}, {}},
  };
  for (const auto& c : cases) {
    // "missing" is a marker in the table and not JSON, so it is turned into a null value here. The
    // string_view makes the comparison one of text; two plain char pointers would compare
    // addresses.
    Json value = std::string_view(c.value) == "missing" ? Json() : json(c.value);
    EXPECT_EQ(coerce_correct_answer(value, c.keys), c.want) << c.value;
  }
}

TEST(QuestionChecks, StripWrappingQuotes) {
  // Only one pair goes, so `''x''` keeps its inner quotes, and mismatched or lone quotes stay. The
  // accented letter takes two bytes in UTF-8 and must come through whole, since the cut is made by
  // bytes.
  const std::pair<const char*, const char*> cases[] = {
      {"'B'", "B"},   {"\"B\"", "B"}, {"''", ""},     {"'", "'"},         {"\"", "\""},
      {"'B\"", "'B\""}, {"B", "B"},   {"''x''", "'x'"}, {"'é'", "é"},     {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(strip_wrapping_quotes(in), want) << in;
}

// ---- the tools -------------------------------------------------------------------

struct Forms {
  // The scope has to stay the first member. Members are initialized in declaration order, and the
  // default initializers below read it to build the tools, so `Forms f{scope}` needs only that one
  // argument.
  std::shared_ptr<TurnScope> scope;
  std::shared_ptr<QuizTool> probe = QuizTool::probe(scope);
  std::shared_ptr<QuizTool> quiz = QuizTool::teach(scope);
  std::shared_ptr<RecallTool> recall = RecallTool::probe(scope);
  std::shared_ptr<RecallTool> explain = RecallTool::teach(scope);
  std::shared_ptr<AskTool> ask = AskTool::create(scope);
};

// This call is posed only in a scope whose plan has a node `a`. Without a plan, the quiz form
// refuses it with kNoPlan.
const char* kGoodQuiz =
    R"({"type":"check","nodeId":"a","question":"q","options":[{"label":"A"},{"label":"B"}],"explanation":"e",
        "correctAnswer":"A"})";

TEST(QuestionTools, Slots) {
  Forms f{scope_with()};
  // The tools are reached through the base class, as pointers to tools::Tool. The question classes
  // declare no timeout of their own, so the 30 seconds checked below are inherited.
  const std::pair<tools::Tool*, const char*> cases[] = {
      {f.probe.get(), "probe"},   {f.quiz.get(), "quiz"}, {f.recall.get(), "recall"},
      {f.explain.get(), "explain"}, {f.ask.get(), "ask_user_question"},
  };
  for (const auto& [tool, name] : cases) {
    EXPECT_EQ(tool->name(), name);
    EXPECT_EQ(tool->execution_class(), tools::ExecutionClass::Interactive) << name;
    EXPECT_TRUE(tool->sequential()) << name;
    EXPECT_EQ(tool->timeout(), std::chrono::seconds(30)) << name;
  }
}

TEST(QuestionTools, PosedCallSetsThePendingFlag) {
  Forms f{scope_with(plan({"a"}))};
  auto out = f.quiz->run(json(kGoodQuiz));
  EXPECT_FALSE(out.is_error) << text_of(out);
  EXPECT_EQ(text_of(out), "Question posed. The learner is answering it now; this turn ends here.");
  EXPECT_EQ(compact(out.details), R"({"posed":true})");
  EXPECT_TRUE(f.scope->question_pending());
}

TEST(QuestionTools, RefusalsListEveryProblem) {
  auto seven = plan({"n1", "n2", "n3", "n4", "n5", "n6", "n7"});
  struct Case {
    const char* form;
    std::optional<PlanTree> tree;
    const char* args;
    std::vector<std::string> errors;  // empty: posed
  };
  // These calls go straight to run(), without the schema check, so a missing "question" or "type"
  // is not reported here. Problems come in a fixed order: options, then correctAnswer, then
  // nodeId. Repeats of one answer count once, so ["A","A"] is posed, while ["Z","A"] counts as two
  // answers and earns kMulti besides the mismatch. A multiSelect given as the text "true" counts
  // as off. The probe form ignores a nodeId, and the ask form ignores options that are not an
  // array.
  const Case cases[] = {
      {"quiz", std::nullopt, kGoodQuiz, {kNoPlan}},
      {"quiz", std::nullopt, "{}",
       {"options must be an array of {label, value?} objects", "correctAnswer is required and must not be empty",
        kNoPlan}},
      {"probe", std::nullopt, R"({"options":[{"label":"Six","value":"6"},{"label":"Seven"}],"correctAnswer":"Six"})",
       {no_match("Six", "`6`, `Seven`")}},
      {"quiz", seven, R"({"nodeId":"zz","options":[{"label":""},{"label":"B"}],"correctAnswer":"C"})",
       {"option 1 has an empty label", no_match("C", "`B`"),
        "nodeId `zz` matches no node of the current plan; valid ids include n1, n2, n3, n4, n5 — copy one exactly"}},
      {"probe", std::nullopt, R"({"options":[{"label":"A"},{"label":"B"}],"correctAnswer":["A","A"]})", {}},
      {"probe", std::nullopt,
       R"({"options":[{"label":"A"},{"label":"B"}],"correctAnswer":["A","B"],"multiSelect":"true"})", {kMulti}},
      {"probe", std::nullopt,
       R"({"options":[{"label":"A"},{"label":"B"}],"correctAnswer":["A","B"],"multiSelect":true})", {}},
      {"probe", std::nullopt, R"({"options":[{"label":"A"},{"label":"B"}],"correctAnswer":"[\"Z\",\"A\"]"})",
       {no_match("Z", "`A`, `B`"), kMulti}},
      {"probe", std::nullopt, R"({"options":[{"label":" "},{"label":""}],"correctAnswer":"A"})",
       {"option 1 has an empty label", "option 2 has an empty label", no_match("A", "")}},
      {"probe", std::nullopt, R"({"options":"[{\"label\":\"A\"}]","correctAnswer":"A"})",
       {"options must be an array of {label, value?} objects", no_match("A", "")}},
      {"probe", std::nullopt, R"({"nodeId":"anything","options":[{"label":"A"},{"label":"B"}],"correctAnswer":"B"})",
       {}},
      {"recall", std::nullopt, R"({"correctAnswer":"  "})",
       {"correctAnswer is required: commit the full correct answer before the learner sees the question"}},
      {"recall", std::nullopt, R"({"correctAnswer":["x"]})",
       {"correctAnswer is required: commit the full correct answer before the learner sees the question"}},
      {"recall", std::nullopt, R"({"correctAnswer":"Because."})", {}},
      {"explain", std::nullopt, R"({"nodeId":"a"})",
       {"correctAnswer is required: commit the full correct answer before the learner sees the question", kNoPlan}},
      {"explain", seven, R"({"nodeId":"n7","correctAnswer":"x"})", {}},
      {"ask_user_question", std::nullopt, R"({"question":"q"})", {}},
      {"ask_user_question", std::nullopt, R"({"question":"q","options":"rows"})", {}},
      {"ask_user_question", std::nullopt, R"({"question":"q","options":[{"label":"X"},{"label":"X"}]})",
       {"options must be distinct: `X` resolves twice"}},
  };
  for (const auto& c : cases) {
    // Every case gets a new scope, because a posed question leaves the pending flag set and the
    // next call would be refused for that reason instead.
    Forms f{scope_with(c.tree)};
    InstantTool* tool = nullptr;
    for (InstantTool* t : std::initializer_list<InstantTool*>{f.probe.get(), f.quiz.get(), f.recall.get(),
                                                              f.explain.get(), f.ask.get()}) {
      // The form in a table row must be one of the five tool names. With no match the pointer
      // stays null and the call below would dereference it.
      if (t->name() == c.form) tool = t;
    }
    auto out = tool->run(json(c.args));
    if (c.errors.empty()) {
      EXPECT_FALSE(out.is_error) << c.form << " " << c.args << ": " << text_of(out);
      EXPECT_TRUE(f.scope->question_pending());
      continue;
    }
    EXPECT_TRUE(out.is_error) << c.args;
    EXPECT_TRUE(out.details.is_null());
    // All problems are joined with "; " behind one prefix that names the tool, so a case fails if
    // a problem is missing, added or out of order.
    EXPECT_EQ(text_of(out), fmt::format("Invalid tool input for tool {}: {}", c.form, fmt::join(c.errors, "; ")))
        << c.args;
    EXPECT_FALSE(f.scope->question_pending()) << c.args;
  }
}

TEST(QuestionTools, ProbeBudget) {
  const char* good_probe = R"({"options":[{"label":"A"},{"label":"B"}],"correctAnswer":"A"})";
  {
    Forms f{scope_with(std::nullopt, 0)};
    // The second round shows that a refusal changes nothing: the budget stays at 0 instead of
    // wrapping around below it, and no question becomes pending.
    for (int i = 0; i < 2; ++i) {
      auto out = f.probe->run(json(good_probe));
      EXPECT_TRUE(out.is_error);
      EXPECT_EQ(text_of(out), kBudgetSpent);
      EXPECT_TRUE(out.details.is_null());
      EXPECT_FALSE(f.scope->question_pending());
      EXPECT_EQ(f.scope->probe_question_budget(), 0u);
    }
  }
  // The first recall takes the budget from 1 to 0 and also leaves a question pending, so both
  // refusals would fit the next call. The budget text is expected, which fixes the order of the
  // two tests in the gate. Running it with both tools shows that the ungraded question is held to
  // the same budget.
  for (bool ask_next : {false, true}) {
    Forms f{scope_with(std::nullopt, 1)};
    EXPECT_FALSE(f.recall->run(json(R"({"correctAnswer":"x"})")).is_error);
    auto next = ask_next ? f.ask->run(json(R"({"question":"q"})")) : f.recall->run(json(R"({"correctAnswer":"x"})"));
    EXPECT_EQ(text_of(next), kBudgetSpent);
  }
  // An invalid call takes nothing from the budget.
  Forms f{scope_with(std::nullopt, 1)};
  EXPECT_TRUE(f.recall->run(json("{}")).is_error);
  EXPECT_EQ(f.scope->probe_question_budget(), 1u);
}

TEST(QuestionTools, OneQuestionPerTurn) {
  const std::string refused =
      "One question per turn: something is already waiting for the learner's answer, so this call was not posed. End "
      "your turn now and let the learner answer.";
  // The posed quiz takes the budget from 3 to 2, so the teach form spends from it too. The three
  // refused calls after it take nothing, which is why 2 is still expected at the end.
  Forms f{scope_with(plan({"a"}), 3)};
  EXPECT_FALSE(f.quiz->run(json(kGoodQuiz)).is_error);
  for (auto out : {f.quiz->run(json(kGoodQuiz)), f.ask->run(json(R"({"question":"q"})")),
                   f.recall->run(json(R"({"correctAnswer":"x"})"))}) {
    EXPECT_TRUE(out.is_error);
    EXPECT_EQ(text_of(out), refused);
  }
  EXPECT_EQ(f.scope->probe_question_budget(), 2u);

  // A wake turn: the transcript's question still waits and the learner has not written.
  auto waiting = TurnScope::seed(record(list({reply("a1", call("q1", "ask_user_question"))})));
  EXPECT_EQ(text_of(AskTool::create(waiting)->run(json(R"({"question":"q"})"))), refused);
  // The same open call is followed here by a message from the learner. That text settles the
  // waiting question even though it is no answer to it, so a new one may be posed.
  auto answered_by_text =
      TurnScope::seed(record(list({reply("a1", call("q1", "ask_user_question")), user("u1", "never mind")})));
  EXPECT_FALSE(AskTool::create(answered_by_text)->run(json(R"({"question":"q"})")).is_error);
}

TEST(QuestionTools, DescriptionsEndWithTheirExample) {
  Forms f{scope_with()};
  EXPECT_TRUE(f.probe->description().starts_with(
      "Pose one graded multiple-choice question. The learner answers in the question dock"));
  EXPECT_TRUE(f.probe->description().ends_with("\n}"));
  // The four backslashes in this literal are two in the description, which is how JSON writes the
  // single backslash of the LaTeX command.
  EXPECT_NE(f.probe->description().find("\n\nExample call:\n{\n  \"question\": \"A net force accelerates a "
                                        "$\\\\SI{2}{kg}$ cart"),
            std::string::npos);
  for (const auto* tool : std::initializer_list<const tools::Tool*>{f.quiz.get(), f.explain.get()}) {
    auto d = tool->description();
    auto at = d.find("\n\nExample call (the nodeId here is illustrative — copy real ids from your session's plan):\n");
    ASSERT_NE(at, std::string::npos) << tool->name();
    // Everything from the first brace after the heading to the end is parsed as one value, so no
    // text may follow the example.
    auto example = json(d.substr(d.find('{', at)));
    // The size is asserted first because the steps below move the iterator to the third member
    // without checking for the end.
    ASSERT_GE(example.size(), 3u);
    // The order holds only while the JSON type keeps members as inserted; sorted by name, "nodeId"
    // would come first and "type" last.
    EXPECT_EQ(example.begin().key(), "type");
    EXPECT_EQ(std::next(example.begin()).key(), "nodeId");
    EXPECT_EQ(std::next(example.begin(), 2).key(), "question");
  }
  EXPECT_NE(f.explain->description().find(R"("nodeId": "binary-search")"), std::string::npos);
  EXPECT_NE(f.quiz->description().find(R"("nodeId": "newtons-second-law")"), std::string::npos);
  // The six spaces before "description" are two for each of three levels of nesting, so this also
  // fixes the indentation.
  EXPECT_NE(f.ask->description().find("\"label\": \"Intuition first (Recommended)\",\n      \"description\""),
            std::string::npos);
  EXPECT_TRUE(f.recall->description().starts_with("Pose one graded free-recall question. THE COMMITMENT RULE:"));
}

TEST(QuestionTools, SchemasAsTheRegistryChecksThem) {
  Forms f{scope_with()};
  // The lists are compared as text, so their order counts. The teach form puts "type" and "nodeId"
  // in front of the probe form's list.
  EXPECT_EQ(compact(f.probe->input_schema()["required"]), R"(["question","options","explanation","correctAnswer"])");
  EXPECT_EQ(compact(f.quiz->input_schema()["required"]),
            R"(["type","nodeId","question","options","explanation","correctAnswer"])");
  EXPECT_EQ(compact(f.explain->input_schema()["required"]), R"(["type","nodeId","question","correctAnswer"])");
  EXPECT_EQ(compact(f.ask->input_schema()["required"]), R"(["question"])");
  EXPECT_EQ(compact(f.probe->input_schema()["properties"]["options"]),
            R"({"type":"array","minItems":2,"items":{"type":"object","properties":{"label":{"type":"string",)"
            R"("description":"What the learner sees (markdown + LaTeX)."},"value":{"type":"string","description":)"
            R"("Stable answer key; defaults to the trimmed label."}},"required":["label"]},"description":"Answer )"
            R"(options. Do NOT add your own 'I don't know' option — the learner always gets that choice )"
            R"(automatically."})");
  // Unknown members are therefore allowed, and the call with "extra" in the table below is valid.
  EXPECT_FALSE(f.probe->input_schema().contains("additionalProperties"));

  struct Case {
    const tools::Tool* tool;
    const char* args;
    bool valid;
  };
  // The table keeps only a pointer into this string, so the string has to outlive the table.
  const std::string multi = R"({"question":"q","options":[{"label":"A"},{"label":"B","value":"b"}],)"
                            R"("explanation":"e","correctAnswer":["A","b"],"multiSelect":true,"extra":1})";
  // The schema and run() draw different lines. A correctAnswer of 2 fails here, although
  // coerce_correct_answer would turn it into the text `2`. A nodeId of `n` passes with no plan in
  // the scope, because the schema asks only for its presence and form. "Check" fails because the
  // enum is case-sensitive, and a single option falls short of minItems.
  const Case cases[] = {
      {f.quiz.get(), kGoodQuiz, true},
      {f.quiz.get(), R"({"nodeId":"a","question":"q","options":[{"label":"A"},{"label":"B"}],"explanation":"e",
                        "correctAnswer":"A"})", false},  // no type
      {f.quiz.get(), R"({"type":"Check","nodeId":"a","question":"q","options":[{"label":"A"},{"label":"B"}],
                        "explanation":"e","correctAnswer":"A"})", false},
      {f.probe.get(), multi.c_str(), true},
      {f.probe.get(), R"({"question":"q","options":[{"label":"A"}],"explanation":"e","correctAnswer":"A"})", false},
      {f.probe.get(), R"({"question":"q","options":[{"value":"A"},{"label":"B"}],"explanation":"e",
                         "correctAnswer":"A"})", false},
      {f.probe.get(), R"({"question":"q","options":[{"label":"A"},{"label":"B"}],"explanation":"e",
                         "correctAnswer":2})", false},
      {f.recall.get(), R"({"question":"q","correctAnswer":"a"})", true},
      {f.explain.get(), R"({"type":"predict","nodeId":"n","question":"q","correctAnswer":"a"})", true},
      {f.ask.get(), R"({"question":"q"})", true},
      {f.ask.get(), R"({"question":"q","options":[{"label":"A","description":"d"},{"label":"B"}]})", true},
      {f.ask.get(), R"({"options":[{"label":"A"},{"label":"B"}]})", false},
  };
  for (const auto& c : cases) {
    // Only the schema is applied and no tool is run, so one Forms serves all the cases without a
    // question becoming pending.
    auto ok = tools::validate::validate_arguments(c.tool->input_schema(), json(c.args));
    EXPECT_EQ(ok.has_value(), c.valid) << c.tool->name() << " " << c.args;
  }
}

}  // namespace
}  // namespace veltrani::agents
