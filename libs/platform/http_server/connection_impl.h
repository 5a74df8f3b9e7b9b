// Internal: one connection's request loop, as a template over the stream
// (plain TCP or TLS over TCP). Included by connection_plain.cpp and
// connection_tls.cpp only.
#pragma once

#include <array>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "platform/http_server/connection.h"

namespace veltrani::http::server {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

namespace {

constexpr std::size_t kHeaderLimit = 64 * 1024;

// For a plain socket this is the socket itself; for a TLS stream it is the TCP socket underneath,
// which owns the descriptor that is shut down and closed.
template <class Stream>
auto& lowest(Stream& s) {
  return beast::get_lowest_layer(s);
}

// A streamed request body, read from the connection while the handler runs.
template <class Stream>
class ConnectionBodyReader : public BodyReader {
 public:
  // `buffer` and `parser` are borrowed from the serving coroutine and must outlive the reader's
  // use of them, which `detach` ends; the stream and the connection are shared.
  ConnectionBodyReader(std::shared_ptr<Stream> stream, std::shared_ptr<Connection> conn, beast::flat_buffer& buffer,
                       bhttp::request_parser<bhttp::buffer_body>& parser, std::size_t limit,
                       std::chrono::milliseconds timeout)
      : stream_(std::move(stream)),
        conn_(std::move(conn)),
        buffer_(&buffer),
        parser_(&parser),
        limit_(limit),
        timeout_(timeout) {
    // The parser judged the declared length before the route was known.
    if (auto length = parser.content_length(); length && *length > limit) failed_ = too_large();
  }

  // Yields the next piece of the body, an empty optional at its end, or an error. A failure is
  // kept in `failed_`, so later calls return it again without touching the socket. Calls must not
  // overlap: they share `chunk_`, the parser and the buffer.
  rt::Task<std::expected<std::optional<std::string>, BodyError>> next() override {
    for (;;) {
      if (!parser_) co_return std::unexpected(BodyError{BodyError::Kind::Closed, "the request has ended"});
      if (failed_) co_return std::unexpected(*failed_);
      if (parser_->is_done()) co_return std::optional<std::string>();
      chunk_.resize(64 * 1024);
      // The parser moves this pointer and shrinks this size as it fills the chunk, so both are set
      // anew before each read.
      parser_->get().body().data = chunk_.data();
      parser_->get().body().size = chunk_.size();
      error_code ec;
      // Armed for each read, so a long upload may go on while data keeps arriving; the time the
      // handler spends between reads is not counted.
      conn_->arm(timeout_);
      auto token = asio::redirect_error(asio::use_awaitable, ec);
      co_await bhttp::async_read_some(*stream_, *buffer_, *parser_, token);
      conn_->disarm();
      // `need_buffer` only says that the chunk is full while more of the body remains; the bytes
      // in it are good.
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec == bhttp::error::body_limit) {
        failed_ = too_large();
      } else if (ec) {
        failed_ = BodyError{BodyError::Kind::Closed, ec.message()};
      }
      if (failed_) co_return std::unexpected(*failed_);
      // `size` now holds the room left over: 65536 offered and 65036 left means 500 bytes arrived.
      std::size_t got = chunk_.size() - parser_->get().body().size;
      read_ += got;
      // Counts across calls, so a body without a declared length is bounded too. With a limit of
      // 1000, a read of 500 after 600 makes 1100, and that last piece is withheld.
      if (read_ > limit_) {
        failed_ = too_large();
        co_return std::unexpected(*failed_);
      }
      // A read may consume only chunk framing and yield no data. Going round again then either
      // reads on or reports the end, so the handler gets no empty piece.
      if (got > 0) co_return std::optional<std::string>(std::string(chunk_.data(), got));
    }
  }

  // Whether the connection can carry another request: the body was read to
  // its end.
  bool finished() const { return !failed_ && parser_ && parser_->is_done(); }
  // The handler has returned; a reader it kept must not touch the connection.
  void detach() { parser_ = nullptr; }

 private:
  static BodyError too_large() { return {BodyError::Kind::TooLarge, "length limit exceeded"}; }

