/*
 * Derives the tutor's state from the transcript alone, keeping nothing between calls. Most scans
 * first narrow messages to complete replies, then walk their tool calls and pair each call with a
 * result by id. Two pairings are in use: FirstResults looks at the whole transcript and also tells
 * clean results from errors, while results_after asks only whether some result follows a given
 * reply. The probe scans share first_clean_probe_done, and phase builds on it in turn. The lookups
 * hold views and pointers into the record, so it must stay unchanged while a scan runs.
 */
#include "store/session/scans.h"

#include <array>
#include <unordered_map>
#include <unordered_set>

#include "store/session/json_util.h"

namespace veltrani::store {
namespace {

using core::Json;

const session::AssistantMessage* complete_reply(const StoredMessage& m) {
  const auto* r = m.assistant();
  return r != nullptr && !r->generation_failed() ? r : nullptr;
}

// Visits the calls in content order and cannot be stopped early. Callers that want one match
// therefore keep a flag or pointer that later calls do not overwrite.
template <typename F>
void for_each_call(const session::AssistantMessage& reply, F&& f) {
  for (const Block& b : reply.content) {
    if (const auto* call = b.as_tool_call()) f(*call);
  }
}

// toolCallId -> the first tool result naming it.
class FirstResults {
 public:
  explicit FirstResults(const SessionRecord& record) {
    for (const auto& m : record.messages) {
      // emplace leaves an existing key alone, which is what makes the first result win: an error
      // followed by a clean result for the same call still counts as an error.
      if (const auto* r = m.tool_result()) map_.emplace(r->tool_call_id, r);
    }
  }
  const ToolResultMessage* of(std::string_view call_id) const {
    auto it = map_.find(call_id);
    return it == map_.end() ? nullptr : it->second;
  }
  bool clean(std::string_view call_id) const {
    const auto* r = of(call_id);
    return r != nullptr && !r->is_error;
  }

