/*
 * Decides whether a turn may start and writes the messages that close open questions or practice
 * problems. Admission resolves the model, checks its key and builds the engine, and a refusal at
 * any of these steps becomes a 503 answer. The dismissal builders do not change the record they
 * are given: they return a message, nothing when the dismissal does not apply, or an error when no
 * id could be minted. apply_parked_dismissals uses them under the chat's guard, then saves the
 * record and announces the change.
 */
#include "api/turns/admission.h"

#include <utility>
#include <variant>

#include "agents/refusal.h"
#include "agents/slots.h"
#include "agents/steer.h"
#include "api/state.h"
#include "core/ids.h"
#include "core/timefmt.h"
#include "logging/log.h"
#include "store/session/scans.h"

namespace veltrani::api {
namespace {

constexpr std::string_view kLog = "veltrani_api::turns";
constexpr std::string_view kDismissedText = "The learner dismissed this question without answering.";

ApiError refusal_answer(const agents::Refusal& refusal) { return ApiError{503, refusal.envelope()}; }

// Serves both a missing key and an engine that failed to build; the build error is set in the
// second case and tells the two apart.
agents::Refusal provider_unavailable(std::string provider, std::optional<std::string> build_error) {
  return agents::Refusal{
      agents::Refusal::ProviderKeyMissing{std::move(provider), {agents::slots::Slot::Strong}, std::move(build_error)}};
}

}  // namespace

// Settings are resolved anew at each call, so a changed settings file counts from the next turn
// on. The key is checked before the build, so that a missing key is not reported as a build error.
std::expected<PreparedConversation, ApiError> admit_strong(const AppState& state,
                                                           const std::optional<store::SessionModelSettings>& session,
                                                           EnginePurpose purpose) {
  auto spec = agents::slots::resolve_conversation(state.resolved_settings(), session);
  if (!spec) return std::unexpected(refusal_answer(spec.error()));
  const auto& provider = *state.engines;
  if (!provider.key_present(spec->model.provider)) {
    return std::unexpected(refusal_answer(provider_unavailable(spec->model.provider, std::nullopt)));
  }
  // Conversations have a builder of their own; other purposes use the general one with the same
  // spec.
  auto engine = purpose == EnginePurpose::Conversation ? provider.build_conversation(*spec) : provider.build(*spec);
  if (!engine) {
    // The credential is there; saying it is missing would send the learner
    // looking in the wrong place.
    logging::warn(kLog, "engine could not be built", {{"model", spec->model.stamp()}, {"error", engine.error()}});
    return std::unexpected(refusal_answer(provider_unavailable(spec->model.provider, std::move(engine.error()))));
  }
  return PreparedConversation{std::move(spec->model.provider), std::move(spec->model.id), spec->slot, spec->thinking,
                              std::move(*engine)};
}

bool background_compaction_allowed(const AppState& state, const store::SessionRecord& record) {
  auto spec = agents::slots::resolve_conversation(state.resolved_settings(), record.settings);
  // If no model can be resolved, there is nothing to compact with.
  if (!spec) return false;
  // The ChatGPT account may be used in the background only with its
  // connection and the learner's consent; without a connection, never.
  return spec->model.provider != "chatgpt-subscription";
}

ApiError mint_failed(const core::IoError& error) { return ApiError::message(500, "id mint failed: " + error.message()); }

// The outer error means that no id could be minted. An empty optional means that there is nothing
// to add: the call is not an open question in this record, or the details do not say that it was
// dismissed.
std::expected<std::optional<store::StoredMessage>, core::IoError> build_question_dismissal(
    const store::SessionRecord& record, std::string_view call_id, const core::Json& details,
    core::RandomSource& random, const core::Clock& clock) {
  using Out = std::optional<store::StoredMessage>;
  auto call = store::scans::dangling_question_call(record, call_id);
  if (!call) return Out();
  // The lookup is made only on an object; for other JSON the end iterator stands in, and the next
  // check returns. Only a boolean true counts: {"dismissed": "true"} or {"dismissed": 1} is
  // ignored.
  auto dismissed = details.is_object() ? details.find("dismissed") : details.end();
  if (!details.is_object() || dismissed == details.end() || !dismissed->is_boolean() || !dismissed->get<bool>()) {
    return Out();
  }
  auto id = core::ids::mint_id("msg", random, clock);
  if (!id) return std::unexpected(std::move(id.error()));
  // The client's own text wins if it is a string. {"dismissed": true} alone, or a text that is a
  // number, gets the default sentence.
  auto text_it = details.find("text");
  std::string text = text_it != details.end() && text_it->is_string() ? text_it->get<std::string>()
                                                                     : std::string(kDismissedText);
  store::ToolResultMessage result;
  result.id = std::move(*id);
  // The pair holds the call's id and then its tool name; both are copied into the result so that
  // it answers exactly that call.
  result.tool_call_id = std::string(call->first);
  result.tool_name = std::string(call->second);
  result.content.push_back(store::Block::text(std::move(text)));
  result.details = details;
  // A dismissal is a normal answer to the question, not a failed tool call.
  result.is_error = false;
  result.timestamp = core::timefmt::now_iso(clock);
  return Out(std::move(result));
}

std::expected<std::optional<store::StoredMessage>, core::IoError> build_problem_dismissal(
    const store::SessionRecord& record, std::string_view call_id, core::RandomSource& random,
    const core::Clock& clock) {
  using Out = std::optional<store::StoredMessage>;
  auto problem = store::scans::active_practice_problem(record);
  // A dismissal that names an earlier problem must not close the one that is active now.
  if (!problem || problem->call_id != call_id) return Out();
  auto id = core::ids::mint_id("msg", random, clock);
  if (!id) return std::unexpected(std::move(id.error()));
  return Out(agents::steer::problem_dismissed_marker(std::move(*id), core::timefmt::now_iso(clock)));
}

// Applies dismissals that were held back. Failures are not reported to the caller: a chat that
// cannot be loaded ends the work, and a failed id mint drops that one dismissal with a warning.
void apply_parked_dismissals(AppState& state, std::string_view session, std::vector<ParkedDismissal> dismissals,
                             core::RandomSource& random) {
  bool appended = false;
  bool saved = false;
  {
    // Held from the load to the save, so that other holders of this chat's guard cannot change the
    // record in between and have their change overwritten.
    auto lock = state.chats->guard(session);
    auto outcome = state.chats->load(session);
    if (!outcome || outcome->loaded() == nullptr) return;
    store::SessionRecord& record = *outcome->loaded();
    for (const auto& dismissal : dismissals) {
      auto entry = std::visit(
          [&](const auto& d) {
            if constexpr (std::is_same_v<std::decay_t<decltype(d)>, ParkedDismissal::Question>) {
              return build_question_dismissal(record, d.call_id, d.details, random);
            } else {
              return build_problem_dismissal(record, d.call_id, random);
            }
          },
          dismissal.value);
      if (!entry) {
        logging::warn(kLog, "parked dismissal dropped: id mint failed",
                      {{"chat", session}, {"error", entry.error().message()}});
        continue;
      }
      // The dismissal no longer applies, for example because the question was answered meanwhile;
      // this is not worth a warning.
      if (!*entry) continue;
      // Added at once, so the next dismissal in the list is judged against a record that already
      // holds this message.
      record.messages.push_back(std::move(**entry));
      appended = true;
    }
    if (appended) record.updated_at = core::timefmt::now_iso();
    saved = state.chats->save(record).has_value();
  }
  // The guard is released by now, and the record is on its way to listeners only if a message was
  // added and the save succeeded.
  if (saved && appended) state.events.emit(AppEvent::record_changed(std::string(session)));
}

// Builds the messages that conclude a practice problem before the learner's next input. The record
// is left alone and the caller gets the messages; the list is empty for a chat that is not
// practice or when there is nothing to conclude.
std::expected<std::vector<store::StoredMessage>, core::IoError> synthesized_conclude_for_next_input(
    const store::SessionRecord& record, core::RandomSource& random, const core::Clock& clock) {
  if (!record.is_practice()) return std::vector<store::StoredMessage>{};
  const std::string at = core::timefmt::now_iso(clock);
  // All three ids are minted before a message is built, so a failure returns an error and never
  // half of the sequence. The messages share the one time taken above.
  auto call_id = core::ids::mint_id("call", random, clock);
  if (!call_id) return std::unexpected(std::move(call_id.error()));
  auto reply_id = core::ids::mint_id("msg", random, clock);
  if (!reply_id) return std::unexpected(std::move(reply_id.error()));
  auto result_id = core::ids::mint_id("msg", random, clock);
  if (!result_id) return std::unexpected(std::move(result_id.error()));
  auto messages = agents::steer::synthesize_dismissal_conclude(record, *call_id, *reply_id, *result_id, at);
  return messages ? std::move(*messages) : std::vector<store::StoredMessage>{};
}

}  // namespace veltrani::api
