/*
 * Builds the marker messages that steer a tutoring conversation from outside: job results and
 * aborts, practice steps, map context and hand-offs. The public builders compose the text and the
 * JSON details, and pass both to `marker`. For a job result, `job_result_failed` decides between
 * the success and the failure wording. `synthesize_dismissal_conclude` works the other way: it
 * searches a record for the newest marker that `problem_dismissed_marker` makes and, if no
 * conclude call follows it, returns a call and result pair to close the problem. Ids and
 * timestamps come from the caller or are derived from job and chat ids, so equal inputs give equal
 * messages.
 */
#include "agents/steer.h"

#include <utility>

namespace veltrani::agents::steer {
namespace {

using core::Json;

// The one place where markers are put together; each is made displayable, including those with
// empty content.
store::MarkerMessage marker(std::string id, std::string_view custom_type, std::string content,
                            std::optional<Json> details, std::string at) {
  store::MarkerMessage m;
  m.id = std::move(id);
  m.custom_type = std::string(custom_type);
  m.content = std::move(content);
  m.display = true;
  m.details = std::move(details);
  m.timestamp = std::move(at);
  return m;
}

// The member `key` of a result when it is a string.
const std::string* string_member(const Json& result, std::string_view key) {
  // The returned pointer refers into `result`, so it is valid only while that Json lives
  // unchanged. A null or other non-object result yields nullptr, which callers treat as a missing
  // member.
  if (!result.is_object()) return nullptr;
  const auto it = result.find(key);
  return it != result.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

std::string string_or(const Json& result, std::string_view key, std::string_view fallback) {
  const auto* s = string_member(result, key);
  return s ? *s : std::string(fallback);
}

// A brief fails when it is missing or, being at least as long as the
// failure prefix, starts with it.
bool brief_failed(const Json& result, std::string_view prefix) {
  // An empty brief is present and shorter than the prefix, so it does not count as failed. "PDF
  // failed: no such file" does. The comparison is exact, so a prefix later in the text or in other
  // letter case is ignored.
  const auto* brief = string_member(result, "brief");
  return !brief || (brief->size() >= prefix.size() && brief->starts_with(prefix));
}

bool artifact_failed(const Json& result, std::string_view key) {
  // Stricter than the brief test: an empty string also fails, since there would be nothing to
  // show.
  const auto* artifact = string_member(result, key);
  return !artifact || artifact->empty();
}

std::string result_text(std::string_view kind, const Json& result) {
  const bool failed = job_result_failed(kind, result);
  // Missing texts become empty, so a failed job without a brief still gets its full instruction
  // with nothing after it.
  const std::string brief = string_or(result, "brief", "");
  const std::string notes = string_or(result, "notes", "");
  // pdf and research append the brief, while demo and visual append only the notes. The html or
  // svg itself stays out of the text and travels in the marker's details.
  if (kind == "pdf") {
    if (failed) {
      return "[background result: pdf] The PDF reading job failed. Say so plainly; ask the learner about the file or "
             "re-dispatch if the path or question was the problem.\n\n" +
             brief;
    }
    return "[background result: pdf] The reading brief for " + string_or(result, "path", "") +
           " arrived. Use it with its page citations.\n\n" + brief;
  }
  if (kind == "research") {
    if (failed) {
      return "[background result: research] The research job failed — no usable brief. Say so plainly and fall back "
             "to your own knowledge, or re-dispatch with a tighter question.\n\n" +
             brief;
    }
    return "[background result: research] The research brief for your earlier question arrived. Weave its findings "
           "into the lesson where they belong, and surface its source citations when you use them.\n\n" +
           brief;
  }
  if (kind == "demo") {
    if (failed) {
      return "[background result: demo] The demo build failed verification and was not delivered. Teach the concept "
             "in prose, or re-dispatch with a tighter brief (a re-call produces a new version). Builder notes: " +
             notes;
    }
    return "[background result: demo] The interactive demo \"" + string_or(result, "title", "demo") +
           "\" is built, tested, and now embedded in the lesson. Teach with it: reference its controls and readouts "
           "by name — an artifact never pointed at is decoration. Builder notes: " +
           notes;
  }
  if (kind == "visual") {
    if (failed) {
      return "[background result: visual] The figure job failed — nothing was delivered. Fall back to prose or an "
             "inline diagram, or re-dispatch with a tighter brief. Maker notes: " +
             notes;
    }
    return "[background result: visual] The figure you briefed is finished and now shown in the lesson. Reference it "
           "as you teach — point at its labels by name. Maker notes: " +
           notes;
  }
  // Reached for a kind with no wording of its own. `job_result_failed` is false for such a kind,
  // so the sentence claims no more than that the job finished.
  return "[background result: " + std::string(kind) + "] A background job finished.";
}

std::string abort_text(std::string_view kind) {
  std::string_view what;
  // Each phrase holds both the job's name and what will not arrive, so it fits the one shared
  // sentence below. An empty `what` means the kind is unknown, and the kind itself is put into a
  // more general sentence.
  if (kind == "pdf") what = "PDF reading job; no brief is coming";
  if (kind == "visual") what = "figure job; no figure is coming";
  if (kind == "demo") what = "demo build; no demo is coming";
  if (kind == "research") what = "research job; no brief is coming";
  if (what.empty()) {
    return "[background job aborted] The learner ended this " + std::string(kind) +
           " job; no result is coming. Acknowledge that in one sentence and continue; re-dispatching later is "
           "allowed.";
  }
  return "[background job aborted] The learner ended this " + std::string(what) +
         ". Acknowledge that in one sentence and continue without the result; re-dispatching later is allowed.";
}

// The members shared by result and abort markers, which tie a marker to its job and to the tool
// call that started it.
Json job_details(const JobRef& job) {
  return Json{{"jobId", job.id}, {"kind", job.kind}, {"toolCallId", job.tool_call_id}};
}

bool calls_conclude(const store::StoredMessage& m) {
  // Null for messages that are not from the assistant, so a tool result named "conclude" does not
  // count. Only the presence of the call is tested, not whether it succeeded.
  const auto* reply = m.assistant();
  if (!reply) return false;
  for (const auto& block : reply->content) {
    const auto* call = block.as_tool_call();
    if (call && call->name == "conclude") return true;
  }
  return false;
}

// The text the `conclude` tool answers a successful call with.
constexpr std::string_view kConcludedText =
    "Problem concluded; the committed solution is now on screen. Closing words about their work are fine, once and "
    "addressed to them directly — if you already delivered them in this reply, stop with no further text — then END "
    "YOUR TURN with no further tool calls. Never pose the next problem in this same reply — it waits for their "
    "explicit go-ahead. Between problems, answer their questions about the concluded one.";

}  // namespace

bool job_result_failed(std::string_view kind, const Json& result) {
  // These prefixes and member names must match what the jobs write into their results; a changed
  // prefix would turn a failed brief into a success text.
  if (kind == "pdf") return brief_failed(result, "PDF failed:");
  if (kind == "research") return brief_failed(result, "Research failed:");
  if (kind == "demo") return artifact_failed(result, "html");
  if (kind == "visual") return artifact_failed(result, "svg");
  return false;
}

store::MarkerMessage job_result_marker(const JobRef& job, std::string at) {
  static const Json kNoResult;
  // A job without a result is handled as a null one. For the four known kinds that counts as
  // failed, because the expected member is missing, and "result" in the details is then null.
  const Json& result = job.result ? *job.result : kNoResult;
  Json details = job_details(job);
  details["result"] = result;
  // The id depends on the job alone, and `job_abort_marker` uses the same form: job "7" gives
  // "steer-7" in both cases. The custom type is what tells a result from an abort.
  return marker("steer-" + std::string(job.id), "subagent-steer", result_text(job.kind, result), std::move(details),
                std::move(at));
}

store::MarkerMessage job_abort_marker(const JobRef& job, std::string at) {
  return marker("steer-" + std::string(job.id), "subagent-abort", abort_text(job.kind), job_details(job),
                std::move(at));
}

store::MarkerMessage next_problem_marker(std::string id, std::string at) {
  return marker(std::move(id), "practice-next",
                "[next problem] That's my explicit go-ahead: pose the next problem per your selection rules — or, if "
                "the arc is complete (retests done), wrap the session up in text instead.",
                std::nullopt, std::move(at));
}

store::MarkerMessage practice_thinking_marker(std::string id, std::string_view text,
                                              std::optional<std::uint8_t> confidence, std::string at) {
  std::string content = "[Your thinking] " + std::string(text);
  Json details = {{"text", text}};
  if (confidence) {
    // `to_string` promotes the byte to int, so 70 prints as "(confidence: 70%)" and not as a
    // character. Without a confidence, both this line and the details member are left out, so
    // absent stays distinct from zero.
    content += "\n\n(confidence: " + std::to_string(*confidence) + "%)";
    details["confidence"] = static_cast<unsigned>(*confidence);
  }
  return marker(std::move(id), "practice-thinking", std::move(content), std::move(details), std::move(at));
}

store::MarkerMessage graph_context_marker(std::string id, std::span<const Proposition> propositions,
                                          std::span<const Chain> chains, std::string at) {
  std::string content =
      "[session context — picked from your knowledge map] This practice session exercises the following "
      "propositions (the bracketed ids are what the problem tool's `target` field takes):\n";
  // The text is for the model and the details repeat the same picks as data; both are filled in
  // one loop so their order agrees.
  Json listed = Json::array();
  for (const auto& p : propositions) {
    content += "\n[" + p.id + "] " + p.name + ": " + p.statement;
    listed.push_back(Json{{"id", p.id}, {"name", p.name}, {"statement", p.statement}});
  }
  Json chain_list = Json::array();
  // The heading appears only when there are chains, but "chains" in the details is an array in
  // either case.
  if (!chains.empty()) content += "\n\nReasoning chains among the picks (context, not tags):\n";
  for (const auto& c : chains) {
    content += "\n";
    // Premises A and B with conclusion C become the line "A + B → C".
    for (std::size_t i = 0; i < c.premises.size(); ++i) {
      if (i > 0) content += " + ";
      content += c.premises[i];
    }
    content += " → " + c.conclusion;
    chain_list.push_back(Json{{"premises", c.premises}, {"conclusion", c.conclusion}});
  }
  Json details = {{"propositions", std::move(listed)}, {"chains", std::move(chain_list)}};
  return marker(std::move(id), "graph-context", std::move(content), std::move(details), std::move(at));
}

store::MarkerMessage probe_handoff_marker(std::string_view chat_id, std::string at) {
  // Derived from the chat id, so a repeated hand-off for one chat carries the same id.
  return marker("probe-handoff-" + std::string(chat_id), "probe-handoff",
                "[probe complete — begin planning] Plan the full teaching arc from my measured understanding to my "
                "goal. Re-read the teaching method first: identify the foundational truths I already hold, design the "
                "motivated derivation from exactly there, and think it through properly before acting. Then author "
                "the plan map and present it — I'll accept it or ask for changes.",
                std::nullopt, std::move(at));
}

store::MarkerMessage problem_dismissed_marker(std::string id, std::string at) {
  // The content is empty because the custom type carries the whole meaning.
  // `synthesize_dismissal_conclude` searches for this exact string, so the two must change
  // together.
  return marker(std::move(id), "problem-dismissed", "", std::nullopt, std::move(at));
}

std::optional<std::vector<store::StoredMessage>> synthesize_dismissal_conclude(const store::SessionRecord& record,
                                                                               std::string_view call_id,
                                                                               std::string_view assistant_id,
                                                                               std::string_view result_id,
                                                                               std::string_view at) {
  const auto& messages = record.messages;
  auto dismissal = messages.rend();
  // Searches from the end so that the newest dismissal is found; older ones belong to earlier
  // problems.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    const auto* m = it->marker();
    if (m && m->custom_type == "problem-dismissed") {
      dismissal = it;
      break;
    }
  }
  if (dismissal == messages.rend()) return std::nullopt;
  // `base()` of a reverse iterator points one past its element, so the scan starts right after the
  // marker: with five messages and the marker at index 2, it checks 3 and 4. A conclude before the
  // marker is ignored, while one after it means the problem is already closed and nothing is made.
  for (auto it = dismissal.base(); it != messages.end(); ++it) {
    if (calls_conclude(*it)) return std::nullopt;
  }

