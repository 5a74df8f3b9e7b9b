/*
 * Turns the tool calls of a session record into a list of graded answers. Results are first
 * indexed by call id, then the assistant messages are walked in order and each call is paired with
 * its result. Calls depend on earlier ones: "conclude" grades the targets left by the last
 * "problem", and "grade_response" points back to an "open_response", so the order of messages
 * matters.
 */
#include "store/review/graded.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "core/utf8.h"
#include "store/review/text_list.h"
#include "store/session/json_util.h"

namespace veltrani::store::review {
namespace {

using core::Json;
using detail::find;
using detail::string_member;

// Good for one run, which moves the events out. It keeps pointers into the record, so the record
// must outlive it.
class Reader {
 public:
  explicit Reader(const SessionRecord& record) : rider_(*record.review) {
    for (const auto& m : record.messages) {
      // If two results share a call id, the later one wins. Failed results are left out, so their
      // calls count as unanswered.
      if (const ToolResultMessage* r = m.tool_result(); r != nullptr && !r->is_error) results_[r->tool_call_id] = r;
    }
  }

  std::vector<GradeEvent> run(const SessionRecord& record) {
    for (const auto& m : record.messages) {
      const session::AssistantMessage* reply = m.assistant();
      if (reply == nullptr || reply->generation_failed()) continue;
      for (const Block& b : reply->content) {
        if (const KnownBlock::ToolCall* call = b.as_tool_call()) on_call(*call);
      }
    }
    return std::move(events_);
  }

 private:
  void on_call(const KnownBlock::ToolCall& call) {
    // Noted before the result is looked up, so an open response without a result can still be
    // graded later.
    if (call.name == "open_response") {
      if (auto node = string_member(call.arguments, "nodeId")) {
        std::string_view id = core::utf8::trim(*node);
        if (!id.empty()) open_responses_[call.id] = std::string(id);
      }
    }
    auto found = results_.find(call.id);
    if (found == results_.end()) return;
    const ToolResultMessage& result = *found->second;
    const Json* details = result.details ? &*result.details : nullptr;

    if (call.name == "open_response") {
      const Json* dismissed = details != nullptr ? find(*details, "dismissed") : nullptr;
      auto node = open_responses_.find(call.id);
      if (dismissed != nullptr && dismissed->is_boolean() && dismissed->get<bool>() && node != open_responses_.end()) {
        emit(node->second, ReviewGrade::Miss, call, result);
      }
    } else if (call.name == "problem") {
      auto targets = detail::text_list(details != nullptr ? find(*details, "targets") : nullptr);
      // The call's own argument counts only when the result names no targets.
      if (targets.empty()) targets = detail::text_list(find(call.arguments, "target"));
      targets_ = std::move(targets);
    } else if (call.name == "conclude") {
      std::optional<ReviewGrade> grade;
      if (auto g = string_member(call.arguments, "grade")) grade = parse_review_grade(*g);
      // A dismissed outcome counts as a miss only when no valid grade was given.
      if (!grade && string_member(call.arguments, "outcome") == "dismissed") grade = ReviewGrade::Miss;
      if (grade) {
        for (std::size_t i = 0; i < targets_.size(); ++i) {
          const auto first = targets_.begin() + static_cast<std::ptrdiff_t>(i);
          // Targets a, b, a give one event each for a and b, so a repeat is not taken for a second
          // attempt.
          if (std::find(targets_.begin(), first, targets_[i]) == first) emit(targets_[i], *grade, call, result);
        }
      }
      // Cleared even without a grade, so another "conclude" cannot grade the same problem again.
      targets_.clear();
    } else if (call.name == "grade_response") {
      if (details == nullptr) return;
      auto for_call = string_member(*details, "forCallId");
      auto overall = string_member(*details, "overall");
      if (!for_call || !overall) return;
      auto node = open_responses_.find(std::string(*for_call));
      auto grade = parse_review_grade(*overall);
      if (node != open_responses_.end() && grade) emit(node->second, *grade, call, result);
    }
  }

  void emit(const std::string& node_id, ReviewGrade grade, const KnownBlock::ToolCall& call,
            const ToolResultMessage& result) {
    if (std::find(rider_.node_ids.begin(), rider_.node_ids.end(), node_id) == rider_.node_ids.end()) return;
    // Counted per node across all kinds of call; a third answer is counted but yields no event.
    const std::uint32_t count = ++answers_[node_id];
    if (count > 2) return;
    events_.push_back(GradeEvent{node_id, call.id, result.timestamp, count, grade});
  }

  const ReviewRider& rider_;
  std::unordered_map<std::string, const ToolResultMessage*> results_;
  std::unordered_map<std::string, std::string> open_responses_;  // call id -> node id
  std::vector<std::string> targets_;
  std::unordered_map<std::string, std::uint32_t> answers_;
  std::vector<GradeEvent> events_;
};

}  // namespace

std::vector<GradeEvent> graded_answers(const SessionRecord& record) {
  // Reader dereferences the rider, so a record without one must stop here.
  if (!record.review) return {};
  return Reader(record).run(record);
}

}  // namespace veltrani::store::review
