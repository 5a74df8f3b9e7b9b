// What sits around a chat turn: admitting the session's conversation model
// (and building its engine), whether a session may be compacted in the
// background, and the transcript entries that dismissals add, applied at
// once or parked until the session's turn has ended.
//
// New message ids are minted here ("msg", "call"); when the system's
// random source fails, the operation fails (IoError) rather than reuse a
// fixed id that would collide with another message.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/slot.h"
#include "api/engines.h"
#include "api/error.h"
#include "api/turns/registry.h"
#include "core/clock.h"
#include "core/io_error.h"
#include "core/json.h"
#include "core/random.h"
#include "engine/engine.h"
#include "store/session/record.h"

namespace veltrani::api {

class AppState;

// The model choice and built engine of one turn.
struct PreparedConversation {
  std::string provider;  // "anthropic-api", "openai-compat", ...
  std::string model;
  agents::slots::Slot slot = agents::slots::Slot::Strong;
  std::optional<engine::ThinkingLevel> thinking;
  std::shared_ptr<engine::Engine> engine;
};

// The session's own model, else the strong slot, admitted through the
// state's engine provider and built for `purpose`. Refusals are 503 with
// the refusal's envelope: "models_not_configured" naming the slot to set
// up, or "provider_key_missing" naming the provider and the slot (with
// "detail" when the credential is there but the engine would not build).
std::expected<PreparedConversation, ApiError> admit_strong(const AppState& state,
                                                           const std::optional<store::SessionModelSettings>& session,
                                                           EnginePurpose purpose);

// False whenever in doubt: no model chosen, or the ChatGPT account (which
// needs its connection and the learner's consent to background use).
bool background_compaction_allowed(const AppState& state, const store::SessionRecord& record);

// 500 {"error": "id mint failed: " + the random source's error}.
ApiError mint_failed(const core::IoError& error);

// The tool result that closes the dangling question call `call_id` of the
// last reply, when `details` holds "dismissed": true; its text is the
// details' "text" (when a string), else "The learner dismissed this
// question without answering.". None when the question is not open.
std::expected<std::optional<store::StoredMessage>, core::IoError> build_question_dismissal(
    const store::SessionRecord& record, std::string_view call_id, const core::Json& details,
    core::RandomSource& random = core::system_random(), const core::Clock& clock = core::system_clock());

// The "problem-dismissed" marker, when `call_id` is the open practice
// problem's call; none otherwise.
std::expected<std::optional<store::StoredMessage>, core::IoError> build_problem_dismissal(
    const store::SessionRecord& record, std::string_view call_id, core::RandomSource& random = core::system_random(),
    const core::Clock& clock = core::system_clock());

// Applies the dismissals parked during a turn, in order, in one locked
// update (each sees the ones before); "record-changed" when any applied.
// Failures are logged; the list is consumed either way.
void apply_parked_dismissals(AppState& state, std::string_view session, std::vector<ParkedDismissal> dismissals,
                             core::RandomSource& random = core::system_random());

// For a practice session with an open problem that the learner dismissed:
// the synthesized `conclude` call and its result that go before the next
// input; empty otherwise.
std::expected<std::vector<store::StoredMessage>, core::IoError> synthesized_conclude_for_next_input(
    const store::SessionRecord& record, core::RandomSource& random = core::system_random(),
    const core::Clock& clock = core::system_clock());

}  // namespace veltrani::api
