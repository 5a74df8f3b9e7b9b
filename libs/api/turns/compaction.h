// The compaction gate: before a turn, when the session's transcript no
// longer fits the model that will run it, the older part is replaced by a
// model-written summary (a compaction marker that keeps the recent tail of
// about 20,000 estimated tokens verbatim).
//
// The gate holds the session's compaction lock (TurnRegistry) from its
// first read to its last write, across the summary's model call, so two
// compactions of a session never overlap and the second re-measures the
// compacted record. Between "compaction-changed" true and false (always a
// pair) the session's compacting flag is set; a stored compaction is
// announced with "record-changed". It never fails its caller: a compaction
// that cannot complete leaves the file as it was and logs
// "compaction skipped" with the reason.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "api/turns/admission.h"
#include "platform/rt/task.h"
#include "store/session/record.h"

namespace veltrani::api {

class AppState;

namespace compaction {

inline constexpr std::uint64_t kOverheadReserve = 4000;
inline constexpr std::uint64_t kHeadroom = 16000;
inline constexpr std::uint64_t kTailTokens = 20000;
inline constexpr std::string_view kUserText = "Compact the conversation now: reply with the summary only.";
extern const std::string_view kSystemPrompt;

// The threshold, or the window less the headroom (at least 1) when that is
// smaller.
std::uint64_t limit(std::uint64_t threshold, std::optional<std::uint64_t> context_window);

// The oldest message of the verbatim tail: walking from the newest, the
// message with an id at which the tail first exceeds 19,999 tokens (a
// message's compact JSON bytes / 4), else the oldest message with an id.
std::optional<std::string> kept_tail_start(const store::SessionRecord& record);

}  // namespace compaction

rt::Task<void> compaction_gate(std::shared_ptr<AppState> state, std::string session,
                               std::shared_ptr<const PreparedConversation> prepared);

}  // namespace veltrani::api
