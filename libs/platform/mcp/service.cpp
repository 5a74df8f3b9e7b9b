#include "platform/mcp/service.h"

#include <sys/random.h>

#include <fmt/format.h>

#include <map>
#include <mutex>

#include "platform/http/headers.h"

namespace veltrani::mcp {

using http::server::Request;
using http::server::Response;

const std::vector<std::string> kProtocolVersions = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};

namespace {

constexpr std::size_t kMaxDepth = 128;

struct Session {
  rt::CancellationToken token;  // child of the service's closing token
  std::mutex mu;
  std::map<std::string, rt::CancellationToken> in_flight;  // by the request id's JSON text
};

std::string random_id() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// Refuses documents nested deeper than kMaxDepth before the parser, which
// recurses, sees them.
bool nested_too_deep(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

Response json_response(int status, const Json& body) {
  Response r = Response::text(status, body.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
  return r;
}

Response rpc_error(int status, int code, std::string message, const Json& id = nullptr) {
  return json_response(status, Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}});
}

// The host of a Host header or of an Origin's authority: brackets of an
// IPv6 literal and the port removed.
std::string host_name(std::string_view authority) {
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    return std::string(authority.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  return std::string(authority.substr(0, authority.find(':')));
}

}  // namespace

struct Service::State {
  Options options;
  std::map<std::string, Method> methods;
  rt::CancellationToken closing;
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Session>> sessions;
  std::shared_ptr<Session> stateless = std::make_shared<Session>();

  bool host_allowed(std::string_view host) const {
    for (const auto& h : options.allowed_hosts) {
      if (http::iequals(h, host)) return true;
    }
    return false;
  }

  // A refusal of the request's origin or host, if any.
  std::optional<Response> judge_head(const Request& req) const {
    auto host = req.headers.get("host");
    if (!host || !host_allowed(host_name(*host))) {
      return rpc_error(403, -32000, "Invalid Host header: " + std::string(host.value_or("")));
    }
    if (auto origin = req.headers.get("origin")) {
      std::string_view o = *origin;
      std::string_view rest;
      if (o.starts_with("http://")) {
        rest = o.substr(7);
      } else if (o.starts_with("https://")) {
        rest = o.substr(8);
      }
      if (rest.empty() || rest.find('/') != std::string_view::npos || !host_allowed(host_name(rest))) {
        return rpc_error(403, -32000, "Invalid Origin header: " + std::string(o));
      }
    }
    return std::nullopt;
  }

  std::shared_ptr<Session> find_session(const std::string& id) {
    std::lock_guard lock(mu);
    auto it = sessions.find(id);
    return it == sessions.end() ? nullptr : it->second;
  }

  std::shared_ptr<Session> open_session(std::string& id) {
    auto s = std::make_shared<Session>();
    s->token = closing.child();
    std::lock_guard lock(mu);
    id = random_id();
    sessions.emplace(id, s);
    return s;
  }

  void end_session(const std::string& id) {
    std::shared_ptr<Session> s;
    {
      std::lock_guard lock(mu);
      auto it = sessions.find(id);
      if (it == sessions.end()) return;
      s = it->second;
      sessions.erase(it);
    }
    s->token.cancel();
  }

