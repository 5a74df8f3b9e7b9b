// TurnScope: the state that the tutor's tools and the turn loop share during
// one tutoring turn. Agent assembly seeds one scope per turn from the record
// as loaded (TurnScope::seed), sets the probe budget and rubric style, and
// hands a shared handle to every tutoring tool; the turn loop reads it at
// the turn's start and end. It is never saved: all but the plan tree is
// derived again from the transcript at the next seeding, and the tree
// reaches the record only through the turn loop (dirty_tree).
//
// Every operation takes the one mutex for its own read or write and returns
// copies; nothing is awaited under it and no other lock is taken under it.
// A sequence of calls is not atomic as a whole. No operation fails.
//
// One learner-facing question per turn: the question tools, "open_response"
// and "problem" pose through pose_question, which lets one call pose and
// refuses every later one in the turn. A turn that starts with a question
// still waiting and no learner message since poses none at all.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "agents/plan/tree.h"
#include "store/session/open_response.h"
#include "store/session/record.h"

namespace veltrani::agents {

struct ScopeState {
  // How many more questions the probe may pose; absent means no limit.
  std::optional<std::uint64_t> probe_question_budget;
  // Something put to the learner awaits an answer (left open by the
  // transcript, or posed during this turn).
  bool question_pending = false;
  bool probe_concluded = false;
  bool problem_active = false;
  std::optional<PlanTree> tree;
  // set_tree replaced the tree during this turn; never reset.
  bool tree_dirty = false;
  // The learner's answered open response that no grade has covered yet.
  std::optional<store::AwaitingGrade> awaiting_grade;
  // The built-in rubric for open responses without one (0, 1 or 2);
  // absent reads as 2.
  std::optional<std::uint8_t> rubric_style;
  // The turn began with a question waiting and no learner message after
  // it: nothing may be posed until the learner speaks.
  bool question_left_waiting = false;
  // A learner-facing call was posed during this turn.
  bool question_posed = false;
};

// What pose_question decided.
enum class PoseVerdict {
  Posed,        // one probe question taken (when asked to), question_pending set
  BudgetSpent,  // the probe budget is 0; nothing changed
  AlreadyAsked  // a question was posed this turn or still waits; nothing changed
};

class TurnScope {
 public:
  TurnScope() = default;
  explicit TurnScope(ScopeState state) : state_(std::move(state)) {}

  // question_pending, probe_concluded, problem_active and awaiting_grade from
  // the transcript scans, tree from the record's "tree" (absent when it does
  // not read as a plan), question_left_waiting when a question waits and no
  // learner message follows the reply that asked it. The budget and rubric
  // style stay absent.
  static std::shared_ptr<TurnScope> seed(const store::SessionRecord& record);

  std::optional<PlanTree> tree() const;
  // The version of the current tree, without copying it.
  std::optional<std::uint64_t> tree_version() const;
  // Replaces the tree and marks it dirty.
  void set_tree(PlanTree tree);
  // The tree when set_tree ran during this turn; the same answer every call.
  std::optional<PlanTree> dirty_tree() const;

  std::optional<store::AwaitingGrade> awaiting_grade() const;
  void clear_awaiting_grade();

  // Spends one probe question: true without a budget; false at 0 (nothing
  // changes); otherwise lowers the budget by one.
  bool take_probe_question();

  // The gate of every learner-facing call, as one step: BudgetSpent when
  // `from_probe_budget` and the budget is 0; AlreadyAsked when a question was
  // posed this turn or was left waiting; otherwise takes a probe question
  // (when `from_probe_budget`) and sets question_pending and question_posed.
  PoseVerdict pose_question(bool from_probe_budget);
  // The learner spoke during the turn (steering became a learner message):
  // a question left waiting no longer blocks posing.
  void learner_spoke();

  bool question_pending() const;
  void set_question_pending(bool value);
  bool probe_concluded() const;
  void set_probe_concluded(bool value);
  bool problem_active() const;
  void set_problem_active(bool value);
  std::optional<std::uint64_t> probe_question_budget() const;
  void set_probe_question_budget(std::optional<std::uint64_t> value);
  std::optional<std::uint8_t> rubric_style() const;
  void set_rubric_style(std::optional<std::uint8_t> value);

  // A copy of the whole state.
  ScopeState snapshot() const;

 private:
  mutable std::mutex mu_;
  ScopeState state_;
};

}  // namespace veltrani::agents
