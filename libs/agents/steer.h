// Marker messages through which the rest of the system speaks into a
// tutoring conversation: background-job results and aborts, the practice
// session's go-ahead and the learner's written thinking, the knowledge-map
// context of a new practice session, the probe's hand-off to planning and
// a problem's dismissal; and the synthetic `conclude` call that closes a
// dismissed problem. Every builder is pure: the caller mints the ids
// (prefix "msg") and passes the timestamp; storing and queueing are the
// caller's. Every marker is displayed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "store/session/message.h"
#include "store/session/record.h"

namespace veltrani::agents::steer {

// What the markers read of a background job's record. Views: the record
// must outlive the call.
struct JobRef {
  std::string_view id;
  std::string_view kind;  // "research", "pdf", "visual", "demo", or another
  std::string_view tool_call_id;
  const core::Json* result = nullptr;  // null when the job has none
};

// A picked proposition of a practice session.
struct Proposition {
  std::string id;
  std::string name;
  std::string statement;
};

// A reasoning chain among the picked propositions.
struct Chain {
  std::vector<std::string> premises;
  std::string conclusion;
};

// Whether a finished job's result counts as failed: a research or pdf
// brief missing or starting with "Research failed:" / "PDF failed:" (byte
// for byte), a demo's "html" or a visual's "svg" missing or empty. Other
// kinds never fail. `result` null stands for a job without a result.
bool job_result_failed(std::string_view kind, const core::Json& result);

// "subagent-steer", id "steer-{job id}", details {jobId, kind, toolCallId,
// result (null when none)}.
store::MarkerMessage job_result_marker(const JobRef& job, std::string at);
// "subagent-abort", the same id as the job's result marker, so at most one
// of the two reaches a session; details {jobId, kind, toolCallId}.
store::MarkerMessage job_abort_marker(const JobRef& job, std::string at);
// "practice-next": the learner's go-ahead for the next problem.
store::MarkerMessage next_problem_marker(std::string id, std::string at);
// "practice-thinking": the learner's written thinking, with the confidence
// in percent when given; details {text, confidence (when given)}.
store::MarkerMessage practice_thinking_marker(std::string id, std::string_view text,
                                              std::optional<std::uint8_t> confidence, std::string at);
// "graph-context": the picked propositions and their chains; details
// {propositions, chains}, both present even when empty.
store::MarkerMessage graph_context_marker(std::string id, std::span<const Proposition> propositions,
                                          std::span<const Chain> chains, std::string at);
// "probe-handoff", id "probe-handoff-{chat id}": one per session.
store::MarkerMessage probe_handoff_marker(std::string_view chat_id, std::string at);
// "problem-dismissed", with no text.
store::MarkerMessage problem_dismissed_marker(std::string id, std::string at);

// The assistant message with a `conclude` call of the outcome "dismissed"
// and its tool result, when the record's last "problem-dismissed" marker
// has no `conclude` call after it; nothing otherwise.
std::optional<std::vector<store::StoredMessage>> synthesize_dismissal_conclude(const store::SessionRecord& record,
                                                                               std::string_view call_id,
                                                                               std::string_view assistant_id,
                                                                               std::string_view result_id,
                                                                               std::string_view at);

}  // namespace veltrani::agents::steer
