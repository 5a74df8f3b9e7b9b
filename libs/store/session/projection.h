// The projection of a session into what a model is given: the compaction
// summary (when one is in force) and the transcript from its kept message,
// markers worded as learner text or dropped, quotes and attachment notes
// written into learner text, store-only keys removed, and tool calls left
// without a result closed with a placeholder result. Raw items pass whole.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "store/session/record.h"

namespace veltrani::store::projection {

inline constexpr std::string_view kInterrupted = "Interrupted \u2014 continue without a result for this tool call.";

// `pdf_reader` only changes the wording of attachment notes.
std::vector<core::Json> project_for_model_with(const SessionRecord& record, bool pdf_reader);
std::vector<core::Json> project_for_model(const SessionRecord& record);

// The message's JSON form without the named top-level keys; a value that is
// not an object comes back unchanged.
std::optional<core::Json> strip_fields(const StoredMessage& message, std::span<const std::string_view> keys);

}  // namespace veltrani::store::projection
