#include "platform/mcp/service.h"

#include <sys/random.h>

#include <fmt/format.h>

#include <atomic>
#include <map>
#include <mutex>

#include "platform/http/headers.h"
#include "platform/http_server/stream_body.h"

namespace veltrani::mcp {

using http::server::Request;
using http::server::Response;

const std::vector<std::string> kProtocolVersions = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};

namespace {

constexpr std::size_t kMaxDepth = 128;

using SteadyClock = std::chrono::steady_clock;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch()).count();
}

struct Session {
  rt::CancellationToken token;  // child of the service's closing token
  std::mutex mu;
  std::map<std::string, rt::CancellationToken> in_flight;  // by the request id's JSON text
  std::size_t active = 0;                                  // requests being answered
  std::vector<std::weak_ptr<http::server::StreamBody>> streams;
  std::atomic<std::int64_t> last_used{now_ns()};

  bool idle_for(std::chrono::milliseconds limit) {
    std::lock_guard lock(mu);
    if (active > 0) return false;
    for (const auto& w : streams) {
      if (auto s = w.lock(); s && !s->ended()) return false;
    }
    return now_ns() - last_used.load() >= std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count();
  }
  void touch() { last_used.store(now_ns()); }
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

Response too_large(std::size_t limit) {
  return Response::text(413, fmt::format("Payload Too Large: request body exceeds {} bytes", limit));
}

// "http://127.0.0.1" or "http://localhost", optionally with a port of one
// to five digits, and nothing else.
bool origin_allowed(std::string_view origin) {
  constexpr std::string_view kScheme = "http://";
  if (!origin.starts_with(kScheme)) return false;
  std::string_view rest = origin.substr(kScheme.size());
  for (std::string_view host : {std::string_view("127.0.0.1"), std::string_view("localhost")}) {
    if (!rest.starts_with(host)) continue;
    std::string_view port = rest.substr(host.size());
    if (port.empty()) return true;
    if (port.front() != ':' || port.size() < 2 || port.size() > 6) return false;
    for (char c : port.substr(1)) {
      if (c < '0' || c > '9') return false;
    }
    return true;
  }
  return false;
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
    if (!host || !host_allowed(host_name(*host))) return Response::text(403, "Forbidden: Host header is not allowed");
    if (auto origin = req.headers.get("origin"); origin && !origin_allowed(*origin)) {
      return Response::text(403, "Forbidden: Origin is not allowed");
    }
    return std::nullopt;
  }

  bool expired(Session& s) const {
    return options.idle_timeout.count() > 0 && s.idle_for(options.idle_timeout);
  }

  // The live session of that id; one found idle past the bound is ended.
  std::shared_ptr<Session> find_session(const std::string& id) {
    std::shared_ptr<Session> s;
    {
      std::lock_guard lock(mu);
      auto it = sessions.find(id);
      if (it == sessions.end()) return nullptr;
      s = it->second;
    }
    if (expired(*s)) {
      end_session(id);
      return nullptr;
    }
    s->touch();
    return s;
  }

  // None when the bound on sessions is reached even after ending the idle.
  std::shared_ptr<Session> open_session(std::string& id) {
    auto s = std::make_shared<Session>();
    s->token = closing.child();
    std::vector<std::shared_ptr<Session>> swept;
    std::lock_guard lock(mu);
    if (options.max_sessions > 0 && sessions.size() >= options.max_sessions) {
      for (auto it = sessions.begin(); it != sessions.end();) {
        if (expired(*it->second)) {
          swept.push_back(it->second);
          it = sessions.erase(it);
        } else {
          ++it;
        }
      }
      for (auto& gone : swept) gone->token.cancel();
      if (sessions.size() >= options.max_sessions) return nullptr;
    }
    id = random_id();
    sessions.emplace(id, s);
    return s;
  }

  bool version_supported(std::string_view version) const {
    for (const auto& v : options.versions) {
      if (v == version) return true;
    }
    return false;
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
    std::string version = version_supported(asked) ? asked : options.versions.front();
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
        co_return std::unexpected(too_large(limit));
      }
      co_return std::unexpected(rpc_error(400, kInvalidRequest, "Bad Request: " + piece.error().message()));
    }
    if (!*piece) co_return body;
    body += **piece;
    if (body.size() > limit) co_return std::unexpected(too_large(limit));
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
  } else if (method == "prompts/list" && !state->methods.contains(method)) {
    response = json_response(200, Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", {{"prompts", Json::array()}}}});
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
      ++session->active;
    }
    const Method& handler = state->methods.at(method);
    auto result = co_await handler(std::move(ctx));
    {
      std::lock_guard lock(session->mu);
      session->in_flight.erase(key);
      --session->active;
    }
    session->touch();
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
  bool known = method == "initialize" || method == "ping" || method == "prompts/list" || state->methods.contains(method);
  if (has_id && !known) co_return rpc_error(200, kMethodNotFound, "Method not found", message["id"]);
  if (has_id && message.contains("params") && !message["params"].is_object() && !message["params"].is_null()) {
    co_return rpc_error(200, kInvalidParams, "Invalid params: params must be an object", message["id"]);
  }

  std::string session_id;
  std::shared_ptr<Session> session;
  if (method == "initialize" && has_id) {
    if (state->options.sessions) {
      if (req.headers.get("mcp-session-id")) {
        co_return rpc_error(400, kInvalidRequest, "Invalid Request: Server already initialized", message["id"]);
      }
      session = state->open_session(session_id);
      if (!session) co_return Response::text(503, "Service Unavailable: too many sessions");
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
    if (!state->version_supported(*version)) co_return rpc_error(400, -32000, "Bad Request: Unsupported protocol version: " + std::string(*version));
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
  if (!is_delete && !(state->options.event_stream && state->options.sessions)) {
    // No stream of server-initiated messages is offered.
    Response r = Response::text(405, "Method Not Allowed");
    r.headers.set("allow", "POST, DELETE");
    co_return r;
  }
  auto header = req.headers.get("mcp-session-id");
  if (!state->options.sessions || !header) co_return rpc_error(400, -32000, "Bad Request: Mcp-Session-Id header is required");
  auto session = state->find_session(std::string(*header));
  if (!session) co_return rpc_error(404, -32001, "Session not found");
  if (is_delete) {
    state->end_session(std::string(*header));
    co_return Response::empty(200);
  }
  // This server sends nothing of its own: the stream carries keep-alive
  // comments until the session or the service ends. A client that stops
  // reading fills the bounded queue and is dropped by the write deadline.
  http::server::StreamBody::Options stream_options;
  stream_options.keep_alive = std::chrono::seconds(15);
  stream_options.max_queued = 4096;
  auto stream = http::server::StreamBody::create(std::move(stream_options));
  stream->end_when(session->token);
  {
    std::lock_guard lock(session->mu);
    std::erase_if(session->streams, [](const auto& w) { return w.expired(); });
    session->streams.push_back(stream);
  }
  Response r;
  r.status = 200;
  r.headers.set("content-type", "text/event-stream");
  r.headers.set("cache-control", "no-cache");
  r.headers.set("mcp-session-id", std::string(*header));
  r.stream = std::move(stream);
  co_return r;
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
