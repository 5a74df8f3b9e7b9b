// Compaction: a marker appended to the transcript that summarises
// everything before a kept message. History is never deleted; the
// projection (projection.h) starts the model's context at the summary and
// continues verbatim from the kept message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "store/session/record.h"

namespace veltrani::store {

// The "details" of a compaction marker. Null reads as absent; a value of
// the wrong type (or a repeated key) makes the whole details unreadable.
struct CompactionDetails {
  std::optional<std::string> first_kept_message_id;
  std::optional<std::uint64_t> tokens_before;
  std::optional<std::string> model;  // "{provider}:{model id}"
  std::optional<std::string> at;
  core::Json extra = core::Json::object();

  static std::optional<CompactionDetails> from_json(const core::Json& v);
  core::Json to_json() const;
};

struct CompactionRequest {
  std::string id;  // the new marker's id
  std::string summary;
  std::string first_kept_message_id;
  std::optional<std::uint64_t> tokens_before;
  std::optional<std::string> model;
  std::string at;
};

struct CompactionOutcome {
  enum Kind { Applied, SkippedNoAdvance, DiscardedEmptySummary, UnknownKeptId };
  Kind kind;
  std::string marker_id;  // for Applied

  // The variant's name; Applied also shows its marker id.
  std::string debug_text() const;
};

namespace compaction {

inline constexpr std::string_view kPreamble =
    "[conversation compacted] A routine context cut happened. The summary below replaces everything before it; "
    "everything after it is the verbatim recent conversation.";

struct ActiveCompaction {
  std::size_t index;  // the marker's position in the transcript
  const MarkerMessage* marker;
  CompactionDetails details;  // empty when missing or unreadable
};

// The last "compaction" marker of the transcript; raw items never count.
std::optional<ActiveCompaction> active_compaction(const SessionRecord& record);

// The position of the first message with this id (raw items with a text
// "id" included).
std::optional<std::size_t> index_of(const SessionRecord& record, std::string_view id);

// Appends a marker, or refuses (empty summary, unknown kept id, a kept point
// not after the one in force, checked in that order) leaving the record as
// it was.
CompactionOutcome apply_compaction(SessionRecord& record, CompactionRequest request);

// Tokens the projected context will take: the latest reply's reported usage
// when that reply came after the compaction in force (usage from before the
// cut measures the uncompacted context), else the projection's compact JSON
// length / 4 plus `overhead`.
std::uint64_t projected_context_estimate(const SessionRecord& record, std::uint64_t overhead);

}  // namespace compaction
}  // namespace veltrani::store