  std::shared_ptr<Stream> stream_;
  std::shared_ptr<Connection> conn_;
  // Borrowed, like the parser: bytes read past this body stay in it for the next request's head.
  beast::flat_buffer* buffer_;
  bhttp::request_parser<bhttp::buffer_body>* parser_;
  std::size_t limit_;
  std::size_t read_ = 0;
  std::chrono::milliseconds timeout_;
  std::vector<char> chunk_;
  std::optional<BodyError> failed_;
};

// A field whose name or value would break the head apart is dropped: header
// values may carry outside text (a file name, say).
template <class Fields>
void copy_fields(const Headers& from, Fields& to) {
  for (const auto& h : from) {
    if (h.name.empty() || h.name.find_first_of(":\r\n \t") != std::string::npos ||
        h.value.find_first_of("\r\n") != std::string::npos) {
      continue;
    }
    // `insert` appends where `set` would replace, so a repeated field such as Set-Cookie keeps
    // each of its values.
    to.insert(h.name, h.value);
  }
}

// Tells a client that sent `Expect: 100-continue` to go on with the body. A write error is
// returned rather than thrown, so the caller can leave its loop.
template <class Stream>
rt::Task<error_code> write_continue(Stream& stream) {
  bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, 11};
  error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  co_await bhttp::async_write(stream, cont, token);
  co_return ec;
}

// Sends a streaming body chunk by chunk until it is closed or cut, writing
// the keep-alive bytes after each quiet interval. False when the peer is
// gone.
template <class Stream>
rt::Task<void> write_stream(Stream& stream, Connection& conn, Response& response, bool head_only) {
  bhttp::response<bhttp::empty_body> res{static_cast<bhttp::status>(response.status), 11};
  copy_fields(response.headers, res);
  // Set after the handler's fields are copied, so that the framing and `Connection` headers are
  // the server's own. The connection is not reused after a stream.
  res.chunked(true);
  res.keep_alive(false);
  bhttp::response_serializer<bhttp::empty_body> serializer{res};
  error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  // Only the head goes through the serializer; the body follows as chunks written straight to the
  // stream.
  co_await bhttp::async_write_header(stream, serializer, token);
  auto body = response.stream;
  if (ec || head_only) {
    body->cut();
    co_return;
  }
  {
    // `stop` sets `stopping` and reads `stream` under this same lock. Either it finds the body
    // registered here and cuts it, or this code sees `stopping` and cuts it; a stop in between
    // cannot be missed.
    std::lock_guard lock(conn.mu);
    conn.stream = body;
    if (conn.stopping) body->cut();
  }
  auto signal = body->signal_ptr();
  auto keep_alive = body->options().keep_alive;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto last_write = std::chrono::steady_clock::now();
  bool clean_end = false;
  for (;;) {
    auto drained = body->drain();
    for (const auto& piece : drained.pieces) {
      // A chunk of length zero marks the end of a chunked body, so an empty piece would end the
      // response early.
      if (piece.empty()) continue;
      auto chunk = bhttp::make_chunk(asio::buffer(piece));  // named, see write_whole
      co_await asio::async_write(stream, chunk, token);
      if (ec) break;
      last_write = std::chrono::steady_clock::now();
    }
    if (ec) break;
    // Looked at only after the drained pieces are written, so data queued before the close still
    // goes out.
    if (drained.cut || drained.closed) {
      clean_end = true;
      break;
    }
    if (keep_alive) {
      // Counted from the last write, not from the last wake-up: with an interval of 15 s and a
      // write at 10 s, the bytes are due at 25 s.
      auto deadline = last_write + *keep_alive;
      if (std::chrono::steady_clock::now() >= deadline) {
        const std::string& bytes = body->options().keep_alive_bytes;
        auto chunk = bhttp::make_chunk(asio::buffer(bytes));
        co_await asio::async_write(stream, chunk, token);
        if (ec) break;
        last_write = std::chrono::steady_clock::now();
        continue;
      }
      timer.expires_at(deadline);
      // The timer wakes the same signal the loop waits on, so one wait covers both new data and
      // the quiet interval. The handler holds its own reference to the signal, as it may run after
      // this coroutine has moved on.
      timer.async_wait([signal](error_code e) {
        if (!e) signal->notify();
      });
    }
    co_await signal->wait();
    // A timer that fired just before this can still notify; that costs one more pass, which drains
    // and checks the deadline again.
    timer.cancel();
  }
  // Producers learn through `push` that nobody listens any more.
  body->cut();
  // False only after a failed write, when a final chunk could not reach the peer either.
  if (clean_end) {
    auto last = bhttp::make_chunk_last();
    co_await asio::async_write(stream, last, token);
  }
}

// Every argument of a co_await expression here is a named object: g++ 12
// destroys a temporary that lives across the suspension twice.
template <class Stream>
rt::Task<void> write_whole(Stream& stream, Response& response, bool head_only, bool keep_alive, error_code& ec) {
  bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(response.status), 11};
  copy_fields(response.headers, res);
  // Moves the body out, so a response can be written only once.
  res.body() = std::move(response.body);
  res.keep_alive(keep_alive);
  // Sets Content-Length from the body, so it must run before the body is cleared for HEAD.
  res.prepare_payload();
  // HEAD keeps the length the body would have had.
  if (head_only) res.body().clear();
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  co_await bhttp::async_write(stream, res, token);
}

