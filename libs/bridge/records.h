// The records of one bridge turn and of a process kept for reuse:
// `Fingerprint` (everything that must match for a parked process to serve
// a new turn), `HeldFacts` (what a parked process remembers of the turn
// that parked it), `ResultForCall` (a tool result for a waiting call) and
// `TurnTimings` (the milliseconds a turn's timing record reports).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "engine/message.h"
#include "engine/message_list.h"

namespace veltrani::engine {
struct TurnRequest;
}

namespace veltrani::bridge {

struct ClaudeCliConfig;

// Environment names and values as raw bytes, iterated in byte order.
using EnvMap = std::map<std::string, std::string>;

struct Fingerprint {
  std::string model;
  std::string effort;
  std::optional<std::string> system_prompt;
  core::Json tools;  // the tool definitions as one array; null when it could not be written
  EnvMap env;
  std::filesystem::path cli_path;
  std::string mcp_server_name;

  // Field by field; the tools compare as JSON values.
  bool operator==(const Fingerprint& other) const;

  // The turn's: the cleaned process environment with the configuration's
  // overlay on top.
  static Fingerprint of(const ClaudeCliConfig& config, const engine::TurnRequest& request);
};

struct ResultForCall;

struct HeldFacts {
  Fingerprint fingerprint;
  engine::MessageList messages;
  // (call id, tool name) of each call the process waits on, in admission order.
  std::vector<std::pair<std::string, std::string>> pending;

  // The results that continue the held process, when the new turn (its
  // fingerprint, its normalized messages) is exactly the parked one plus
  // one result for each waiting call.
  std::optional<std::vector<ResultForCall>> continuation(const Fingerprint& fingerprint,
                                                         const engine::MessageList& messages) const;
};

struct ResultForCall {
  std::string id;
  std::vector<engine::ToolResultPart> content;
  bool is_error = false;
  bool operator==(const ResultForCall&) const = default;
};

// Whole milliseconds, saturating.
struct TurnTimings {
  std::optional<std::uint64_t> first_stdout_ms;
  std::optional<std::uint64_t> first_token_ms;
  std::uint64_t gate_ms = 0;
  std::uint64_t setup_ms = 0;
  std::uint64_t spawn_ms = 0;
  bool reused = false;
};

}  // namespace veltrani::bridge
