// The small operations of a turn: ids, timing, usage, events, and the
// stamping of a model reply and of a tool result into stored transcript
// messages.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/turn/deps.h"
#include "engine/message.h"
#include "engine/model.h"
#include "store/session/message.h"
#include "store/session/record.h"
#include "store/session/usage.h"
#include "tools/framework/tool.h"

namespace veltrani::agents::turn {

// Sends the event when the deps have a channel; a closed one drops it.
void emit(const TurnDeps& deps, TurnEvent event);

// A new id "{prefix}_{base36 ms}_{8 hex}". Without randomness, the prefix,
// "_", the decimal milliseconds, "_" and a count kept for the process, so
// that two ids minted in one millisecond still differ.
std::string mint(std::string_view prefix, const Sources& sources = {});

// Whole milliseconds since `start`, saturating.
std::uint64_t ms_since(std::chrono::steady_clock::time_point start);

// The usage of one model call: the four token counts of the reply.
store::CallUsage usage_step(const engine::message::AssistantMessage& reply);

// Appends the message's id (when it has one) to `ids`, sends it as
// MessageAppended, then appends it to the record.
void push_message(store::SessionRecord& record, const TurnDeps& deps, std::vector<std::string>& ids,
                  store::StoredMessage message);

// A reply as the transcript stores it: text, thinking (with the provider's
// "signature" or "redactedData" beside its text) and tool-call blocks in
// reply order; image and tool-result parts are left out. A call whose
// arguments nest deeper than a session can store is stored with {}.
store::session::AssistantMessage stamp_assistant(const engine::message::AssistantMessage& reply,
                                                 const engine::EngineIdentity& engine,
                                                 std::optional<std::uint64_t> context_window,
                                                 std::string_view stop_reason,
                                                 std::optional<std::string> error_message,
                                                 const Sources& sources = {});

// A tool result as the transcript stores it: text parts as text blocks,
// images as raw {"type": "image", "mediaType", "dataBase64"} blocks;
// null details are left out.
store::ToolResultMessage result_message(std::string_view call_id, std::string_view tool_name,
                                        const tools::ExecutedTool& executed, const core::Json& details,
                                        bool is_error, const Sources& sources = {});

}  // namespace veltrani::agents::turn
