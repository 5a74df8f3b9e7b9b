// Reading the Claude Code program's stream-JSON output, one line at a time,
// into `CliLine` items. A line is never refused for its shape: a missing or
// ill-typed field takes its default and an unknown type is `Other` (the
// program adds line types of its own: system notices, progress heartbeats,
// message snapshots). Only a line that is not JSON gives no item. Every
// string is an owned copy; nothing survives from one line to the next.
//
// Also here: the program's stop-reason words as the engine's stop reasons,
// and the reader of token-usage objects.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.h"
#include "engine/message.h"

namespace veltrani::bridge::stream {

// Counters present only where the usage object holds a non-negative integer.
struct UsagePatch {
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::optional<std::uint64_t> cache_read_input_tokens;
  std::optional<std::uint64_t> cache_creation_input_tokens;

  static UsagePatch from_value(const core::Json& usage);
  bool operator==(const UsagePatch&) const = default;
};

// The kind of a content block being opened.
struct BlockStart {
  struct Text {
    bool operator==(const Text&) const = default;
  };
  struct Thinking {
    bool operator==(const Thinking&) const = default;
  };
  // "tool_use" and "mcp_tool_use" alike.
  struct ToolUse {
    std::string id;
    std::string name;
    bool operator==(const ToolUse&) const = default;
  };
  struct Other {
    bool operator==(const Other&) const = default;
  };
  std::variant<Text, Thinking, ToolUse, Other> kind;
  bool operator==(const BlockStart&) const = default;
};

// One increment of an open block.
struct BlockDelta {
  struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
  };
  struct InputJson {
    std::string partial_json;
    bool operator==(const InputJson&) const = default;
  };
  struct Thinking {
    std::string thinking;
    bool operator==(const Thinking&) const = default;
  };
  struct Signature {
    bool operator==(const Signature&) const = default;
  };
  struct Other {
    bool operator==(const Other&) const = default;
  };
  std::variant<Text, InputJson, Thinking, Signature, Other> kind;
  bool operator==(const BlockDelta&) const = default;
};

// One event of the model's streaming protocol. Indexes are 0 unless the
// event carries a non-negative integer.
struct ApiEvent {
  struct MessageStart {
    UsagePatch usage;
    bool operator==(const MessageStart&) const = default;
  };
  struct ContentBlockStart {
    std::uint64_t index = 0;
    BlockStart block;
    bool operator==(const ContentBlockStart&) const = default;
  };
  struct ContentBlockDelta {
    std::uint64_t index = 0;
    BlockDelta delta;
    bool operator==(const ContentBlockDelta&) const = default;
  };
  struct ContentBlockStop {
    std::uint64_t index = 0;
    bool operator==(const ContentBlockStop&) const = default;
  };
  struct MessageDelta {
    UsagePatch usage;
    std::optional<std::string> stop_reason;
    bool operator==(const MessageDelta&) const = default;
  };
  struct MessageStop {
    bool operator==(const MessageStop&) const = default;
  };
  struct Other {
    bool operator==(const Other&) const = default;
  };
  std::variant<MessageStart, ContentBlockStart, ContentBlockDelta, ContentBlockStop, MessageDelta, MessageStop, Other>
      kind;
  bool operator==(const ApiEvent&) const = default;
};

// One classified output line.
struct CliLine {
  struct SystemInit {
    bool operator==(const SystemInit&) const = default;
  };
  struct System {
    std::string subtype;
    bool operator==(const System&) const = default;
  };
  struct RateLimit {
    bool operator==(const RateLimit&) const = default;
  };
  struct Stream {
    ApiEvent event;
    bool operator==(const Stream&) const = default;
  };
  struct Assistant {
    std::optional<std::string> error;
    std::optional<std::string> error_detail;
    bool operator==(const Assistant&) const = default;
  };
  struct User {
    std::vector<std::string> tool_result_ids;
    bool operator==(const User&) const = default;
  };
  struct Result {
    std::string subtype;
    std::optional<std::string> text;
    bool is_error = true;
    bool operator==(const Result&) const = default;
  };
  struct Other {
    bool operator==(const Other&) const = default;
  };
  std::variant<SystemInit, System, RateLimit, Stream, Assistant, User, Result, Other> kind;
  bool operator==(const CliLine&) const = default;
};

// Absent only when the line is not one JSON value.
std::optional<CliLine> parse_line(std::string_view line);

// End of turn for "end_turn", "pause_turn" and "stop_sequence", the length
// limit for "max_tokens", tool use for "tool_use"; anything else is a
// failure text.
std::expected<engine::StopReason, std::string> map_stop_reason(std::optional<std::string_view> reason);

// The text of an assistant line's first text block, when that text is not
// empty; later blocks are never looked at.
std::optional<std::string> first_text_content(const core::Json& line);

}  // namespace veltrani::bridge::stream
