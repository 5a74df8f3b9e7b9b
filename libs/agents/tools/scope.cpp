/*
 * Keeps one turn's state as a single ScopeState behind a mutex. Seeding fills a plain state from
 * transcript scans before the shared object exists, so it needs no lock; from then on reads copy
 * out and writes go in under the mutex. Posing a question tests and updates several fields within
 * one lock hold, which is what lets a single caller win among concurrent tools.
 */
#include "agents/tools/scope.h"

#include "store/session/scans.h"

namespace veltrani::agents {
namespace {

// Whether a learner message follows the latest reply.
bool learner_wrote_since_latest_reply(const store::SessionRecord& record) {
  for (auto it = record.messages.rbegin(); it != record.messages.rend(); ++it) {
    if (it->user() != nullptr) return true;
    if (it->assistant() != nullptr) return false;
  }
  return false;
}

}  // namespace

std::shared_ptr<TurnScope> TurnScope::seed(const store::SessionRecord& record) {
  ScopeState s;
  s.question_pending = store::scans::pending_question(record).has_value();
  s.probe_concluded = store::scans::probe_concluded(record);
  s.problem_active = store::scans::active_practice_problem(record).has_value();
  s.tree = PlanTree::from_record_value(record.tree);
  s.awaiting_grade = store::open_response::awaiting_grade(record);
  // Reads the question_pending set above, so it must come after it. When the learner wrote
  // something other than an answer, the question stays pending but does not block a new one.
  s.question_left_waiting = s.question_pending && !learner_wrote_since_latest_reply(record);
  return std::make_shared<TurnScope>(std::move(s));
}

std::optional<PlanTree> TurnScope::tree() const {
  std::lock_guard lock(mu_);
  return state_.tree;
}

std::optional<std::uint64_t> TurnScope::tree_version() const {
  std::lock_guard lock(mu_);
  if (!state_.tree) return std::nullopt;
  return state_.tree->version;
}

void TurnScope::set_tree(PlanTree tree) {
  std::lock_guard lock(mu_);
  state_.tree = std::move(tree);
  state_.tree_dirty = true;
}

std::optional<PlanTree> TurnScope::dirty_tree() const {
  std::lock_guard lock(mu_);
  // Tests the flag, not the tree: a seeded tree that was not replaced yields nothing here although
  // tree() returns it.
  if (!state_.tree_dirty) return std::nullopt;
  return state_.tree;
}

std::optional<store::AwaitingGrade> TurnScope::awaiting_grade() const {
  std::lock_guard lock(mu_);
  return state_.awaiting_grade;
}

void TurnScope::clear_awaiting_grade() {
  std::lock_guard lock(mu_);
  state_.awaiting_grade.reset();
}

bool TurnScope::take_probe_question() {
  std::lock_guard lock(mu_);
  auto& budget = state_.probe_question_budget;
  if (!budget) return true;
  // The count is unsigned, so this check must precede the decrement; lowering 0 would wrap to a
  // huge budget.
  if (*budget == 0) return false;
  --*budget;
  return true;
}

PoseVerdict TurnScope::pose_question(bool from_probe_budget) {
  std::lock_guard lock(mu_);
  auto& budget = state_.probe_question_budget;
  // Tested before the one-question rule, so a probe that spent its last question gets BudgetSpent
  // on the next try, not AlreadyAsked.
  if (from_probe_budget && budget && *budget == 0) return PoseVerdict::BudgetSpent;
  if (state_.question_posed || state_.question_left_waiting) return PoseVerdict::AlreadyAsked;
  // Lowered only once both refusals are ruled out, so a refused call costs no budget.
  if (from_probe_budget && budget) --*budget;
  state_.question_pending = true;
  // Not cleared by any method here: set_question_pending(false) or learner_spoke leaves the turn's
  // one question used up.
  state_.question_posed = true;
  return PoseVerdict::Posed;
}

void TurnScope::learner_spoke() {
  std::lock_guard lock(mu_);
  state_.question_left_waiting = false;
}

bool TurnScope::question_pending() const {
  std::lock_guard lock(mu_);
  return state_.question_pending;
}

void TurnScope::set_question_pending(bool value) {
  std::lock_guard lock(mu_);
  state_.question_pending = value;
}

bool TurnScope::probe_concluded() const {
  std::lock_guard lock(mu_);
  return state_.probe_concluded;
}

void TurnScope::set_probe_concluded(bool value) {
  std::lock_guard lock(mu_);
  state_.probe_concluded = value;
}

bool TurnScope::problem_active() const {
  std::lock_guard lock(mu_);
  return state_.problem_active;
}

void TurnScope::set_problem_active(bool value) {
  std::lock_guard lock(mu_);
  state_.problem_active = value;
}

std::optional<std::uint64_t> TurnScope::probe_question_budget() const {
  std::lock_guard lock(mu_);
  return state_.probe_question_budget;
}

void TurnScope::set_probe_question_budget(std::optional<std::uint64_t> value) {
  std::lock_guard lock(mu_);
  state_.probe_question_budget = value;
}

std::optional<std::uint8_t> TurnScope::rubric_style() const {
  std::lock_guard lock(mu_);
  return state_.rubric_style;
}

void TurnScope::set_rubric_style(std::optional<std::uint8_t> value) {
  std::lock_guard lock(mu_);
  state_.rubric_style = value;
}

// Copies under one lock, so the fields agree with each other, which separate getter calls cannot
// promise.
ScopeState TurnScope::snapshot() const {
  std::lock_guard lock(mu_);
  return state_;
}

}  // namespace veltrani::agents
