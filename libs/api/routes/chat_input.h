// What one learner input posted to "/api/chat" becomes: the messages that
// go into the session's transcript, and whether the tutor's turn starts.
//
// `prepare_input` reads the record and the request and never writes; the
// learner-input route calls it three times (twice to refuse early, once
// under the store's lock to decide what is stored), so every refusal comes
// out the same whichever pass meets it. Refusals are 400 ApiErrors.
// Input types: "text", "next", "thinking", "retry", "continue", "answer".
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/error.h"
#include "core/json.h"
#include "store/session/message.h"
#include "store/session/record.h"

namespace veltrani::api::chat {

struct Prepared {
  // In order: what a dismissed practice problem synthesizes first, then the
  // input's own message (none for "retry" and "continue").
  std::vector<store::StoredMessage> messages;
  // False for an answer that leaves another question of its reply open: it
  // is only recorded.
  bool starts_turn = true;
  bool retry = false;
};

struct AttachmentPick {
  std::string id;
  bool import_to_notes = false;
};

std::expected<Prepared, ApiError> prepare_input(const store::SessionRecord& record, const core::Json& body,
                                                const core::Json& input);

// The body's "attachments" as (id, importToNotes) pairs, each an unsent
// attachment of the record named once; only a "text" input carries any.
std::expected<std::vector<AttachmentPick>, ApiError> parse_attachments(const store::SessionRecord& record,
                                                                       const core::Json& body,
                                                                       std::string_view input_type);

// The tool result's text: the answer itself when a string, else its
// "content", else its "text" (when strings), else its pretty JSON.
std::string answer_text(const core::Json& answer);

// Absent or null: none; a number rounded half away from zero into 0..100.
std::expected<std::optional<std::uint8_t>, ApiError> practice_confidence(const core::Json* value);

// The word cap of an open response: 400 for "short", 2000 for "essay"; a
// dismissal passes unchecked.
std::expected<void, ApiError> validate_open_answer(const std::vector<store::StoredMessage>& messages,
                                                   std::string_view call_id, const core::Json& answer);

// (call id, tool name) of the open question call `call_id`.
std::optional<std::pair<std::string, std::string>> dangling_question_call(const store::SessionRecord& record,
                                                                          std::string_view call_id);

// A new message id ("msg_..."); when randomness fails, "msg_" and the Unix
// time in milliseconds.
std::string mint();

}  // namespace veltrani::api::chat