 private:
  // Keys and values point into the record's messages, so adding or removing messages while this
  // object lives would leave them dangling.
  std::unordered_map<std::string_view, const ToolResultMessage*> map_;
};

// Failed replies count here as well. The callers test for completeness afterwards, so a failed
// latest reply means no open question, and the scan does not fall back to an older one.
std::optional<std::size_t> latest_reply(const SessionRecord& record) {
  for (std::size_t i = record.messages.size(); i-- > 0;) {
    if (record.messages[i].assistant() != nullptr) return i;
  }
  return std::nullopt;
}

std::optional<std::size_t> first_clean_probe_done(const SessionRecord& record, const FirstResults& results) {
  for (std::size_t i = 0; i < record.messages.size(); ++i) {
    const auto* reply = complete_reply(record.messages[i]);
    if (reply == nullptr) continue;
    bool found = false;
    for_each_call(*reply, [&](const KnownBlock::ToolCall& c) {
      found = found || (c.name == "probe_done" && results.clean(c.id));
    });
    if (found) return i;
  }
  return std::nullopt;
}

// Ids of the tool results after position `after`.
std::unordered_set<std::string_view> results_after(const SessionRecord& record, std::size_t after) {
  std::unordered_set<std::string_view> ids;
  for (std::size_t i = after + 1; i < record.messages.size(); ++i) {
    if (const auto* r = record.messages[i].tool_result()) ids.insert(r->tool_call_id);
  }
  return ids;
}

}  // namespace

std::string_view phase_name(SessionPhase p) {
  switch (p) {
    case SessionPhase::Probe: return "probe";
    case SessionPhase::Plan: return "plan";
    case SessionPhase::Teach: return "teach";
    case SessionPhase::Practice: return "practice";
  }
  return "probe";
}

namespace names {

bool is_question_tool(std::string_view name) {
  constexpr std::array<std::string_view, 6> kTools{"quiz", "probe", "recall", "explain", "open_response",
                                                   "ask_user_question"};
  for (std::string_view t : kTools) {
    if (t == name) return true;
  }
  return false;
}

}  // namespace names

namespace scans {

std::optional<UserQuote> explain_request(const SessionRecord& record) {
  if (record.messages.empty()) return std::nullopt;
  const auto* u = record.messages.back().user();
  if (u == nullptr || !u->is_explain()) return std::nullopt;
  return u->quote();
}

std::vector<UserQuote> explain_quotes(const SessionRecord& record) {
  std::vector<UserQuote> out;
  for (const auto& m : record.messages) {
    if (const auto* u = m.user(); u != nullptr && u->is_explain()) out.push_back(*u->quote());
  }
  return out;
}

std::optional<std::size_t> first_clean_probe_done_index(const SessionRecord& record) {
  return first_clean_probe_done(record, FirstResults(record));
}

bool probe_concluded(const SessionRecord& record) { return first_clean_probe_done_index(record).has_value(); }

std::uint64_t probe_questions_posed(const SessionRecord& record) {
  FirstResults results(record);
  // The end is exclusive, so questions in the reply that concludes the probe are not counted.
  // Without a conclusion the whole transcript is counted.
  const std::size_t end = first_clean_probe_done(record, results).value_or(record.messages.size());
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < end; ++i) {
    const auto* reply = complete_reply(record.messages[i]);
    if (reply == nullptr) continue;
    for_each_call(*reply, [&](const KnownBlock::ToolCall& c) {
      if (!names::is_question_tool(c.name)) return;
      const auto* r = results.of(c.id);
      // A question still without a result counts as posed; only an error result removes it.
      if (r == nullptr || !r->is_error) ++n;
    });
  }
  return n;
}

std::optional<PendingQuestion> pending_question(const SessionRecord& record) {
  auto at = latest_reply(record);
  if (!at) return std::nullopt;
  const auto* reply = complete_reply(record.messages[*at]);
  if (reply == nullptr) return std::nullopt;
  // An error result also counts as an answer here, because only the id is collected.
  auto answered = results_after(record, *at);
  for (const Block& b : reply->content) {
    const auto* c = b.as_tool_call();
    if (c != nullptr && names::is_question_tool(c->name) && !answered.contains(c->id)) {
      return PendingQuestion{reply->id, c->id, c->name, c->arguments};
    }
  }
  return std::nullopt;
}

std::optional<std::pair<std::string_view, std::string_view>> dangling_question_call(const SessionRecord& record,
                                                                                     std::string_view call_id) {
  auto at = latest_reply(record);
  if (!at) return std::nullopt;
  const auto* reply = complete_reply(record.messages[*at]);
  if (reply == nullptr) return std::nullopt;
  if (results_after(record, *at).contains(call_id)) return std::nullopt;
  for (const Block& b : reply->content) {
    const auto* c = b.as_tool_call();
    if (c != nullptr && c->id == call_id && names::is_question_tool(c->name)) {
      // Both views are taken from the record's own call, not from the call_id argument, so they
      // remain valid after the caller's string is gone but not after the record changes.
      return std::pair<std::string_view, std::string_view>(c->id, c->name);
    }
  }
  return std::nullopt;
}

// Works in two passes: backwards to the newest reply with a cleanly answered problem, then
// forwards from there to see whether something closed it. A problem whose result is missing or an
// error is passed over, so an earlier one can still be the active one.
std::optional<ActiveProblem> active_practice_problem(const SessionRecord& record) {
  FirstResults results(record);
  const KnownBlock::ToolCall* problem = nullptr;
  std::size_t problem_at = 0;
  for (std::size_t i = record.messages.size(); i-- > 0 && problem == nullptr;) {
    const auto* reply = complete_reply(record.messages[i]);
    if (reply == nullptr) continue;
    for_each_call(*reply, [&](const KnownBlock::ToolCall& c) {
      // Replies are visited newest first but calls within a reply in order, so the null check
      // makes the first clean problem of that reply win.
      if (problem == nullptr && c.name == "problem" && results.clean(c.id)) {
        problem = &c;
        problem_at = i;
      }
    });
  }
  if (problem == nullptr) return std::nullopt;
  // Starting after the problem's reply keeps a dismissal or conclusion of an earlier problem from
  // closing this one.
  for (std::size_t i = problem_at + 1; i < record.messages.size(); ++i) {
    const StoredMessage& m = record.messages[i];
    if (const auto* mk = m.marker(); mk != nullptr && mk->custom_type == "problem-dismissed") return std::nullopt;
    const auto* reply = complete_reply(m);
    if (reply == nullptr) continue;
    bool concluded = false;
    for_each_call(*reply, [&](const KnownBlock::ToolCall& c) {
      // A conclude call that failed or has no result yet leaves the problem open.
      concluded = concluded || (c.name == "conclude" && results.clean(c.id));
    });
    if (concluded) return std::nullopt;
  }
  return ActiveProblem{problem->id, problem->arguments};
}

bool ends_in_dismissal(const SessionRecord& record) {
  if (record.messages.empty()) return false;
  const StoredMessage& last = record.messages.back();
  if (const auto* r = last.tool_result()) {
    if (!r->details || !r->details->is_object()) return false;
    const Json* d = detail::find(*r->details, "dismissed");
    // The type is tested before the value is read, so a text such as "yes" is simply not a
    // dismissal.
    return d != nullptr && d->is_boolean() && d->get<bool>();
  }
  if (const auto* mk = last.marker()) return mk->custom_type == "problem-dismissed";
  return false;
}

// The order of the tests sets the priority. Practice depends on the record's kind alone, and
// teaching outranks the probe: one complete reply with a quiz, explain or open_response call
// naming a node is enough, whether or not the call has a result or the probe was concluded.
SessionPhase phase(const SessionRecord& record) {
  if (record.is_practice()) return SessionPhase::Practice;
  for (const auto& m : record.messages) {
    const auto* reply = complete_reply(m);
    if (reply == nullptr) continue;
    bool teaching = false;
    for_each_call(*reply, [&](const KnownBlock::ToolCall& c) {
      if (c.name != "quiz" && c.name != "explain" && c.name != "open_response") return;
      auto node = detail::string_member(c.arguments, "nodeId");
      teaching = teaching || (node && !node->empty());
    });
    if (teaching) return SessionPhase::Teach;
  }
  return probe_concluded(record) ? SessionPhase::Plan : SessionPhase::Probe;
}

}  // namespace scans
}  // namespace veltrani::store
