// Internal: the state a server shares with its connections, and the start
// of one connection over its transport (plain or TLS).
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/http/message.hpp>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "platform/http/signal.h"
#include "platform/http_server/server.h"

namespace veltrani::http::server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

using Strand = asio::strand<rt::Executor>;

// The largest request head read; a larger one is answered 431.
inline constexpr std::size_t kHeaderLimit = 64 * 1024;

// The request handlers see for a parsed head: method, target split into
// path and query, headers in their order, and where it came from.
Request make_request(const boost::beast::http::request_header<>& head, const std::string& peer_address,
                     std::uint16_t peer_port, bool secure);

// What the server knows of one live connection, to stop it from outside.
//
// A connection runs on the shared executor without a strand of its own: its
// one coroutine is the only user of the socket object. Other threads end it
// by shutting the descriptor down (a system call, safe from any thread), which
// fails the read or write in progress; the coroutine then closes the socket.
// A strand here would cost a type-erased executor allocated for every read
// and write.
struct Connection {
  // When a read or write in progress is given up, on the steady clock (0:
  // never). The server's sweeper closes the connection once it has passed;
  // one sweeper costs less than arming a timer for every read and write.
  std::atomic<std::int64_t> deadline{0};
  void arm(std::chrono::milliseconds timeout) {
    deadline.store((std::chrono::steady_clock::now() + timeout).time_since_epoch().count(),
                   std::memory_order_relaxed);
  }
  void disarm() { deadline.store(0, std::memory_order_relaxed); }

  std::mutex mu;
  bool idle = true;
  bool stopping = false;
  // The socket's descriptor while it is open; -1 once the connection has
  // let it go (before closing it, so that a stale number is never shut down).
  int fd = -1;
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
    std::lock_guard lock(mu);
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
  // The connection's own coroutine calls this before it closes the socket.
  void release() {
    std::lock_guard lock(mu);
    fd = -1;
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

  bool sweeping = true;  // guarded by `mu`
  // TLS connections accepted whose handshake has not ended yet.
  std::size_t handshaking = 0;  // guarded by `mu`

  // The accept loop takes a slot before it accepts a TLS connection; false
  // while every slot is taken.
  bool take_handshake_slot() {
    std::lock_guard lock(mu);
    if (handshaking >= options.max_handshakes) return false;
    ++handshaking;
    return true;
  }
  // The connection gives its slot back once its handshake has ended, either
  // way; the accept loop may be waiting for it.
  void end_handshake() {
    {
      std::lock_guard lock(mu);
      --handshaking;
    }
    changed->notify();
  }

  // Closes the connections whose deadline has passed.
  void sweep() {
    auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    std::vector<std::shared_ptr<Connection>> late;
    {
      std::lock_guard lock(mu);
      for (const auto& c : connections) {
        auto d = c->deadline.load(std::memory_order_relaxed);
        if (d != 0 && d < now) late.push_back(c);
      }
    }
    for (const auto& c : late) c->force_close();
  }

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


class Transport;
// Serves requests on `transport` until the peer leaves or the server stops.
void start_connection(std::shared_ptr<Server::State> server, std::unique_ptr<Transport> transport);

}  // namespace veltrani::http::server
