// The tools that put one question to the learner, in five forms:
//   "probe" / "quiz"     QuizTool, graded multiple choice (probe / teach form)
//   "recall" / "explain" RecallTool, graded free recall with a committed answer
//   "ask_user_question"  AskTool, one ungraded question, with or without rows
// Teach forms tag the question with a node of the turn's plan ("nodeId").
//
// A call that passes the checks poses the question through the scope's gate
// (TurnScope::pose_question): it spends a probe question when the scope has
// a budget, sets question_pending, and answers "Question posed. ..."; the
// turn loop then ends the turn. A call with problems poses nothing and
// answers every problem at once. All forms are execution class 1 and
// sequential; their descriptions end with a worked example call.
//
// The argument checks shared with other tools (option rows, the plan node,
// the committed answer) append problems to the caller's list and never stop
// at the first.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/tools/scope.h"
#include "agents/tools/tools.h"

namespace veltrani::agents {

class QuizTool final : public InstantTool {
 public:
  static std::shared_ptr<QuizTool> probe(std::shared_ptr<TurnScope> scope);
  static std::shared_ptr<QuizTool> teach(std::shared_ptr<TurnScope> scope);

  std::string_view name() const override { return teach_form_ ? "quiz" : "probe"; }
  std::string description() const override { return description_text_; }
  core::Json input_schema() const override;
  tools::ExecutionClass execution_class() const override { return tools::ExecutionClass::Interactive; }
  bool sequential() const override { return true; }
  tools::ToolOutcome run(const core::Json& args) override;

  // Every problem of a multiple-choice call, in check order.
  std::vector<std::string> validate(const core::Json& args) const;

  QuizTool(std::string description_text, std::shared_ptr<TurnScope> scope, bool teach_form)
      : description_text_(std::move(description_text)), scope_(std::move(scope)), teach_form_(teach_form) {}

 private:
  std::string description_text_;
  std::shared_ptr<TurnScope> scope_;
  bool teach_form_;
};

class RecallTool final : public InstantTool {
 public:
  static std::shared_ptr<RecallTool> probe(std::shared_ptr<TurnScope> scope);
  static std::shared_ptr<RecallTool> teach(std::shared_ptr<TurnScope> scope);

  std::string_view name() const override { return teach_form_ ? "explain" : "recall"; }
  std::string description() const override { return description_text_; }
  core::Json input_schema() const override;
  tools::ExecutionClass execution_class() const override { return tools::ExecutionClass::Interactive; }
  bool sequential() const override { return true; }
  tools::ToolOutcome run(const core::Json& args) override;

  RecallTool(std::string description_text, std::shared_ptr<TurnScope> scope, bool teach_form)
      : description_text_(std::move(description_text)), scope_(std::move(scope)), teach_form_(teach_form) {}

 private:
  std::string description_text_;
  std::shared_ptr<TurnScope> scope_;
  bool teach_form_;
};

class AskTool final : public InstantTool {
 public:
  // `new` in the tool's own vocabulary; a C++ keyword, hence the name.
  static std::shared_ptr<AskTool> create(std::shared_ptr<TurnScope> scope);

  std::string_view name() const override { return "ask_user_question"; }
  std::string description() const override { return description_text_; }
  core::Json input_schema() const override;
  tools::ExecutionClass execution_class() const override { return tools::ExecutionClass::Interactive; }
  bool sequential() const override { return true; }
  tools::ToolOutcome run(const core::Json& args) override;

  AskTool(std::string description_text, std::shared_ptr<TurnScope> scope)
      : description_text_(std::move(description_text)), scope_(std::move(scope)) {}

 private:
  std::string description_text_;
  std::shared_ptr<TurnScope> scope_;
};

// ---- outcomes --------------------------------------------------------------

// Poses through the scope's gate, spending a probe question when there is a
// budget: "Question posed. ..." with details {"posed": true}; the
// budget-spent refusal at a spent budget; the one-question refusal when a
// question was posed this turn or was left waiting.
tools::ToolOutcome posed(TurnScope& scope);

// The refusal of a learner-facing call while something already waits for
// the learner (one question per turn).
tools::ToolOutcome already_asked();

// "Question posed. The learner is answering it now; this turn ends here."
inline constexpr std::string_view kQuestionPosedText =
    "Question posed. The learner is answering it now; this turn ends here.";

// ---- schema fragments and worked examples ----------------------------------

// {"type": "string", "description": d}
core::Json string_schema(std::string_view description);
// string_schema of the plan-node description.
core::Json node_id_schema();
// {"type": "string", "enum": ["predict", "check"], "description": ...}
core::Json type_schema();

using ExamplePairs = std::vector<std::pair<std::string, core::Json>>;
ExamplePairs quiz_example_core();
ExamplePairs recall_example_core();
// The leading pairs, then the core pairs, in order.
core::Json example_object(const ExamplePairs& leading, const ExamplePairs& core_pairs);
// Two-space indented JSON, non-ASCII unescaped; empty when it cannot be written.
std::string render_example(const core::Json& value);

// ---- argument checks -------------------------------------------------------

// One answer key per row, in row order: the trimmed "value" when that is a
// non-empty text, else the trimmed "label", the empty text for a row without
// a label. Appends "option {i} has an empty label" and "options must be
// distinct: `{key}` resolves twice".
std::vector<std::string> validate_options(const core::Json& options, std::vector<std::string>& errors);

// The trimmed "nodeId" must name a node of the scope's tree exactly.
void validate_node_id(const TurnScope& scope, const core::Json& args, std::vector<std::string>& errors);

// The committed answer of a multiple-choice call as answer keys, whatever
// its shape: a text (a key as it stands, a JSON array in a text, or one
// text), an array of texts, or a scalar's JSON text. Texts are trimmed and
// lose one pair of wrapping quotes unless they are keys already; empties are
// dropped; repeats stay. `value` is null when the member is missing.
std::vector<std::string> coerce_correct_answer(const core::Json& value, const std::vector<std::string>& keys);

// Drops one pair of matching apostrophes or double quotes around `s`.
std::string strip_wrapping_quotes(std::string_view s);

}  // namespace veltrani::agents
