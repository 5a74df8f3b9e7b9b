/*
 * Builds the tools that put a question to the learner: multiple choice, free recall and an
 * ungraded one. The factories join prose and a rendered example into the description the model
 * reads, and input_schema lists the arguments. Each run first checks the arguments and then hands
 * over to posed, the one place here that asks the TurnScope for the turn's question slot. Quiz and
 * recall exist in a probe form and a teach form; the teach form adds type and nodeId in front and
 * checks the node id.
 */
#include "agents/tools/question.h"

#include <set>

#include <fmt/format.h>


namespace veltrani::agents {
namespace {

using core::Json;

constexpr std::string_view kQuestionText = "The single question (markdown + LaTeX).";
constexpr std::string_view kDetailsText = "Optional extra context shown under the question.";

// Opens the description of the multiple-choice tool in its probe form; kQuizProse does so for the
// teach form. The limits stated in these texts are instructions to the model, and what the code
// enforces itself stands in the run methods and the scope.
constexpr std::string_view kProbeProse =
    "Pose one graded multiple-choice question. The learner answers in the question dock; their selection, stated "
    "confidence and free-text thinking come back as this call's result. Grading happens client-side against "
    "`correctAnswer`, and your committed `explanation` is revealed to the learner after they answer, right or wrong. "
    "Posing a valid question ends your turn. One question per turn: ask, wait, and choose the next question from what "
    "the answer revealed.";

constexpr std::string_view kQuizProse =
    "Pose one graded multiple-choice question about a plan node. Commit to the node and the role first: `nodeId` "
    "names the plan node the question is about (a position signal: tagging a question about the next node is how the "
    "lesson moves there), and `type` is the question's role in the teaching cycle. The learner answers in the dock; "
    "their selection, confidence and thinking come back as this call's result. Your committed `explanation` is "
    "revealed after they answer. Posing a valid question ends your turn; one question per turn.";

// The recall tool's probe text; kExplainProse is its teach counterpart. Both state the commitment
// rule that run backs by refusing a blank correctAnswer.
constexpr std::string_view kRecallProse =
    "Pose one graded free-recall question. THE COMMITMENT RULE: `correctAnswer` is the full correct answer in your "
    "own words, reasoning included, committed BEFORE the learner sees the question. In your next reply you grade the "
    "learner's free-text answer strictly against this committed text, and you never revise it after reading their "
    "answer. The learner is shown your commitment when they submit. Their answer, stated confidence and thinking come "
    "back as this call's result. Posing a valid question ends your turn; one question per turn.";

constexpr std::string_view kExplainProse =
    "Pose one graded free-recall question about a plan node. Commit to the node and the role first (`nodeId`, "
    "`type`). Then THE COMMITMENT RULE: `correctAnswer` is the full correct answer in your own words, committed BEFORE "
    "the learner sees the question; in your next reply you grade strictly against it, never revising it, and the "
    "learner sees it when they submit. Their answer, confidence and thinking come back as this call's result. Posing "
    "a valid question ends your turn; one question per turn.";

constexpr std::string_view kAskProse =
    "Ask the learner one UNGRADED question: a preference, a decision, the goal or scope, or a genuine fork with no "
    "right answer. NEVER use it for a question that has a correct answer: in the probe phase every such question is a "
    "graded check through the probe-phase quizzing tool (`probe` or `recall`), and when teaching it goes through "
    "`quiz` or `explain`, since only those give the learner a verdict and a confidence rail. One exception, in the "
    "teach phase only: a check about something that fits no node of the current plan comes here. With `options` the "
    "learner picks from rows and always gets an 'Other' row to type their own answer; without `options` the learner "
    "types freely. List a recommended option first, with the suffix '(Recommended)'. Several questions are several "
    "calls, one per turn, and posing ends the turn.";

constexpr std::string_view kExampleSeparator = "\n\nExample call:\n";
// Used for the teach forms, whose examples carry a made-up node id. The remark in brackets keeps
// the model from copying that id into a real call.
constexpr std::string_view kTaggedExampleSeparator =
    "\n\nExample call (the nodeId here is illustrative — copy real ids from your session's plan):\n";

// The example is rendered as pretty JSON from a Json value, so it stays well formed when its texts
// are edited.
std::string describe(std::string_view prose, std::string_view separator, const Json& example) {
  return std::string(prose) + std::string(separator) + render_example(example);
}

// The leading pairs of a teach example, in the same order as the rows of add_teach_rows, so that
// example and schema agree.
ExamplePairs tagged(std::string_view node_id) {
  return {{"type", "check"}, {"nodeId", std::string(node_id)}};
}

// A row without a value. By the schema text the trimmed label then serves as the answer key, so an
// example's correctAnswer has to repeat a label exactly.
Json label_row(std::string_view label) {
  Json row = Json::object();
  row["label"] = label;
  return row;
}

// Shared by the quiz and ask schemas. At least two entries are required, since a single option
// leaves nothing to choose.
Json options_schema(Json items, std::string_view description) {
  Json s = json_schema::typed("array");
  s["minItems"] = 2;
  s["items"] = std::move(items);
  return json_schema::described(std::move(s), description);
}

// Only label is required; value and the ask tool's description may be left out.
Json row_schema(Json properties) { return json_schema::object(std::move(properties), {"label"}); }

Json boolean_schema(std::string_view description) {
  return json_schema::described(json_schema::typed("boolean"), description);
}

using json_schema::typed;

// The leading "type" and "nodeId" rows of a teach form.
void add_teach_rows(std::vector<SchemaEntry>& entries) {
  // Both rows are required and must be added before all others, because the teach prose tells the
  // model to commit to the node and the role first.
  entries.push_back({"type", type_schema(), true});
  entries.push_back({"nodeId", node_id_schema(), true});
}

// Names the next step, probe_done, because asking again cannot succeed once the budget is spent.
constexpr std::string_view kBudgetSpentText =
    "The probe's question budget is spent, so this question was not posed. Conclude now: call `probe_done` with your "
    "best reading of every strand from the answers you already have, and say one short closing sentence.";

}  // namespace

// ---- outcomes --------------------------------------------------------------

tools::ToolOutcome already_asked() {
  // Concerns only the call that came too late; the question already waiting stays in place.
  return tools::ToolOutcome::error(
      "One question per turn: something is already waiting for the learner's answer, so this call was not posed. End "
      "your turn now and let the learner answer.");
}

tools::ToolOutcome posed(TurnScope& scope) {
  // pose_question both decides and records, so it has to come after all argument checks: a call
  // refused for its arguments must not use up the turn. The quiz, recall and ask tools all call
  // posed as their last step.
  switch (scope.pose_question(true)) {
    // There is no default case, and leaving the switch means success. A new verdict therefore
    // needs its own case here, or it would be reported as posed.
    case PoseVerdict::BudgetSpent: return tools::ToolOutcome::error(std::string(kBudgetSpentText));
    case PoseVerdict::AlreadyAsked: return already_asked();
    case PoseVerdict::Posed: break;
  }
  Json details = Json::object();
  details["posed"] = true;
  return tools::ToolOutcome::text(std::string(kQuestionPosedText)).with_details(std::move(details));
}

// ---- schema fragments and examples -------------------------------------------

core::Json string_schema(std::string_view description) { return json_schema::text(description); }

core::Json node_id_schema() {
  return string_schema(
      "The plan node this question is about — one of the ids your plan tool call validated. A position signal, never "
      "a completion verdict.");
}

core::Json type_schema() {
  // The examples built by tagged use check, so renaming that value means changing both places.
  return json_schema::one_of(
      "string", Json::array({"predict", "check"}),
      "The question's role in the teaching cycle. `predict` fires BEFORE a topic card's mini-lecture and arrives open "
      "in front of the learner; `check` fires AFTER the card's mini-lecture is complete and arrives collapsed behind a "
      "'Check your understanding' invitation that the learner opens at their own pace (in repair after a missed "
      "check, the same roles apply to each small rebuilt step).");
}

ExamplePairs quiz_example_core() {
  // The wrong options come from named mistakes: 2 times 3 is the right 6, 3 divided by 2 gives
  // 1.5, and 2 plus 3 gives 5. The explanation stands before correctAnswer, as the schema asks,
  // and correctAnswer is the first label character for character. Keep these in step when changing
  // the numbers.
  return {
      {"question",
       "A net force accelerates a $\\SI{2}{kg}$ cart at $\\SI{3}{m/s^2}$. How large is the net force?\n\nNewton's "
       "second law: $F = m \\cdot a$."},
      {"options", Json::array({label_row("$\\SI{6}{N}$"), label_row("$\\SI{1.5}{N}$"), label_row("$\\SI{5}{N}$")})},
      {"explanation",
       "$F = m \\cdot a = 2 \\cdot 3 = \\SI{6}{N}$. Choosing $\\SI{1.5}{N}$ divides instead of multiplying; choosing "
       "$\\SI{5}{N}$ adds a mass to an acceleration, which have different units."},
      {"correctAnswer", "$\\SI{6}{N}$"},
  };
}

ExamplePairs recall_example_core() {
  // Shows the length and reasoning expected of a commitment. The figure of 20 holds because 2 to
  // the power of 20 is 1,048,576, just over a million.
  return {
      {"question",
       "In your own words: why does binary search only work on a sorted array, and about how many comparisons can it "
       "need for a million items?"},
      {"correctAnswer",
       "Comparing the target with the middle element tells you which half can still hold it only because the array "
       "is sorted: everything left of the middle is no larger and everything right of it is no smaller, so each "
       "comparison discards half the range. Halving a million items reaches one after about $\\log_2 10^6 \\approx "
       "20$ steps. On unsorted data the middle element says nothing about either half, so nothing can be "
       "discarded."},
  };
}

core::Json example_object(const ExamplePairs& leading, const ExamplePairs& core_pairs) {
  // Leading pairs are written first so that they appear first in the rendered example. If a key
  // stood in both lists, the core value would replace the leading one. The probe forms pass an
  // empty leading list.
  Json out = Json::object();
  for (const auto& [k, v] : leading) out[k] = v;
  for (const auto& [k, v] : core_pairs) out[k] = v;
  return out;
}

// If the dump fails, the description simply ends after the separator; building a tool does not
// fail because of its example.
std::string render_example(const core::Json& value) { return core::dump_pretty(value).value_or(std::string()); }

// ---- QuizTool ----------------------------------------------------------------

std::shared_ptr<QuizTool> QuizTool::probe(std::shared_ptr<TurnScope> scope) {
  // The probe form has no node to refer to, so it takes the plain separator and an example without
  // leading pairs.
  return std::make_shared<QuizTool>(describe(kProbeProse, kExampleSeparator, example_object({}, quiz_example_core())),
                                    std::move(scope), false);
}

// The same core example as the probe form with type and nodeId put in front. The final true turns
// on the extra schema rows and the node id check.
std::shared_ptr<QuizTool> QuizTool::teach(std::shared_ptr<TurnScope> scope) {
  return std::make_shared<QuizTool>(
      describe(kQuizProse, kTaggedExampleSeparator, example_object(tagged("newtons-second-law"), quiz_example_core())),
      std::move(scope), true);
}

core::Json QuizTool::input_schema() const {
  std::vector<SchemaEntry> entries;
  if (teach_form_) add_teach_rows(entries);
  Json rows = Json::object();
  rows["label"] = string_schema("What the learner sees (markdown + LaTeX).");
  rows["value"] = string_schema("Stable answer key; defaults to the trimmed label.");
  Json correct = Json::object();
  Json array_of_strings = typed("array");
  array_of_strings["items"] = typed("string");
  // One correct option may be given as a plain string, several as an array. coerce_correct_answer
  // turns both into one list, so validate handles a single form.
  correct["anyOf"] = Json::array({typed("string"), std::move(array_of_strings)});
  correct["description"] = "The value(s) of the correct option(s), keyed by option value (never a position number).";

  entries.push_back({"question", string_schema(kQuestionText), true});
  entries.push_back({"options",
                     options_schema(row_schema(std::move(rows)),
                                    "Answer options. Do NOT add your own 'I don't know' option — the learner always "
                                    "gets that choice automatically."),
                     true});
  entries.push_back(
      {"multiSelect", boolean_schema("True when several options are correct and the learner must select all of them."),
       false});
  // Listed before correctAnswer on purpose: the reasoning is to be written before the model
  // settles on an answer.
  entries.push_back({"explanation",
                     string_schema("Why the correct answer is correct — revealed to the learner after they answer, "
                                   "right or wrong. Write the reasoning here BEFORE committing to correctAnswer."),
                     true});
  entries.push_back({"correctAnswer", std::move(correct), true});
  entries.push_back({"details", string_schema(kDetailsText), false});
  return object_schema_lenient(std::move(entries));
}

// Gathers every problem instead of stopping at the first, so the model can correct them all in one
// new call. An empty result means the question may be posed.
std::vector<std::string> QuizTool::validate(const core::Json& args) const {
  std::vector<std::string> errors;
  // Stands for an absent member as JSON null, which fails the is_array and is_boolean tests below.
  // It is static so that the reference returned by member stays valid.
  static const Json kMissing;
  auto member = [&](std::string_view key) -> const Json& {
    const Json* m = find_member(args, key);
    return m != nullptr ? *m : kMissing;
  };

  // The answer keys of the options. They stay empty when options is not an array, and then every
  // given answer is reported as unmatched as well.
  std::vector<std::string> keys;
  if (const Json& options = member("options"); options.is_array()) {
    keys = validate_options(options, errors);
  } else {
    errors.emplace_back("options must be an array of {label, value?} objects");
  }

  auto answers = coerce_correct_answer(member("correctAnswer"), keys);
  if (answers.empty()) {
    errors.emplace_back("correctAnswer is required and must not be empty");
  } else {
    std::vector<std::string> valid;
    for (const auto& k : keys) {
      // Blank keys are left out of the suggestions only, since they would be useless to copy.
      if (!k.empty()) valid.push_back(fmt::format("`{}`", k));
    }
    for (const auto& a : answers) {
      // With keys a and b and answers a and c, one error names c and lists a and b as valid. If
      // multiSelect is off, the check below adds a second error, since two distinct answers were
      // given.
      if (std::find(keys.begin(), keys.end(), a) == keys.end()) {
        errors.push_back(fmt::format("correctAnswer `{}` matches no option; valid values are: {} — copy the exact value "
                                     "or label",
                                     a, fmt::join(valid, ", ")));
      }
    }
    const Json& multi = member("multiSelect");
    // get is reached only for a real boolean. A missing multiSelect, or the text "true", counts as
    // off.
    bool multi_on = multi.is_boolean() && multi.get<bool>();
    // The set counts distinct values, so a and a again is still one answer and passes as
    // single-select. With a and b, multiSelect has to be on.
    if (std::set<std::string>(answers.begin(), answers.end()).size() >= 2 && !multi_on) {
      errors.emplace_back(
          "several distinct correctAnswer values with multiSelect off make a single-select question that can never be "
          "answered — either set `multiSelect: true` or keep one correct answer");
    }
  }
  // The probe form has no nodeId row in its schema, so there is nothing to check there.
  if (teach_form_) validate_node_id(*scope_, args, errors);
  return errors;
}

tools::ToolOutcome QuizTool::run(const core::Json& args) {
  auto errors = validate(args);
  if (!errors.empty()) return invalid(name(), errors);
  return posed(*scope_);
}

// ---- RecallTool ----------------------------------------------------------------

std::shared_ptr<RecallTool> RecallTool::probe(std::shared_ptr<TurnScope> scope) {
  return std::make_shared<RecallTool>(
      describe(kRecallProse, kExampleSeparator, example_object({}, recall_example_core())), std::move(scope), false);
}

std::shared_ptr<RecallTool> RecallTool::teach(std::shared_ptr<TurnScope> scope) {
  return std::make_shared<RecallTool>(
      describe(kExplainProse, kTaggedExampleSeparator, example_object(tagged("binary-search"), recall_example_core())),
      std::move(scope), true);
}

core::Json RecallTool::input_schema() const {
  // Without options there is nothing to match the answer against, so the schema needs no
  // explanation row: the committed correctAnswer carries the reasoning itself.
  std::vector<SchemaEntry> entries;
  if (teach_form_) add_teach_rows(entries);
  entries.push_back({"question", string_schema(kQuestionText), true});
  entries.push_back({"correctAnswer",
                     string_schema("THE COMMITMENT: the full correct answer in your own words, reasoning included, "
                                   "committed before the learner sees the question. Grading is strictly against this "
                                   "immutable text."),
                     true});
  entries.push_back({"details", string_schema(kDetailsText), false});
  return object_schema_lenient(std::move(entries));
}

tools::ToolOutcome RecallTool::run(const core::Json& args) {
  std::vector<std::string> errors;
  // The text is trimmed first, so an answer of spaces counts as missing and cannot pass for a
  // commitment.
  if (trimmed_text(args, "correctAnswer").empty()) {
    errors.emplace_back(
        "correctAnswer is required: commit the full correct answer before the learner sees the question");
  }
  // Added to the same list, so a blank answer and a bad node id are reported together.
  if (teach_form_) validate_node_id(*scope_, args, errors);
  if (!errors.empty()) return invalid(name(), errors);
  return posed(*scope_);
}

// ---- AskTool ---------------------------------------------------------------------

std::shared_ptr<AskTool> AskTool::create(std::shared_ptr<TurnScope> scope) {
  // The example follows the tool's own advice: the recommended option comes first and carries the
  // suffix in its label.
  Json first = label_row("Intuition first (Recommended)");
  first["description"] = "Worked examples before the formal definitions.";
  Json second = label_row("Exam coverage first");
  second["description"] = "Follow your course outline topic by topic.";
  Json example = Json::object();
  example["question"] = "Which direction should this lesson lean?";
  example["options"] = Json::array({std::move(first), std::move(second)});
  return std::make_shared<AskTool>(describe(kAskProse, kExampleSeparator, example), std::move(scope));
}

core::Json AskTool::input_schema() const {
  Json rows = Json::object();
  rows["label"] = typed("string");
  rows["value"] = typed("string");
  rows["description"] = string_schema("Optional subtext under the option.");
  // Only question is required. Leaving out options is how the model chooses free text, so it must
  // stay optional.
  return object_schema_lenient({
      {"question", string_schema(kQuestionText), true},
      {"details", string_schema(kDetailsText), false},
      {"options", options_schema(row_schema(std::move(rows)), "Optional choice rows; omit for free-text mode."), false},
      {"multiSelect", boolean_schema("True when the learner may select several options."), false},
  });
}

tools::ToolOutcome AskTool::run(const core::Json& args) {
  // The check runs only when options is an array; otherwise the question goes straight to posed.
  // An empty array still counts as given and is checked.
  if (const Json* options = find_member(args, "options"); options != nullptr && options->is_array()) {
    std::vector<std::string> errors;
    // The returned keys are not needed, because an ungraded question has no correct answer to
    // compare with them; only the errors matter.
    validate_options(*options, errors);
    if (!errors.empty()) return invalid(name(), errors);
  }
  return posed(*scope_);
}

}  // namespace veltrani::agents