// The peer as requests show it: numeric, an IPv4 peer of a dual-stack socket
// in its IPv4 form.
std::string peer_text(const tcp::endpoint& peer) {
  auto address = peer.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address.to_string();
}

// Splits at the first `?`: `/a?b=1?c` gives path `/a` and query `b=1?c`. Without one, `q` is
// `npos` and the path takes the whole target. Nothing is percent-decoded here.
Request make_request(const bhttp::request<bhttp::empty_body>& head, const std::string& peer_address,
                     std::uint16_t peer_port, bool secure) {
  Request req;
  req.method = std::string(head.method_string());
  req.target = std::string(head.target());
  auto q = req.target.find('?');
  req.path.assign(req.target, 0, q);
  if (q != std::string::npos) req.query.assign(req.target, q + 1);
  for (const auto& f : head) req.headers.add(std::string(f.name_string()), std::string(f.value()));
  req.peer_address = peer_address;
  req.peer_port = peer_port;
  req.secure = secure;
  return req;
}

// Serves one connection from handshake to close: read a head, resolve its route, read the body or
// hand over a reader for it, dispatch, write the answer, and repeat while the connection can be
// kept. Leaving the loop leads to the orderly close below; a failed handshake or an exception
// skips that and relies on `run_connection` to clean up.
template <class Stream>
rt::Task<void> serve_connection(std::shared_ptr<Server::State> server, std::shared_ptr<Connection> conn,
                                std::shared_ptr<Stream> stream, tcp::endpoint peer, bool secure) {
  const ServerOptions& options = server->options;
  // Lives as long as the connection: a read may take in the start of the next pipelined request,
  // which the next pass then parses from here.
  beast::flat_buffer buffer;
  error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  bool first = true;
  // Formatted once: the peer stays the same for every request it sends.
  const std::string peer_address = peer_text(peer);

  if constexpr (!std::is_same_v<Stream, tcp::socket>) {
    conn->arm(options.head_timeout);
    co_await stream->async_handshake(asio::ssl::stream_base::server, token);
    conn->disarm();
    // Comes before the error check, so that a failed handshake also returns the slot the accept
    // loop took.
    server->end_handshake();
    if (ec) co_return;
  }

  for (;;) {
    {
      // Checked and set under one lock: a stop that came during the last response ends the loop
      // here, and a later one finds the connection idle and shuts it down.
      std::lock_guard lock(conn->mu);
      if (conn->stopping) break;
      conn->idle = true;
    }
    bhttp::request_parser<bhttp::empty_body> head_parser;
    head_parser.header_limit(kHeaderLimit);
    // The limit belongs to the route, known only once the head is parsed. Beast's default limit
    // would otherwise reject a large declared length during the head read.
    head_parser.body_limit(boost::none);
    // One deadline for the whole head, waiting time included; sending it slowly does not extend
    // it.
    conn->arm(first ? options.head_timeout : options.idle_timeout);
    co_await bhttp::async_read_header(*stream, buffer, head_parser, token);
    first = false;
    if (ec) {
      // Only parse errors are worth an answer. A peer that left between requests or midway through
      // a head, and transport errors, which have another category, just end the loop.
      bool malformed = ec.category() == make_error_code(bhttp::error::bad_target).category() &&
                       ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
      if (malformed) {
        Response bad = Response::text(400, "Bad Request");
        error_code ignored;
        co_await write_whole(*stream, bad, false, false, ignored);
      }
      break;
    }
    {
      std::lock_guard lock(conn->mu);
      conn->idle = false;
    }
    conn->disarm();

    const auto& head = head_parser.get();
    // What is needed from the head is taken now: `head` refers into `head_parser`, which is moved
    // from below when there is a body to read.
    Request req = make_request(head, peer_address, peer.port(), secure);
    bool head_only = head.method() == bhttp::verb::head;
    bool keep_alive = head.keep_alive();
    bool wants_continue = iequals(head[bhttp::field::expect], "100-continue");
    Router::Target target = server->router->resolve(req.method, req.path);
    std::size_t limit = target.options.body_limit;

    std::optional<Response> early;  // answered without the handler
    // Declared out here because the reader points into it while the handler runs.
    std::optional<bhttp::request_parser<bhttp::buffer_body>> stream_parser;
    std::shared_ptr<ConnectionBodyReader<Stream>> reader;
    if (!target.options.stream_body) {
      auto length = head_parser.content_length();
      // Refused before any 100 Continue, so a waiting client need not send the body at all. A
      // length equal to the limit passes; a chunked body declares none and is caught while it is
      // read.
      if (length && *length > limit) {
        early = Response::text(413, "length limit exceeded");
      } else if (!head_parser.is_done()) {
        if (wants_continue && (ec = co_await write_continue(*stream))) break;
        bhttp::request_parser<bhttp::string_body> parser(std::move(head_parser));
        parser.body_limit(limit);
        // A buffered body has this one deadline for all of it, unlike a streamed one, which gets a
        // new one for each read.
        conn->arm(options.idle_timeout);
        co_await bhttp::async_read(*stream, buffer, parser, token);
        conn->disarm();
        if (ec == bhttp::error::body_limit) {
          early = Response::text(413, "length limit exceeded");
          ec = {};
        } else if (ec) {
          break;
        } else {
          req.body = std::move(parser.get().body());
        }
      }
      if (early) keep_alive = false;  // the rest of the body is never read
    } else {
      if (!head_parser.is_done() && wants_continue && (ec = co_await write_continue(*stream))) break;
      stream_parser.emplace(std::move(head_parser));
      stream_parser->body_limit(limit);
      reader = std::make_shared<ConnectionBodyReader<Stream>>(stream, conn, buffer, *stream_parser, limit,
                                                               options.idle_timeout);
      req.reader = reader;
    }

    Response response;
    if (early) {
      response = std::move(*early);
    } else {
      try {
        response = co_await server->router->dispatch(std::move(target), req);
      } catch (const std::exception&) {
        response = Response::text(500, "internal error");
      }
    }
    if (reader) {
      // The rest of an unread body would be taken for the next request's head, so the connection
      // must close after this response.
      if (!reader->finished()) keep_alive = false;
      reader->detach();
      req.reader.reset();
    }
    {
      // A stop during the handler let this request finish; the response now tells the peer that
      // the connection closes.
      std::lock_guard lock(conn->mu);
      if (conn->stopping) keep_alive = false;
    }

    if (response.stream) {
      co_await write_stream(*stream, *conn, response, head_only);
      break;
    }
    co_await write_whole(*stream, response, head_only, keep_alive, ec);
    if (ec || !keep_alive) break;
  }

  // Close politely where the peer is still there; a dead one costs a bound.
  error_code ignored;
  if constexpr (std::is_same_v<Stream, tcp::socket>) {
    stream->shutdown(tcp::socket::shutdown_send, ignored);
    // Closing with unread bytes would reset the connection, and the peer
    // could lose the answer (a 413 to an upload, say): read a bounded rest.
    std::array<char, 16384> sink;
    auto quiet = asio::redirect_error(asio::use_awaitable, ignored);
    // Armed once for all the reads, so a peer that trickles bytes cannot prolong the close. The
    // loop also ends after 1 MiB, which is 64 full reads of 16384 bytes, or when the peer closes
    // its side.
    conn->arm(std::chrono::milliseconds(500));
    for (std::size_t drained = 0; drained < (1u << 20);) {
      std::size_t n = co_await stream->async_read_some(asio::buffer(sink), quiet);
      if (ignored) break;
      drained += n;
    }
  } else {
    // The TLS shutdown also waits for the peer's closing message, which may never come; the
    // deadline lets the sweeper end that wait.
    conn->arm(std::chrono::seconds(1));
    auto quiet = asio::redirect_error(asio::use_awaitable, ignored);
    co_await stream->async_shutdown(quiet);
  }
  conn->release();
  lowest(*stream).close(ignored);
}

