// The server side of the Model Context Protocol over streamable HTTP, for
// the servers of this system (the per-turn tool server of the Claude Code
// bridge, the knowledge-base server): JSON-RPC 2.0 messages POSTed to one
// path, answered as JSON; sessions named by the "Mcp-Session-Id" header;
// protocol-version negotiation; notifications (202), the client's
// cancellation of a request it made, GET (405, or a held event stream) and
// DELETE (ends a session). The methods a server offers are handlers
// registered by name; "initialize", "ping" and an empty "prompts/list" are
// answered here, anything else unknown is -32601.
//
// What a server decides is in `Options`: the body limit, the Host names and
// Origins it admits (DNS rebinding), whether it keeps sessions, and a check
// that judges a request from its head alone before any body byte is read
// (a bearer token, say). Refusals come in the order: that check, the Host
// and Origin (403), the body limit (413), then the session (400, 404).
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/http_server/message.h"
#include "platform/http_server/router.h"
#include "platform/rt/cancellation.h"
#include "platform/rt/task.h"

namespace veltrani::mcp {

using Json = nlohmann::ordered_json;

inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
inline constexpr int kResourceNotFound = -32002;

struct RpcError {
  int code = kInternalError;
  std::string message;
};

// One request as a handler sees it.
struct CallContext {
  Json params;              // the request's params; null when it had none
  Json id;                  // the request's id
  std::string session_id;   // empty without sessions
  // Fires when the client cancels this request, its session ends, or the
  // service closes.
  rt::CancellationToken cancel;
  // Fires when the service closes (then `cancel` fires too).
  rt::CancellationToken closing;
};

using Method = std::function<rt::Task<std::expected<Json, RpcError>>(CallContext)>;

// Protocol versions answered, newest first; a client asking for another
// gets the newest.
extern const std::vector<std::string> kProtocolVersions;

struct Options {
  std::string path = "/mcp";
  std::size_t body_limit = 8 * 1024 * 1024;
  // Host header names admitted (the port is not judged). An Origin header,
  // when sent, must be "http://127.0.0.1" or "http://localhost", with or
  // without a port: a page of another site must not drive a local server.
  std::vector<std::string> allowed_hosts = {"127.0.0.1", "localhost"};
  bool sessions = true;
  // The versions this server negotiates, newest first.
  std::vector<std::string> versions = kProtocolVersions;
  // Sessions alive at once (0: no bound); an "initialize" beyond is 503
  // once idle sessions have been swept.
  std::size_t max_sessions = 0;
  // A session with no request for this long, none in flight and no open
  // event stream is ended (0: never).
  std::chrono::milliseconds idle_timeout{0};
  // GET holds an event stream of keep-alive comments until the session or
  // the service ends; without it GET is 405.
  bool event_stream = false;
  Json server_info = {{"name", "veltrani-mcp"}, {"version", "0.1.0"}};
  Json capabilities = Json::object();
  std::optional<std::string> instructions;
  // Judges a request from its head, before its body is read; a response
  // refuses it.
  std::function<std::optional<http::server::Response>(const http::server::Request&)> admit;
};

class Service : public std::enable_shared_from_this<Service> {
 public:
  static std::shared_ptr<Service> create(Options options);
  ~Service();

  // Before install.
  void method(std::string name, Method handler);
  // Routes POST, GET and DELETE on the path.
  std::expected<void, std::string> install(http::server::Router& router);
  // Ends every session; requests in flight see their tokens fire. Idempotent.
  void close();

  struct State;

 private:
  explicit Service(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace veltrani::mcp
