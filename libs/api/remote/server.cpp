/*
 * Runs the remote listener from request to shutdown. Both start calls go through start_inner,
 * which takes the lock, lets start_locked do the work, and then keeps the outcome for status
 * reports. start_locked stops the old listener, loads TLS, resolves the host, applies the bind
 * policy, binds, and hands the server to a spawned task. One cancellation token per listener
 * reaches both that task and the layer around the router, so a single cancel ends accepting and
 * event streams together. The record file is separate from this in-memory state and is read afresh
 * whenever it is needed.
 */
#include "api/remote/server.h"

#include <boost/asio/this_coro.hpp>

#include "api/remote/listener.h"
#include "api/state.h"
#include "core/fsio.h"
#include "core/utf8.h"
#include "logging/log.h"
#include "platform/http_server/server.h"

namespace veltrani::api {

namespace {

constexpr std::string_view kTarget = "veltrani_api::remote::server";
// A stopped listener's open requests get this long before they are cut, so
// that the whole stop stays within its 3 s.
constexpr std::chrono::milliseconds kDrain{2500};
// The TLS handshake and the first request head of a connection.
constexpr std::chrono::seconds kHandshakeLimit{10};
// TLS handshakes in progress at once: a flood of connections that never
// finish their handshake holds at most this many descriptors, each for at
// most kHandshakeLimit, while the rest wait in the system's backlog.
constexpr std::size_t kHandshakesAtOnce = 256;

StartError start_error(StartError::Kind kind, std::string text) { return StartError{kind, std::move(text)}; }

// The system's own words from a bind failure of the HTTP server, whose text
// is "could not {what} {address}:{port}: {reason}".
std::string bind_reason(const std::string& text, const SocketAddress& address) {
  std::string marker = address.ip.to_string() + ":" + std::to_string(address.port) + ": ";
  auto at = text.find(marker);
  return at == std::string::npos ? text : text.substr(at + marker.size());
}

// A named coroutine rather than a coroutine lambda: the token is a parameter and so lives in the
// coroutine's own frame, while a lambda's captures live in the lambda object. The request and next
// are references and must outlive the call.
rt::Task<http::server::Response> pass_and_cut(rt::CancellationToken token, http::server::Request& request,
                                              const http::server::Handler& next) {
  auto response = co_await next(request);
  co_return listener::cut_sse(std::move(response), token);
}

// The remote listener's outermost layer: its event streams end when it stops.
http::server::Layer cut_on_stop(rt::CancellationToken token) {
  return [token](http::server::Request& request, const http::server::Handler& next) {
    return pass_and_cut(token, request, next);
  };
}

// Takes the server by value, so the coroutine frame owns it for as long as it serves. An exception
// is logged here and ends the task normally.
rt::Task<void> serve_listener(std::unique_ptr<http::server::Server> server, rt::CancellationToken token) {
  try {
    co_await server->serve(token);
  } catch (const std::exception& e) {
    logging::error(kTarget, "remote listener exited with an error", {{"error", e.what()}});
  }
}

std::optional<ServerRecord> parse_record(std::string_view text) {
  auto doc = core::parse_json(text);
  // A repeated key makes the document ambiguous, so it is refused like malformed text. Below, an
  // absent key keeps its default, but one present key of the wrong type rejects the whole record;
  // no half-read record comes out.
  if (!doc || !doc->is_object() || core::json::first_repeated_key(*doc)) return std::nullopt;
  ServerRecord r;
  if (auto it = doc->find("autostart"); it != doc->end()) {
    if (!it->is_boolean()) return std::nullopt;
    r.autostart = it->get<bool>();
  }
  if (auto it = doc->find("host"); it != doc->end()) {
    if (!it->is_string()) return std::nullopt;
    r.host = it->get<std::string>();
  }
  if (auto it = doc->find("port"); it != doc->end()) {
    // The range is checked before the narrowing cast, which would turn 70000 into 4464. A port
    // written as 8700.0 is no integer and is refused too.
    if (!it->is_number_integer() || it->get<std::int64_t>() < 0 || it->get<std::int64_t>() > 65535) return std::nullopt;
    r.port = static_cast<std::uint16_t>(it->get<std::int64_t>());
  }
  return r;
}

}  // namespace

std::string_view StartError::code() const {
  switch (kind) {
    case Kind::PublicBindRequiresTls: return "public_bind_requires_tls";
    case Kind::HostUnresolvable: return "host_unresolvable";
    case Kind::TlsInvalid: return "tls_invalid";
    case Kind::BindFailed: return "remote_bind_failed";
  }
  return "";
}

std::uint16_t StartError::status() const { return kind == Kind::BindFailed ? 409 : 400; }

// A destructor cannot suspend, so the task is only told to stop and is not awaited. The task owns
// its server and does not refer back to this object.
RemoteServer::~RemoteServer() {
  // Whatever still serves must not outlive its owner.
  if (inner_.running) inner_.running->cancel.cancel();
}

ServerRecord RemoteServer::record() const {
  auto bytes = core::fsio::read_file(record_path_);
  if (!bytes) return {};
  return parse_record(*bytes).value_or(ServerRecord{});
}

std::expected<void, core::IoError> RemoteServer::save_record(const ServerRecord& record) const {
  core::Json doc = core::Json::object();
  doc["autostart"] = record.autostart;
  doc["host"] = record.host;
  doc["port"] = record.port;
  auto text = core::dump_pretty(doc);
  // The host is the only free text in the document, so it is what a failed dump is blamed on.
  if (!text) return std::unexpected(core::IoError::custom("the host is not valid UTF-8"));
  return core::fsio::atomic_write(record_path_, *text);
}

// Takes no lock: each caller already holds mu_, and must, because inner is read in several steps.
// The record is read from disk on each call, so autostart shows what is saved now.
core::Json RemoteServer::status_of(const Inner& inner) const {
  ServerRecord saved = record();
  core::Json s = core::Json::object();
  const Running* r = inner.running ? &*inner.running : nullptr;
  s["serving"] = r != nullptr;
  s["url"] = r ? core::Json(r->url) : core::Json(nullptr);
  s["tls"] = r ? r->tls : false;
  // A running listener reports its bound port, so a request for port 0 shows the one the system
  // chose. Without one, the latest attempt is shown, where that same request reads 0 again; before
  // any attempt, the record's values are.
  if (r) {
    s["port"] = r->bound.port;
    s["host"] = r->host;
  } else if (inner.last) {
    s["port"] = inner.last->second;
    s["host"] = inner.last->first;
  } else {
    s["port"] = saved.port;
    s["host"] = saved.host;
  }
  s["privateOnly"] = r ? r->private_only : false;
  s["autostart"] = saved.autostart;
  s["error"] = inner.last_error ? core::Json(*inner.last_error) : core::Json(nullptr);
  return s;
}

rt::Task<core::Json> RemoteServer::status() {
  auto guard = co_await mu_.lock();
  co_return status_of(inner_);
}

rt::Task<void> RemoteServer::stop_running(rt::CancellationToken cancel, rt::JoinHandle task) {
  // The cancel must come before the wait, or the task would have no cause to end. The 3 s wait is
  // longer than the 2.5 s drain, which leaves half a second for the task to finish by itself
  // before it is aborted.
  cancel.cancel();
  bool ended = co_await task.join_for(kStopWait);
  if (!ended) task.abort();
}

rt::Task<std::expected<core::Json, StartError>> RemoteServer::start(std::shared_ptr<AppState> state,
                                                                    ServeRequest request) {
  return start_inner(std::move(state), std::move(request), false);
}

rt::Task<std::expected<core::Json, StartError>> RemoteServer::start_from_desktop(std::shared_ptr<AppState> state,
                                                                                 std::string host,
                                                                                 std::uint16_t port) {
  return start_inner(std::move(state), ServeRequest{std::move(host), port, std::nullopt}, true);
}

rt::Task<std::expected<core::Json, StartError>> RemoteServer::start_inner(std::shared_ptr<AppState> state,
                                                                          ServeRequest request, bool remember) {
  auto guard = co_await mu_.lock();
  // Copied now because the request is moved into start_locked, and the record update below still
  // needs both values.
  std::string host = request.host;
  std::uint16_t port = request.port;
  auto started = co_await start_locked(std::move(state), std::move(request));
  if (!started) {
    // The message is kept so that later status reads show it, until a start succeeds or a stop
    // clears it.
    inner_.last_error = started.error().message();
    co_return std::unexpected(started.error());
  }
  inner_.last_error.reset();
  if (remember) {
    // The record is read again under the lock and only host and port are replaced, so the saved
    // autostart survives. When neither differs, the file is not written.
    ServerRecord saved = record();
    if (saved.host != host || saved.port != port) {
      saved.host = host;
      saved.port = port;
      // The listener is already serving at this point, so a failed write is logged and the start
      // still counts as a success.
      if (auto written = save_record(saved); !written) {
        logging::warn(kTarget, "could not remember the remote server's host/port", {{"error", written.error().message()}});
      }
    }
  }
  co_return status_of(inner_);
}

// The caller must hold mu_ across the whole call, including its suspensions. An error returned
// from here leaves no listener running, because the old one is stopped before the first check.
rt::Task<std::expected<void, StartError>> RemoteServer::start_locked(std::shared_ptr<AppState> state,
                                                                     ServeRequest request) {
  if (inner_.running) {
    // The old listener is taken out of inner_ and stopped before anything is bound, which frees
    // its port for a restart on the same one.
    Running old = std::move(*inner_.running);
    inner_.running.reset();
    co_await stop_running(old.cancel, old.task);
  }
  // Files in the request win and are stored for later starts; a request without files falls back
  // to the stored ones. With neither, tls stays null and the listener speaks plain HTTP.
  std::optional<TlsFiles> files = request.tls ? request.tls : inner_.tls;
  if (request.tls) inner_.tls = request.tls;
  // Set before the checks below, so a failed attempt is also what status and last_request report.
  inner_.last = std::make_pair(request.host, request.port);

  std::shared_ptr<const http::server::TlsConfig> tls;
  if (files) {
    auto loaded = http::server::TlsConfig::load(files->cert, files->key);
    if (!loaded) co_return std::unexpected(start_error(StartError::Kind::TlsInvalid, loaded.error().message()));
    tls = std::move(*loaded);
  }

  auto resolved = co_await policy::resolve(request.host, request.port);
  if (!resolved) {
    co_return std::unexpected(start_error(StartError::Kind::HostUnresolvable, resolved.error().message()));
  }
  InterfaceList interfaces;
  for (const auto& a : *resolved) {
    if (a.ip.is_unspecified()) {
      interfaces = policy::local_interfaces();
      break;
    }
  }
  // The policy judges the whole resolved list before any bind, so a refusal opens no socket.
  auto allowed = policy::evaluate(*resolved, interfaces, tls != nullptr);
  if (!allowed) {
    co_return std::unexpected(start_error(StartError::Kind::PublicBindRequiresTls, allowed.error().message()));
  }

  // Copies of this token go to the layer, the serving task and inner_.running; cancelling one of
  // them must reach the others, since stop_running cancels its own copy.
  rt::CancellationToken token;
  auto router = state->make_router(state);
  router.layer(cut_on_stop(token));
  auto shared_router = std::make_shared<const http::server::Router>(std::move(router));

  std::unique_ptr<http::server::Server> server;
  std::string reason;
  // Addresses are tried in resolver order and the first that binds is used alone. When all of them
  // fail, the error carries the reason of the last one tried.
  for (const auto& address : *resolved) {
    http::server::ServerOptions options;
    options.address = address.ip.to_string();
    options.port = address.port;
    options.tls = tls;
    options.drain_timeout = kDrain;
    options.head_timeout = kHandshakeLimit;
    options.max_handshakes = kHandshakesAtOnce;
    auto bound = http::server::Server::bind(state->executor, options, shared_router);
    if (bound) {
      server = std::move(*bound);
      break;
    }
    reason = bind_reason(bound.error().message(), address);
  }
  if (!server) {
    co_return std::unexpected(start_error(StartError::Kind::BindFailed, "could not listen on " + request.host + ":" +
                                                                            std::to_string(request.port) + ": " + reason));
  }
  // Address and port are read back from the server because port 0 is replaced at bind time. This
  // has to happen before the server is moved into its task below.
  SocketAddress bound{IpAddress::parse(server->address()).value_or(IpAddress{}), server->port()};
  std::string url = policy::display_url(request.host, bound, tls != nullptr, interfaces);
  logging::info(kTarget, "remote server listening",
                {{"url", url}, {"bound", bound.to_string()}, {"tls", tls != nullptr}, {"private_only", *allowed}});
  auto task = rt::spawn_joinable(state->executor, serve_listener(std::move(server), token));
  inner_.running = Running{request.host, std::move(url), bound, token, std::move(task), tls != nullptr, *allowed};
  co_return std::expected<void, StartError>{};
}

rt::Task<core::Json> RemoteServer::stop() {
  auto guard = co_await mu_.lock();
  if (inner_.running) {
    Running old = std::move(*inner_.running);
    inner_.running.reset();
    co_await stop_running(old.cancel, old.task);
    logging::info(kTarget, "remote server stopped");
  }
  // Reached also when nothing was running, so stopping is a way to clear the error of a failed
  // start.
  inner_.last_error.reset();
  co_return status_of(inner_);
}

rt::Task<std::pair<std::string, std::uint16_t>> RemoteServer::last_request() {
  std::optional<std::pair<std::string, std::uint16_t>> last;
  {
    // The lock covers only the copy of the pair; the file read below happens after it is released.
    auto guard = co_await mu_.lock();
    last = inner_.last;
  }
  if (last) co_return *last;
  ServerRecord saved = record();
  co_return std::make_pair(saved.host, saved.port);
}

rt::Task<std::expected<core::Json, core::IoError>> RemoteServer::set_autostart(bool autostart) {
  auto guard = co_await mu_.lock();
  // Reading, changing and writing under one lock keeps a concurrent start from losing its host and
  // port, since start_inner updates the same file under that lock.
  ServerRecord saved = record();
  saved.autostart = autostart;
  if (auto written = save_record(saved); !written) co_return std::unexpected(written.error());
  co_return status_of(inner_);
}

rt::Task<void> RemoteServer::boot(std::shared_ptr<AppState> state) {
  RemoteServer& server = *state->remote->server;
  ServerRecord saved = server.record();
  // A core that is already shutting down does not open a listener.
  if (!saved.autostart || state->cancel.is_cancelled()) co_return;
  // Goes through start without TLS files, so the record is not rewritten with its own values.
  ServeRequest request{saved.host, saved.port, std::nullopt};
  auto started = co_await server.start(state, std::move(request));
  if (!started) logging::warn(kTarget, "remote server autostart failed", {{"error", started.error().message()}});
}

std::shared_ptr<Remote> Remote::create(const std::filesystem::path& data_dir, std::string version) {
  auto remote = std::make_shared<Remote>();
  remote->device_store = DeviceStore::in_data_dir(data_dir);
  remote->server = std::make_unique<RemoteServer>(data_dir / "remote-listener.json");
  remote->version = std::move(version);
  return remote;
}

}  // namespace veltrani::api