// Holds the shared pointers by value for the coroutine's whole life. Whichever way serving ends,
// the descriptor is given up before the connection leaves the server's set; a second `release`
// does no harm.
template <class Stream>
rt::Task<void> run_connection(std::shared_ptr<Server::State> server, std::shared_ptr<Connection> conn,
                              std::shared_ptr<Stream> stream, tcp::endpoint peer, bool secure) {
  try {
    co_await serve_connection(server, conn, stream, peer, secure);
  } catch (const std::exception&) {
    // A failure on one connection never reaches the others.
  }
  conn->release();
  server->remove(conn);
}

}  // namespace

// `secure` must be true exactly when `Stream` is a TLS stream: a refusal here returns the
// handshake slot by the flag, while `serve_connection` does so by the type.
template <class Stream>
void start_connection(std::shared_ptr<Server::State> server, std::shared_ptr<Stream> stream, bool secure) {
  auto conn = std::make_shared<Connection>();
  // Set before `add`, since from then on other threads can reach the connection through the
  // server.
  conn->fd = lowest(*stream).native_handle();
  // The server is stopping. No coroutine will run to return the handshake slot, so it is returned
  // here.
  if (!server->add(conn)) {
    if (secure) server->end_handshake();
    return;
  }
  error_code ec;
  tcp::endpoint peer = lowest(*stream).remote_endpoint(ec);
  lowest(*stream).set_option(tcp::no_delay(true), ec);
  asio::co_spawn(server->ex, run_connection(server, conn, stream, peer, secure), asio::detached);
}

}  // namespace veltrani::http::server
