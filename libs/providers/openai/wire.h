// The chat-completions protocol's JSON, both ways: the request body, the
// streamed chunks (text, reasoning, tool-call fragments, usage, the end
// marker), finish reasons and error answers. Pure: no input or output.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/engine.h"
#include "engine/json.h"
#include "providers/card.h"
#include "providers/error.h"
#include "providers/sse.h"

namespace veltrani::providers::openai::wire {

using engine::Json;

// One fragment of a streamed tool call; fragments of one call share an index.
struct ToolDelta {
  std::uint64_t index = 0;
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::string arguments;  // a piece of the arguments' JSON text
  bool operator==(const ToolDelta&) const = default;
};

struct ChunkUsage {
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::uint64_t cached_tokens = 0;
  bool operator==(const ChunkUsage&) const = default;
};

struct Chunk {
  std::optional<std::string> text;      // never empty when present
  std::optional<std::string> thinking;  // never empty when present
  std::vector<ToolDelta> tool_deltas;
  std::optional<std::string> finish_reason;
  std::optional<ChunkUsage> usage;
  bool operator==(const Chunk&) const = default;
};
struct End {};
struct ErrorEvent {
  ProviderError error;
};
using ParsedEvent = std::variant<Chunk, End, ErrorEvent>;

// Keys in the order model, stream, stream_options, [max_tokens], messages,
// [tools], [reasoning_effort]. Fails (kind Rejected) when a tool result holds
// an image, which this protocol cannot carry.
std::expected<Json, ProviderError> build_request_body(const ModelCard& card, const engine::TurnRequest& request);

// Reads only the event's data.
std::expected<ParsedEvent, ProviderError> parse_event(const SseEvent& event);

std::expected<engine::StopReason, ProviderError> map_finish_reason(const std::optional<std::string>& reason);

ProviderError classify_http_error(int status, std::string_view body);
ProviderError classify_error_value(const Json& error, bool from_http, int status);

// The flat tool objects of the account engine's payload:
// {"type": "function", "name", "description", "parameters"}.
Json flat_tool_definitions(const std::vector<engine::ToolDefinition>& defs);

}  // namespace veltrani::providers::openai::wire
