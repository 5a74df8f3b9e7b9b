// The lines the bridge writes to the program (the user message, its own
// control requests, the refusal of the program's requests) and the
// recognition of control lines among the program's output. Every written
// line is one compact JSON object, keys in a fixed order, and a line feed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "bridge/transcript.h"
#include "core/json.h"

namespace veltrani::bridge {

// What a recognised control line of the program says.
struct ControlMessage {
  struct Request {
    std::string request_id;  // empty when the program gave none
    bool operator==(const Request&) const = default;
  };
  struct Response {
    std::string request_id;
    bool success = false;
    core::Json response;  // the answer's payload; null when it had none
    bool operator==(const Response&) const = default;
  };
  struct Other {
    bool operator==(const Other&) const = default;
  };
  std::variant<Request, Response, Other> value;
  bool operator==(const ControlMessage&) const = default;
};

namespace control {

// The line of a JSON value; a lone line feed should writing fail.
std::string line(const core::Json& value);
// The user-message line around content blocks. Images are copied straight
// into the line, never through a document.
std::string user_message(std::span<const transcript::Block> blocks);
std::string initialize_request(std::string_view id);
std::string context_usage_request(std::string_view id);
// The refusal of a request of the program, whatever it asked.
std::string error_response(std::string_view request_id);

// "veltrani-{kind}-{n}".
std::string request_id(std::string_view kind, std::uint64_t n);

// Nothing for lines that are not control lines (the model's stream).
// Lines without a double quote followed by "control_" are not parsed.
std::optional<ControlMessage> parse_control(std::string_view line);

// The payload's "maxTokens" when it is an integer from 1 to 2^53 - 1.
std::optional<std::uint64_t> context_window_from(const core::Json& payload);

}  // namespace control
}  // namespace veltrani::bridge
