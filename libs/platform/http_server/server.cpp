#include "platform/http_server/server.h"

#include <fcntl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/http_server/connection.h"
#include "platform/http_server/tls_context.h"
#include "platform/http_server/transport.h"

namespace veltrani::http::server {

using boost::system::error_code;

namespace {

// Enforces the read deadlines of every connection, until `serve` returns.
rt::Task<void> sweep_loop(std::shared_ptr<Server::State> server) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(std::chrono::milliseconds(100));
    error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    co_await timer.async_wait(token);
    {
      std::lock_guard lock(server->mu);
      if (!server->sweeping) co_return;
    }
    server->sweep();
  }
}

rt::Task<void> accept_loop(std::shared_ptr<Server::State> server) {
  const bool tls = server->options.tls != nullptr;
  for (;;) {
    // At the bound of handshakes in progress, accept nothing until one ends
    // (or the server stops).
    while (tls && !server->take_handshake_slot()) {
      auto changed = server->changed;
      co_await changed->wait();
      if (!server->acceptor.is_open()) co_return;
    }
    error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    // Named: g++ 12 destroys a temporary of a co_await expression twice.
    const rt::Executor& socket_executor = server->ex;
    tcp::socket socket = co_await server->acceptor.async_accept(socket_executor, token);
    if (ec) {
      if (tls) server->end_handshake();
      if (!server->acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
      // Out of descriptors and the like: wait a little rather than spin.
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
      co_await pause.async_wait(token);
      continue;
    }
    // Asio accepts with plain accept(): without the flag every program
    // started later (a Claude Code turn, a sign-in helper) would hold this
    // connection open for as long as it runs.
    ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
    if (server->options.tls) {
      start_connection(server, tls_transport(std::move(socket), server->options.tls->impl().context));
    } else {
      start_connection(server, plain_transport(std::move(socket)));
    }
  }
}

}  // namespace

// ------------------------------------------------------------------ server

std::expected<std::unique_ptr<Server>, ServerError> Server::bind(rt::Executor executor, ServerOptions options,
                                                                 std::shared_ptr<const Router> router) {
  error_code ec;
  auto address = asio::ip::make_address(options.address, ec);
  if (ec) return std::unexpected(ServerError{"invalid bind address " + options.address});
  tcp::endpoint endpoint(address, options.port);
  auto state = std::make_shared<State>(std::move(executor), std::move(options), std::move(router));
  auto fail = [&](std::string_view what) {
    return std::unexpected(ServerError{"could not " + std::string(what) + " " + state->options.address + ":" +
                                       std::to_string(state->options.port) + ": " + ec.message()});
  };
  state->acceptor.open(endpoint.protocol(), ec);
  if (ec) return fail("open");
  // Programs started later (a browser, the window's helper processes, a
  // restarted program) must not inherit the port and keep it open.
  ::fcntl(state->acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
  state->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (address.is_v6()) state->acceptor.set_option(asio::ip::v6_only(true), ec);
  state->acceptor.bind(endpoint, ec);
  if (ec) return fail("bind");
  state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen on");
  auto local = state->acceptor.local_endpoint(ec);
  if (ec) return fail("read the address of");
  state->address = local.address().to_string();
  state->port = local.port();
  return std::unique_ptr<Server>(new Server(std::move(state)));
}

Server::~Server() = default;

const std::string& Server::address() const { return state_->address; }
std::uint16_t Server::port() const { return state_->port; }

rt::Task<void> Server::serve(rt::CancellationToken shutdown) {
  auto state = state_;
  auto registration = shutdown.on_cancel([state] {
    asio::post(state->strand, [state] {
      error_code ignored;
      state->acceptor.close(ignored);
      // An accept loop waiting for a handshake slot sees the close.
      state->changed->notify();
    });
  });
  asio::co_spawn(state->strand, sweep_loop(state), asio::detached);
  auto loop = asio::co_spawn(state->strand, accept_loop(state), asio::use_awaitable);
  co_await std::move(loop);

  std::vector<std::shared_ptr<Connection>> live;
  {
    std::lock_guard lock(state->mu);
    state->stopping = true;
    live.assign(state->connections.begin(), state->connections.end());
  }
  for (const auto& c : live) c->stop();
  live.clear();

  // Wait for the drain, or cut off what is left at the bound.
  auto deadline = std::chrono::steady_clock::now() + state->options.drain_timeout;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    {
      std::lock_guard lock(state->mu);
      if (state->connections.empty()) break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      {
        std::lock_guard lock(state->mu);
        live.assign(state->connections.begin(), state->connections.end());
      }
      for (const auto& c : live) c->force_close();
      break;
    }
    auto changed = state->changed;
    timer.expires_at(deadline);
    timer.async_wait([changed](error_code e) {
      if (!e) changed->notify();
    });
    co_await changed->wait();
    timer.cancel();
  }
  std::lock_guard lock(state->mu);
  state->sweeping = false;
}

}  // namespace veltrani::http::server
