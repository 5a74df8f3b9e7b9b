// Internal: the state a server shares with its connections, and the start
// of one connection (plain or TLS), each compiled in a unit of its own.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

#include "platform/http/signal.h"
#include "platform/http_server/server.h"

namespace veltrani::http::server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

using Strand = asio::strand<rt::Executor>;

// What the server knows of one live connection, to stop it from outside.
struct Connection {
  explicit Connection(Strand s) : strand(std::move(s)) {}
  Strand strand;
  std::mutex mu;
  bool idle = true;
  bool stopping = false;
  std::function<void()> close_socket;  // runs on `strand`
  std::weak_ptr<StreamBody> stream;

  // Idle connections close now; busy ones after their response; streams end.
  void stop() {
    std::shared_ptr<StreamBody> s;
    bool close_now;
    {
      std::lock_guard lock(mu);
      stopping = true;
      close_now = idle;
      s = stream.lock();
    }
    if (s) s->cut();
    if (close_now) force_close();
  }
  void force_close() {
    std::function<void()> close;
    {
      std::lock_guard lock(mu);
      close = close_socket;
    }
    if (close) asio::post(strand, close);
  }
};

struct Server::State {
  State(rt::Executor e, ServerOptions o, std::shared_ptr<const Router> r)
      : ex(std::move(e)), options(std::move(o)), router(std::move(r)), strand(asio::make_strand(ex)), acceptor(strand) {}

  rt::Executor ex;
  ServerOptions options;
  std::shared_ptr<const Router> router;
  Strand strand;
  tcp::acceptor acceptor;  // used on `strand` only
  std::string address;
  std::uint16_t port = 0;

  std::mutex mu;
  bool stopping = false;
  std::set<std::shared_ptr<Connection>> connections;
  std::shared_ptr<detail::Signal> changed = detail::Signal::create();

  bool add(const std::shared_ptr<Connection>& c) {
    std::lock_guard lock(mu);
    if (stopping) return false;
    connections.insert(c);
    return true;
  }
  void remove(const std::shared_ptr<Connection>& c) {
    {
      std::lock_guard lock(mu);
      connections.erase(c);
    }
    changed->notify();
  }
};


void start_plain_connection(std::shared_ptr<Server::State> server, Strand strand, tcp::socket socket);
void start_tls_connection(std::shared_ptr<Server::State> server, Strand strand, tcp::socket socket);

}  // namespace veltrani::http::server
