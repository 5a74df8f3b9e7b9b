// The Messages API's JSON, both ways: the request body, the conversation's
// content blocks, the streamed events, stop reasons and error answers.
// Pure: builds and reads JSON values, no input or output.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "engine/engine.h"
#include "engine/json.h"
#include "providers/card.h"
#include "providers/error.h"
#include "providers/sse.h"

namespace veltrani::providers::anthropic::wire {

using engine::Json;

// Counters of a usage object; a counter is present only when its key holds
// a non-negative integer.
struct UsagePatch {
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::optional<std::uint64_t> cache_read_tokens;
  std::optional<std::uint64_t> cache_write_tokens;

  static UsagePatch from_value(const Json& usage);
  // Each present counter replaces the one in `usage`.
  void apply(engine::Usage& usage) const;
  bool operator==(const UsagePatch&) const = default;
};

enum class BlockKind { Text, Thinking, RedactedThinking, ToolUse, Other };
enum class DeltaKind { Text, Thinking, Signature, InputJson, Other };

struct MessageStart {
  UsagePatch usage;
};
struct BlockStart {
  std::uint64_t index = 0;
  BlockKind kind = BlockKind::Other;
  std::string id;    // tool use
  std::string name;  // tool use
  std::string data;  // redacted thinking: the opaque block to hand back
};
struct BlockDelta {
  std::uint64_t index = 0;
  DeltaKind kind = DeltaKind::Other;
  std::string text;
};
struct BlockStop {
  std::uint64_t index = 0;
};
struct MessageDelta {
  std::optional<std::string> stop_reason;
  UsagePatch usage;
};
struct MessageStop {};
struct ErrorEvent {
  ProviderError error;
};
struct Ignored {};

using WireEvent =
    std::variant<MessageStart, BlockStart, BlockDelta, BlockStop, MessageDelta, MessageStop, ErrorEvent, Ignored>;

// Keys in the order model, max_tokens (8192 without a card limit), stream,
// [system], messages, [tools], [thinking, output_config].
Json build_request_body(const ModelCard& card, const engine::TurnRequest& request);
// Nothing when none of the message's parts maps to a block.
std::optional<Json> message_json(const engine::Message& message);
// Reasoning goes back only as the provider's signed (or redacted) block;
// unsigned reasoning text is never sent.
std::optional<Json> part_json(const engine::ContentPart& part);

// Reads the event's data (its SSE name is not looked at).
std::expected<WireEvent, ProviderError> parse_event(const SseEvent& event);

std::expected<engine::StopReason, ProviderError> map_stop_reason(const std::optional<std::string>& reason);

ProviderError classify_http_error(int status, std::string_view body);
ProviderError classify_error_value(const Json& error, bool from_http, int status);

}  // namespace veltrani::providers::anthropic::wire
