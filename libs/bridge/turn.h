// One tutoring turn on a running Claude Code program: the drive loop that
// reads the program's output into engine events and the finished message,
// answers its control traffic and pairs its tool calls with the intents of
// its stream (`drive`), and the launch of a fresh program for a turn
// (`fresh_turn`). Both end exactly once: with the finished message or with
// a `BridgeError`.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "bridge/admission.h"
#include "bridge/config.h"
#include "bridge/error.h"
#include "bridge/live_process.h"
#include "bridge/records.h"
#include "bridge/stream.h"
#include "engine/engine.h"
#include "platform/rt/task.h"

namespace veltrani::bridge::turn {

// One content block of the stream, opened and not yet closed.
struct OpenBlock {
  struct Text {
    std::size_t part = 0;
  };
  struct Thinking {
    std::size_t part = 0;
  };
  struct ToolUse {
    std::string id;
    std::string name;  // without the MCP prefix
    std::string input;
  };
  struct Other {};
  std::variant<Text, Thinking, ToolUse, Other> kind;
};

// The assistant message being assembled.
struct MessageBuilder {
  engine::Usage usage;
  std::vector<engine::ContentPart> parts;
  std::optional<std::string> stop_reason;
  std::map<std::uint64_t, OpenBlock> open;
  bool started = false;
};

enum class Progress { Waiting, BatchAdmitted };

using Outcome = std::expected<engine::message::AssistantMessage, BridgeError>;

rt::Task<Outcome> drive(rt::Clock::time_point start, LiveProcess& live, const ClaudeCliConfig& config,
                        const engine::TurnRequest& request, const engine::EventSender& events,
                        MessageBuilder& builder, TurnTimings& timings);

// One non-blank stdout line; nothing while the turn goes on.
rt::Task<std::optional<Outcome>> handle_line(std::string line, rt::Clock::time_point start, LiveProcess& live,
                                             const ClaudeCliConfig& config, const engine::EventSender& events,
                                             MessageBuilder& builder, TurnTimings& timings);
// One stream event; the stop reason it yields, if any.
rt::Task<std::expected<std::optional<engine::StopReason>, BridgeError>> handle_api_event(
    stream::ApiEvent event, Admission& admission, const ClaudeCliConfig& config, const engine::EventSender& events,
    MessageBuilder& builder);
std::optional<BridgeError> handle_meta_line(const stream::CliLine& line, const Admission& admission);
std::expected<Progress, BridgeError> handle_bridge_msg(BridgeMsg msg, Admission& admission,
                                                       std::map<std::string, CallReply>& pending_calls);
std::expected<Progress, BridgeError> after_admission_progress(Admission& admission);
engine::message::AssistantMessage finish(const MessageBuilder& builder, const Admission& admission,
                                         engine::StopReason stop);

// Checks the program, starts its tool server and the program itself, and
// drives the turn on it. Without a process only when the start failed.
rt::Task<std::pair<Outcome, std::unique_ptr<LiveProcess>>> fresh_turn(
    Fingerprint fingerprint, rt::Clock::time_point start, const ClaudeCliConfig& config,
    const engine::TurnRequest& request, const engine::EventSender& events, MessageBuilder& builder,
    TurnTimings& timings);

// The start of the program alone, from the bearer token to the first
// control request: the record, or the failure (everything started is
// stopped again).
rt::Task<std::expected<std::unique_ptr<LiveProcess>, BridgeError>> spawn_process(
    Fingerprint fingerprint, rt::Clock::time_point start, const ClaudeCliConfig& config,
    const engine::TurnRequest& request, std::string first_line, TurnTimings& timings);

}  // namespace veltrani::bridge::turn
