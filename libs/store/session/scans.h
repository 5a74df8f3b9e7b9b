// Pure scans over a session's transcript that read back the tutor's state:
// the probe, the question waiting for the learner, the open practice
// problem, the phase. Each is linear in the transcript.
//
// Shared terms: a reply is complete when it records no failed generation;
// a call's result is the FIRST tool result of the whole transcript that
// names it; a clean result has "isError" false. Raw items are never
// replies, results or markers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "store/session/record.h"

namespace veltrani::store {

struct PendingQuestion {
  std::string message_id;
  std::string call_id;
  std::string tool_name;
  core::Json arguments;
};

struct ActiveProblem {
  std::string call_id;
  core::Json arguments;
};

enum class SessionPhase { Probe, Plan, Teach, Practice };
// "probe", "plan", "teach", "practice".
std::string_view phase_name(SessionPhase p);

namespace names {

// "quiz", "probe", "recall", "explain", "open_response", "ask_user_question".
bool is_question_tool(std::string_view tool_name);

}  // namespace names

namespace scans {

// The quote of the last message when it is a learner's explain request.
std::optional<UserQuote> explain_request(const SessionRecord& record);
// The quotes of every explain request, in order.
std::vector<UserQuote> explain_quotes(const SessionRecord& record);
// Index of the first complete reply holding a "probe_done" call with a
// clean result.
std::optional<std::size_t> first_clean_probe_done_index(const SessionRecord& record);
bool probe_concluded(const SessionRecord& record);
// Question calls of complete replies before the probe ended (all so far
// while it runs), except those whose result is an error.
std::uint64_t probe_questions_posed(const SessionRecord& record);
// The first question call of the latest reply (when complete) that no later
// tool result answers.
std::optional<PendingQuestion> pending_question(const SessionRecord& record);
// (call id, tool name) when the latest complete reply holds this question
// call and no later result answers it.
std::optional<std::pair<std::string_view, std::string_view>> dangling_question_call(const SessionRecord& record,
                                                                                     std::string_view call_id);
// The latest cleanly answered "problem" call, unless a clean "conclude" or
// a "problem-dismissed" marker came after its reply.
std::optional<ActiveProblem> active_practice_problem(const SessionRecord& record);
// The last message is a tool result whose details hold "dismissed": true,
// or a "problem-dismissed" marker.
bool ends_in_dismissal(const SessionRecord& record);
SessionPhase phase(const SessionRecord& record);

}  // namespace scans
}  // namespace veltrani::store
