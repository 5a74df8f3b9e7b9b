// The Responses backend's exchange, both ways, with no input or output of
// its own: a turn request becomes the JSON body of one streaming POST, and
// each server-sent event of the answer becomes one `ResponsesEvent`. The
// system's tools travel in one namespace, "Veltrani", and the names that
// come back are taken out of it again.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "engine/engine.h"
#include "engine/json.h"
#include "providers/chatgpt/public_errors.h"
#include "providers/error.h"
#include "providers/sse.h"

namespace veltrani::providers::chatgpt::wire {

using Json = ::veltrani::engine::Json;

inline constexpr std::string_view kToolNamespace = "Veltrani";
// Stands in for each image of a tool result: the backend takes only text
// there, and refusing the whole body would strand every later turn of a
// session whose transcript holds such a result.
inline constexpr std::string_view kImageOmitted = "[image omitted]";

struct TextDelta {
  std::string text;
  bool operator==(const TextDelta&) const = default;
};
struct ThinkingDelta {
  std::string text;
  bool operator==(const ThinkingDelta&) const = default;
};
struct ToolCallDone {
  std::string call_id;
  std::string name;
  std::string arguments;  // raw JSON text
  bool operator==(const ToolCallDone&) const = default;
};
struct StreamCompleted {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cached_input_tokens = 0;
  bool operator==(const StreamCompleted&) const = default;
};
struct StreamFailed {
  StreamErrorKind kind = StreamErrorKind::RequestFailed;
  bool operator==(const StreamFailed&) const = default;
};
struct Ignored {
  bool operator==(const Ignored&) const = default;
};

using ResponsesEvent = std::variant<TextDelta, ThinkingDelta, ToolCallDone, StreamCompleted, StreamFailed, Ignored>;

// Keys in the order model, store, stream, [instructions], [reasoning],
// input, [tools]. The model id is the caller's, not the request's.
std::expected<Json, ProviderError> build_payload(std::string_view model, const ::veltrani::engine::TurnRequest& request);

// Dispatches on the event name alone; the data is read only for the names
// that need it.
std::expected<ResponsesEvent, ProviderError> parse_stream_event(const SseEvent& event);

// One JSON value, nothing after it; else "the stream sent malformed data
// (not JSON)".
std::expected<Json, ProviderError> parse_data(std::string_view data);

// The tool name to report for a returned call: the "Veltrani." or
// "Veltrani__" prefix is dropped when the call is in our namespace (or
// names none) and something follows it.
std::string call_name(std::string_view name, std::optional<std::string_view> space);

}  // namespace veltrani::providers::chatgpt::wire
