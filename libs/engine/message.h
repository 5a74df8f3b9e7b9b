// The conversation a model sees and the message it answers with: roles,
// content parts, token usage, stop reasons and failure kinds. Equality of
// messages is structural (the command-line bridge recognises a conversation
// it already sent by it): same roles, same parts, equal texts and flags,
// deep JSON equality of tool-call arguments (object key order ignored).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/json.h"

namespace veltrani::engine {

enum class Role : std::uint8_t { User = 0, Assistant = 1 };

struct TextPart {
  std::string text;
  bool operator==(const TextPart&) const = default;
};

// The model's reasoning. The Messages API refuses the next step of a
// tool-using turn unless its signed thinking block goes back verbatim, so a
// block keeps the provider's `signature`; a redacted block keeps only its
// opaque `redacted_data`. Neither token takes part in equality: they are
// transport details, not content.
struct ThinkingPart {
  std::string text;
  std::optional<std::string> signature{};
  std::optional<std::string> redacted_data{};
  bool operator==(const ThinkingPart& o) const { return text == o.text; }
};

struct ImagePart {
  std::string media_type;
  std::string data;  // base64
  bool operator==(const ImagePart&) const = default;
};

struct ToolCall {
  std::string id;
  std::string name;
  Json arguments = Json::object();
  bool operator==(const ToolCall& o) const;
};

using ToolResultPart = std::variant<TextPart, ImagePart>;

struct ToolResult {
  std::string tool_call_id;
  std::string tool_name;
  std::vector<ToolResultPart> content;
  bool is_error = false;
  bool operator==(const ToolResult&) const = default;
};

using ContentPart = std::variant<TextPart, ThinkingPart, ImagePart, ToolCall, ToolResult>;

struct Message {
  Role role = Role::User;
  std::vector<ContentPart> content;

  static Message user_text(std::string_view text);
  bool operator==(const Message&) const = default;
};

// Deep JSON equality in which object members compare as sets of keys.
bool json_equal(const Json& a, const Json& b);

// Token counters hold the provider's latest reported values, not sums.
struct Usage {
  std::optional<std::uint64_t> cost_micros;  // millionths of a US dollar
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_read_tokens = 0;
  std::uint64_t cache_write_tokens = 0;
  bool operator==(const Usage&) const = default;
};

enum class StopReason : std::uint8_t { Stop = 0, Length = 1, ToolUse = 2 };

enum class FailureKind : std::uint8_t { Aborted = 0, Auth = 1, RateLimited = 2, ServerError = 3, Rejected = 4, Other = 5 };

namespace message {

// A finished message has a stop reason; the partial message of a failure
// has none.
struct AssistantMessage {
  Usage usage;
  std::vector<ContentPart> content;
  std::optional<StopReason> stop_reason;

  // The visible text parts joined with nothing between them.
  std::string text() const;
  bool operator==(const AssistantMessage&) const = default;
};

}  // namespace message
}  // namespace veltrani::engine