  // Shaped like the arguments of a real conclude call. The unknown rung and miss class are given
  // as explicit nulls, and retest is true because the problem was left unsolved.
  Json arguments = {{"outcome", "dismissed"},
                    {"verdict", "The learner dismissed the problem without concluding it."},
                    {"rung", nullptr},
                    {"missClass", nullptr},
                    {"retest", true}};
  store::session::AssistantMessage call;
  call.id = std::string(assistant_id);
  call.content.push_back(store::Block::tool_call(std::string(call_id), "conclude", std::move(arguments)));
  call.timestamp = std::string(at);
  call.provider = "veltrani";
  call.model = "synthetic";
  call.stop_reason = "toolUse";

  store::ToolResultMessage result;
  result.id = std::string(result_id);
  // Must equal the id given to the tool call above, as this is what pairs the result with its
  // call.
  result.tool_call_id = std::string(call_id);
  result.tool_name = "conclude";
  result.content.push_back(store::Block::text(std::string(kConcludedText)));
  // Sets this pair apart from a conclude the model made itself, since the content is the usual
  // success text.
  result.details = Json{{"synthesized", true}, {"outcome", "dismissed"}};
  result.is_error = false;
  result.timestamp = std::string(at);

  std::vector<store::StoredMessage> pair;
  // The call goes first, because a tool result has to follow the message that made the call. The
  // function only reads `record`; adding the pair to it is left to the caller.
  pair.emplace_back(std::move(call));
  pair.emplace_back(std::move(result));
  return pair;
}

}  // namespace veltrani::agents::steer