  Json initialize_result(const Json& params) const {
    std::string asked;
    if (params.is_object() && params.contains("protocolVersion") && params["protocolVersion"].is_string()) {
      asked = params["protocolVersion"].get<std::string>();
    }
    std::string version = kProtocolVersions.front();
    for (const auto& v : kProtocolVersions) {
      if (v == asked) version = v;
    }
    Json result = {{"protocolVersion", version},
                   {"capabilities", options.capabilities},
                   {"serverInfo", options.server_info}};
    if (options.instructions) result["instructions"] = *options.instructions;
    return result;
  }
};

namespace {

rt::Task<std::expected<std::string, Response>> read_body(Request& req, std::size_t limit) {
  std::string body;
  if (!req.reader) co_return body;
  for (;;) {
    auto piece = co_await req.reader->next();
    if (!piece) {
      if (piece.error().kind == http::server::BodyError::Kind::TooLarge) {
        co_return std::unexpected(rpc_error(413, kInvalidRequest, "Payload Too Large"));
      }
      co_return std::unexpected(rpc_error(400, kInvalidRequest, "Bad Request: " + piece.error().message()));
    }
    if (!*piece) co_return body;
    body += **piece;
    if (body.size() > limit) co_return std::unexpected(rpc_error(413, kInvalidRequest, "Payload Too Large"));
  }
}

// Runs a handler with the request registered under its id, so that the
// client's notifications/cancelled finds it.
rt::Task<Response> run_request(std::shared_ptr<Service::State> state, std::shared_ptr<Session> session,
                               std::string session_id, Json message) {
  Json id = message["id"];
  std::string method = message["method"].get<std::string>();
  Json params = message.contains("params") ? message["params"] : Json(nullptr);
  Response response;
  if (method == "initialize") {
    response = json_response(200, Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", state->initialize_result(params)}});
  } else if (method == "ping") {
    response = json_response(200, Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", Json::object()}});
  } else {
    const std::string key = id.dump();
    CallContext ctx;
    ctx.params = std::move(params);
    ctx.id = id;
    ctx.session_id = session_id;
    ctx.cancel = session->token.child();
    ctx.closing = state->closing;
    {
      std::lock_guard lock(session->mu);
      session->in_flight.insert_or_assign(key, ctx.cancel);
    }
    const Method& handler = state->methods.at(method);
    auto result = co_await handler(std::move(ctx));
    {
      std::lock_guard lock(session->mu);
      session->in_flight.erase(key);
    }
    if (result) {
      response = json_response(200, Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(*result)}});
    } else {
      response = json_response(200, Json{{"jsonrpc", "2.0"},
                                         {"id", id},
                                         {"error", {{"code", result.error().code}, {"message", result.error().message}}}});
    }
  }
  if (!session_id.empty()) response.headers.set("mcp-session-id", session_id);
  co_return response;
}

rt::Task<Response> handle_post(std::shared_ptr<Service::State> state, Request& req) {
  if (state->options.admit) {
    if (auto refused = state->options.admit(req)) co_return std::move(*refused);
  }
  if (auto refused = state->judge_head(req)) co_return std::move(*refused);
  auto type = req.headers.get("content-type");
  if (!type || type->find("application/json") == std::string_view::npos) {
    co_return rpc_error(415, kInvalidRequest, "Unsupported Media Type: Content-Type must be application/json");
  }
  auto body = co_await read_body(req, state->options.body_limit);
  if (!body) co_return std::move(body.error());
  if (nested_too_deep(*body)) co_return rpc_error(400, kParseError, "Parse error: nested too deeply");
  Json message = Json::parse(*body, nullptr, false);
  if (message.is_discarded()) co_return rpc_error(400, kParseError, "Parse error: Invalid JSON");
  if (!message.is_object() || !message.contains("jsonrpc") || message["jsonrpc"] != "2.0") {
    co_return rpc_error(400, kInvalidRequest, "Invalid Request");
  }
  const bool has_method = message.contains("method") && message["method"].is_string();
  const bool has_id = message.contains("id") && (message["id"].is_string() || message["id"].is_number_integer());
  if (!has_method) {
    // A client's answer to a request of ours; this server sends none.
    if (has_id && (message.contains("result") || message.contains("error"))) co_return Response::empty(202);
    co_return rpc_error(400, kInvalidRequest, "Invalid Request");
  }
  const std::string method = message["method"].get<std::string>();
  if (!has_id && message.contains("id")) co_return rpc_error(400, kInvalidRequest, "Invalid Request: bad id");
  // A method nobody offers is answered as such before any session check:
  // clients probe with requests of newer protocol versions and fall back
  // on this answer.
  bool known = method == "initialize" || method == "ping" || state->methods.contains(method);
  if (has_id && !known) co_return rpc_error(200, kMethodNotFound, "Method not found", message["id"]);

  std::string session_id;
  std::shared_ptr<Session> session;
  if (method == "initialize" && has_id) {
    if (state->options.sessions) {
      session = state->open_session(session_id);
    } else {
      session = state->stateless;
    }
  } else if (state->options.sessions) {
    auto header = req.headers.get("mcp-session-id");
    if (!header) co_return rpc_error(400, -32000, "Bad Request: Mcp-Session-Id header is required");
    session_id = std::string(*header);
    session = state->find_session(session_id);
    if (!session) co_return rpc_error(404, -32001, "Session not found");
  } else {
    session = state->stateless;
  }
  if (auto version = req.headers.get("mcp-protocol-version"); version && method != "initialize") {
    bool supported = false;
    for (const auto& v : kProtocolVersions) supported = supported || v == *version;
    if (!supported) co_return rpc_error(400, -32000, "Bad Request: Unsupported protocol version: " + std::string(*version));
  }
  if (!has_id) {
    if (method == "notifications/cancelled" && message.contains("params") && message["params"].is_object() &&
        message["params"].contains("requestId")) {
      std::string key = message["params"]["requestId"].dump();
      rt::CancellationToken target;
      bool found = false;
      {
        std::lock_guard lock(session->mu);
        auto it = session->in_flight.find(key);
        if (it != session->in_flight.end()) {
          target = it->second;
          found = true;
        }
      }
      if (found) target.cancel();
    }
    Response accepted = Response::empty(202);
    if (!session_id.empty()) accepted.headers.set("mcp-session-id", session_id);
    co_return accepted;
  }
  co_return co_await run_request(state, session, session_id, std::move(message));
}

rt::Task<Response> handle_other(std::shared_ptr<Service::State> state, Request& req, bool is_delete) {
  if (state->options.admit) {
    if (auto refused = state->options.admit(req)) co_return std::move(*refused);
  }
  if (auto refused = state->judge_head(req)) co_return std::move(*refused);
  if (!is_delete) {
    // No stream of server-initiated messages is offered.
    Response r = Response::text(405, "Method Not Allowed");
    r.headers.set("allow", "POST, DELETE");
    co_return r;
  }
  auto header = req.headers.get("mcp-session-id");
  if (!state->options.sessions || !header) co_return rpc_error(400, -32000, "Bad Request: Mcp-Session-Id header is required");
  if (!state->find_session(std::string(*header))) co_return rpc_error(404, -32001, "Session not found");
  state->end_session(std::string(*header));
  co_return Response::empty(200);
}

}  // namespace

std::shared_ptr<Service> Service::create(Options options) {
  auto state = std::make_shared<State>();
  state->options = std::move(options);
  state->stateless->token = state->closing.child();
  return std::shared_ptr<Service>(new Service(std::move(state)));
}

Service::~Service() = default;

void Service::method(std::string name, Method handler) { state_->methods.insert_or_assign(std::move(name), std::move(handler)); }

std::expected<void, std::string> Service::install(http::server::Router& router) {
  auto state = state_;
  http::server::RouteOptions post_options;
  post_options.body_limit = state->options.body_limit;
  post_options.stream_body = true;  // the head is judged before any body byte is read
  auto post = [state](Request& req) { return handle_post(state, req); };
  auto get = [state](Request& req) { return handle_other(state, req, false); };
  auto del = [state](Request& req) { return handle_other(state, req, true); };
  if (auto r = router.route("POST", state->options.path, post, post_options); !r) return r;
  http::server::RouteOptions no_body;
  no_body.body_limit = 0;
  if (auto r = router.route("GET", state->options.path, get, no_body); !r) return r;
  return router.route("DELETE", state->options.path, del, no_body);
}

void Service::close() {
  std::map<std::string, std::shared_ptr<Session>> ended;
  {
    std::lock_guard lock(state_->mu);
    ended.swap(state_->sessions);
  }
  state_->closing.cancel();
}

}  // namespace veltrani::mcp
