#include "api/api.h"

#include <boost/asio/this_coro.hpp>

#include <mutex>

#include "api/remote/server.h"
#include "api/routes/routes.h"
#include "bridge/reuse.h"
#include "logging/log.h"
#include "platform/http_server/server.h"
#include "platform/rt/race.h"
#include "platform/rt/runtime.h"

namespace veltrani::api {

namespace {

constexpr std::string_view kTarget = "veltrani_api";

// Failures of detached tasks reach the diagnostic log, not stderr.
void route_task_failures_to_log() {
  static std::once_flag once;
  std::call_once(once, [] {
    rt::set_spawn_failure_hook([](std::string_view what) {
      logging::error(kTarget, "a background task failed", {{"error", what}});
    });
  });
}

// The boot tasks follow the core's token; a remote listener that the
// autostart is starting is let finish, so that the stop after it ends it.
rt::Task<void> settle_boot_tasks(std::shared_ptr<AppState> state) {
  for (const auto& task : state->boot_tasks) co_await task.join_for(std::chrono::seconds(3));
}

// Runs once the core's token fires, beside the draining of connections.
rt::Task<void> stop_components(std::shared_ptr<AppState> state) {
  co_await state->cancel.cancelled();
  co_await settle_boot_tasks(state);
  co_await state->remote->server->stop();
  co_await state->kb->shutdown();
  // Claude Code programs kept between tool rounds end with the core.
  auto closing = bridge::reuse::global()->shutdown_all();
  co_await rt::with_timeout(std::move(closing), std::chrono::seconds(3));
}

rt::Task<void> run_server(std::unique_ptr<http::server::Server> server, std::shared_ptr<AppState> state,
                          std::shared_ptr<std::optional<std::string>> failure) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto components = rt::spawn_joinable(ex, stop_components(state));
  try {
    co_await server->serve(state->cancel);
  } catch (const std::exception& e) {
    // Said at once: nothing else would tell that the core no longer answers.
    logging::error(kTarget, "API server exited with an error", {{"error", e.what()}});
    *failure = e.what();
    state->cancel.cancel();
  }
  co_await components.join();
}

}  // namespace

std::string ServeError::message() const {
  switch (kind) {
    case Kind::Token: return "could not mint the launch token: " + text;
    case Kind::Bind: return "could not bind the loopback listener: " + text;
  }
  return text;
}

rt::Task<std::expected<void, std::string>> ServerHandle::finished() {
  co_await task.join();
  if (failure && *failure) co_return std::unexpected(**failure);
  co_return std::expected<void, std::string>{};
}

rt::Task<std::expected<ServerHandle, ServeError>> serve(ServerConfig config) {
  return serve_on(std::move(config), 0);
}

rt::Task<std::expected<ServerHandle, ServeError>> serve_on(ServerConfig config, std::uint16_t port) {
  return detail::serve_with(std::move(config), port, routes::router);
}

namespace detail {

rt::Task<std::expected<ServerHandle, ServeError>> serve_with(ServerConfig config, std::uint16_t port,
                                                             RouterFactory make_router) {
  route_task_failures_to_log();
  auto launch = core::Secret::random_32();
  if (!launch) co_return std::unexpected(ServeError{ServeError::Kind::Token, launch.error().message()});
  core::Secret copy = launch->clone_for_handle();
  auto ex = co_await boost::asio::this_coro::executor;
  rt::CancellationToken cancel;
  if (!make_router) make_router = routes::router;
  auto state = AppState::build(std::move(config), std::move(*launch), ex, cancel, make_router);
  auto router = std::make_shared<const http::server::Router>(state->make_router(state));

  http::server::ServerOptions options;
  options.address = "127.0.0.1";
  options.port = port;
  auto bound = http::server::Server::bind(ex, options, std::move(router));
  if (!bound) {
    // Nothing the build started may outlive a core that never served.
    cancel.cancel();
    co_await settle_boot_tasks(state);
    co_await state->remote->server->stop();
    co_await state->kb->shutdown();
    co_return std::unexpected(ServeError{ServeError::Kind::Bind, bound.error().message()});
  }
  ServerHandle handle;
  handle.host = (*bound)->address();
  handle.port = (*bound)->port();
  handle.token = std::move(copy);
  handle.cancel = cancel;
  handle.state = state;
  handle.failure = std::make_shared<std::optional<std::string>>();
  handle.task = rt::spawn_joinable(ex, run_server(std::move(*bound), state, handle.failure));
  co_return std::move(handle);
}

}  // namespace detail
}  // namespace veltrani::api
