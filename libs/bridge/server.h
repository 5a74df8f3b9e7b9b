// The per-process MCP tool server: the turn's tools, served to the Claude
// Code program at "http://127.0.0.1:{port}/mcp" behind a bearer token that
// only that program is told. The server runs no tool: each "tools/call" is
// forwarded to the drive loop as a `BridgeMsg::Call` with a one-shot reply,
// and the call waits, for minutes if need be, until the reply, the client's
// cancellation (forwarded as `BridgeMsg::Cancel`) or the server's end
// ("bridge closed").
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/json.h"
#include "core/secret.h"
#include "engine/message.h"
#include "engine/tool.h"
#include "platform/http_server/message.h"
#include "platform/rt/cancellation.h"
#include "platform/rt/join.h"
#include "platform/rt/split_channel.h"
#include "platform/rt/task.h"

namespace veltrani::bridge {

// The answer to one call.
struct CallOutcome {
  // Breaks the admission rules: a JSON-RPC error -32602 with the text.
  struct Refused {
    std::string message;
    bool operator==(const Refused&) const = default;
  };
  struct Done {
    std::vector<engine::ToolResultPart> parts;
    bool is_error = false;
    bool operator==(const Done&) const = default;
  };
  // The bridge is going away.
  struct Closed {
    bool operator==(const Closed&) const = default;
  };
  std::variant<Refused, Done, Closed> value;
  bool operator==(const CallOutcome&) const = default;
};

using CallReply = rt::OneShotSender<CallOutcome>;

struct BridgeMsg {
  struct Call {
    std::string name;
    std::optional<std::string> tool_use_id;
    core::Json arguments;  // always an object
    CallReply reply;       // dropped unanswered: the call ends "bridge closed"
  };
  struct Cancel {
    std::string tool_use_id;
  };
  std::variant<Call, Cancel> value;
};

inline constexpr std::size_t kBridgeChannelCapacity = 64;
using BridgeSender = rt::Sender<BridgeMsg>;
using BridgeReceiver = rt::Receiver<BridgeMsg>;

// The running server as its owner holds it. Dropping it stops the server
// (without waiting); `shutdown` stops it and waits for its end.
class BridgeHandle {
 public:
  BridgeHandle(rt::CancellationToken cancel, rt::JoinHandle task, std::uint16_t port)
      : cancel(std::move(cancel)), task(std::move(task)), port(port) {}
  BridgeHandle(BridgeHandle&& other) noexcept
      : cancel(std::move(other.cancel)), task(std::exchange(other.task, std::nullopt)), port(other.port) {}
  // The server this handle held stops, as if the handle were dropped.
  BridgeHandle& operator=(BridgeHandle&& other) noexcept {
    if (this != &other) {
      if (task) cancel.cancel();
      cancel = std::move(other.cancel);
      task = std::exchange(other.task, std::nullopt);
      port = other.port;
    }
    return *this;
  }
  BridgeHandle(const BridgeHandle&) = delete;
  BridgeHandle& operator=(const BridgeHandle&) = delete;
  ~BridgeHandle() {
    if (task) cancel.cancel();
  }

  static rt::Task<void> shutdown(BridgeHandle handle);

  rt::CancellationToken cancel;
  std::optional<rt::JoinHandle> task;
  std::uint16_t port = 0;
};

namespace server {

// The tool descriptions of "tools/list"; the first definition whose schema
// is not an object is the error text.
std::expected<core::Json, std::string> to_mcp_tools(const std::vector<engine::ToolDefinition>& tools);

// 401 "unauthorized" unless the Authorization header is exactly "Bearer "
// and the token (compared in constant time, nothing trimmed).
std::optional<http::server::Response> require_bearer(const http::server::Request& request, const core::Secret& token);

// Binds 127.0.0.1 on a port the system chooses; listening when it returns.
rt::Task<std::expected<BridgeHandle, std::string>> start(std::vector<engine::ToolDefinition> tools,
                                                          std::shared_ptr<const core::Secret> token,
                                                          BridgeSender sender);

}  // namespace server
}  // namespace veltrani::bridge
