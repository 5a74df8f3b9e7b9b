/*
 * Guards and runs a loopback MCP server. start() refuses other hosts, wires the MCP service into a
 * router behind the gate layer, binds, and only then spawns serve() and hands back a KbHandle. The
 * handle and the router layer share one Gate, so a new token or a closed gate reaches the next
 * request without a restart. The handle and the serving task share a cancellation token: once it
 * is cancelled, the callback in serve() closes the service and then cancels the http server.
 */
#include "kb/server/server.h"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>

#include "kb/server/handler.h"
#include "logging/log.h"
#include "platform/http_server/router.h"
#include "platform/http_server/server.h"
#include "platform/mcp/service.h"

namespace veltrani::kb::server {

using http::server::Request;
using http::server::Response;

bool Gate::take_at(Clock::time_point now) {
  std::lock_guard lock(bucket_mu_);
  double elapsed = std::chrono::duration<double>(now - last_refill_).count();
  // take() reads the clock before this lock is held, so a thread can arrive with a time older than
  // last_refill_. A negative span would take tokens away.
  if (elapsed < 0) elapsed = 0;
  tokens_ = std::min(kBucketSize, tokens_ + elapsed * kRefillPerSecond);
  // Moves on refusals too. No credit is lost, as tokens_ keeps fractions: two calls 100 ms apart
  // add 0.5 each.
  last_refill_ = now;
  if (tokens_ >= 1.0) {
    tokens_ -= 1.0;
    return true;
  }
  return false;
}

bool Gate::token_ok(std::string_view presented) const {
  std::shared_lock lock(token_mu_);
  return token_.ct_eq(presented);
}

void Gate::set_token(core::Secret token) {
  std::unique_lock lock(token_mu_);
  token_ = std::move(token);
}

std::optional<Response> guard(Gate& gate, const Request& request) {
  if (!gate.is_open()) return Response::empty(404);
  // Comes before the token check, so requests with a wrong token use up the shared bucket as well.
  if (!gate.take()) {
    Response r = Response::text(429, "rate limited");
    r.headers.set("retry-after", "1");
    return r;
  }
  constexpr std::string_view kScheme = "Bearer ";
  auto header = request.headers.get("authorization");
  // The order matters: starts_with must pass before substr, which throws when the header is
  // shorter than the scheme, as "Bear" is.
  if (!header || !header->starts_with(kScheme) || !gate.token_ok(header->substr(kScheme.size()))) {
    Response r = Response::text(401, "unauthorized");
    r.headers.set("www-authenticate", "Bearer");
    return r;
  }
  return std::nullopt;
}

std::string StartError::message() const {
  if (kind == Kind::RefusedAddress) {
    return fmt::format("refusing to bind {}: the knowledge-base server binds 127.0.0.1 only", address);
  }
  return "could not bind the knowledge-base listener: " + error;
}

// A moved-from optional stays engaged, so task_ is exchanged for nullopt. Otherwise the destructor
// of `other` would still see a task and cancel through its moved-from token.
KbHandle::KbHandle(KbHandle&& other) noexcept
    : port_(other.port_),
      gate_(std::move(other.gate_)),
      cancel_(std::move(other.cancel_)),
      task_(std::exchange(other.task_, std::nullopt)) {}

KbHandle& KbHandle::operator=(KbHandle&& other) noexcept {
  if (this != &other) {
    // The server held so far must be stopped before its gate and token are overwritten. The
    // self-check above keeps a self-move from stopping the live server.
    stop_now();
    port_ = other.port_;
    gate_ = std::move(other.gate_);
    cancel_ = std::move(other.cancel_);
    task_ = std::exchange(other.task_, std::nullopt);
  }
  return *this;
}

void KbHandle::stop_now() {
  if (gate_) gate_->close();
  if (task_) cancel_.cancel();
}

rt::Task<void> KbHandle::shutdown(KbHandle handle) {
  handle.close_gate();
  handle.cancel_.cancel();
  if (!handle.task_) co_return;
  rt::JoinHandle task = std::move(*handle.task_);
  // With task_ empty, the destructor of `handle` does not cancel a second time.
  handle.task_.reset();
  const bool ended = co_await task.join_for(kStopBound);
  if (!ended) task.abort();
}

namespace {

// Stops accepting within the drain bound so that a stop normally ends
// before the handle's own bound cuts it off.
constexpr std::chrono::milliseconds kDrain{2500};

rt::Task<void> serve(std::unique_ptr<http::server::Server> http, std::shared_ptr<mcp::Service> service,
                     rt::CancellationToken stop) {
  rt::CancellationToken http_stop;
  // Relies on copies of a token sharing one state: cancelling the captured http_stop must reach
  // the one passed to serve below.
  auto registration = stop.on_cancel([service, http_stop] {
    service->close();
    http_stop.cancel();
  });
  try {
    co_await http->serve(http_stop);
  } catch (const std::exception& e) {
    logging::warn(kLogTarget, "knowledge-base server error", {{"error", e.what()}});
  }
}

// Every request, whatever its path, passes the gate before the transport.
rt::Task<Response> gated(std::shared_ptr<Gate> gate, Request& request, const http::server::Handler& next) {
  if (auto refused = guard(*gate, request)) co_return std::move(*refused);
  co_return co_await next(request);
}

std::string socket_text(std::string_view host, std::uint16_t port) {
  // Brackets keep the port apart from an IPv6 address: "::1" with port 0 gives "[::1]:0".
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace

rt::Task<std::expected<KbHandle, StartError>> start(std::string host, std::uint16_t port, core::Secret token,
                                                    std::shared_ptr<const KnowledgeSource> source) {
  // Compares the text and resolves nothing, so "localhost" is refused too.
  if (host != "127.0.0.1") {
    co_return std::unexpected(StartError{StartError::Kind::RefusedAddress, socket_text(host, port), ""});
  }
  auto gate = std::make_shared<Gate>(std::move(token));
  ServerInfo info = KbHandler::get_info();
  mcp::Options options;
  options.body_limit = kBodyLimit;
  options.allowed_hosts = {"localhost", "127.0.0.1", "::1"};
  options.versions = {"2025-11-25", "2025-06-18", "2025-03-26"};
  options.max_sessions = 64;
  options.idle_timeout = std::chrono::minutes(30);
  options.event_stream = true;
  options.server_info = std::move(info.server_info);
  options.capabilities = std::move(info.capabilities);
  options.instructions = std::move(info.instructions);
  auto service = mcp::Service::create(std::move(options));
  // The handler is a temporary that ends with this statement, so what install registers must not
  // refer back to it.
  KbHandler(std::move(source)).install(*service);

  auto router = std::make_shared<http::server::Router>();
  if (auto installed = service->install(*router); !installed) {
    co_return std::unexpected(StartError{StartError::Kind::BindFailure, "", installed.error()});
  }
  router->layer([gate](Request& request, const http::server::Handler& next) { return gated(gate, request, next); });

  http::server::ServerOptions server_options;
  server_options.address = host;
  server_options.port = port;
  server_options.drain_timeout = kDrain;
  auto ex = co_await boost::asio::this_coro::executor;
  auto http = http::server::Server::bind(ex, server_options, std::move(router));
  if (!http) {
    // The listener's own text names the address; the system's reason follows
    // its first ": ".
    const std::string& text = http.error().message();
    auto colon = text.find(": ");
    co_return std::unexpected(
        StartError{StartError::Kind::BindFailure, "", colon == std::string::npos ? text : text.substr(colon + 2)});
  }
  // Read before *http is moved into the task. For port 0 this is the port the system chose.
  const std::uint16_t bound = (*http)->port();
  rt::CancellationToken cancel;
  auto task = rt::spawn_joinable(ex, serve(std::move(*http), std::move(service), cancel));
  logging::info(kLogTarget, "knowledge-base MCP server listening on loopback", {{"port", bound}});
  co_return KbHandle(bound, std::move(gate), std::move(cancel), std::move(task));
}

}  // namespace veltrani::kb::server
