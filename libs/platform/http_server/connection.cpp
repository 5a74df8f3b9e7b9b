// One connection's request loop. It is written against `Transport`, and it
// parses and frames HTTP/1.1 itself around Beast's parser: the only stream
// operations it needs are "read some" and "write some", so no composed
// Beast or Asio operation is instantiated here for either stream type.
#include "platform/http_server/connection.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>

#include <poll.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/http_server/static_files.h"
#include "platform/http_server/transport.h"
#include "platform/rt/blocking.h"

namespace veltrani::http::server {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

namespace {

// What one read asks for, and the size of the pieces of a body read or sent.
constexpr std::size_t kPiece = 64 * 1024;
// Bytes received and not parsed yet: a head (refused at kHeaderLimit
// first), a chunk's size line with its extensions, or trailers. A request
// that needs more is refused, so a peer cannot grow this without end.
constexpr std::size_t kUnparsedLimit = kHeaderLimit + kPiece;

using Parser = bhttp::request_parser<bhttp::buffer_body>;

// Errors of the request's own bytes, which get an answer; a peer that left
// (or a failed read) gets none.
bool is_malformed(const error_code& ec) {
  return ec.category() == make_error_code(bhttp::error::bad_target).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

// Statuses whose responses never carry a body nor announce one.
bool is_bodiless(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

// The status line and fields of a response. A field whose name or value
// would break the head apart is dropped (values may carry outside text, a
// file name say), and so are the framing fields, which are ours to write.
std::string response_head(const Response& r, std::optional<std::uint64_t> length, bool chunked, bool close) {
  std::string out;
  out.reserve(128);
  out += "HTTP/1.1 ";
  out += std::to_string(r.status);
  out += ' ';
  out += bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(r.status)));
  out += "\r\n";
  for (const auto& h : r.headers) {
    if (h.name.empty() || h.name.find_first_of(":\r\n \t") != std::string::npos ||
        h.value.find_first_of("\r\n") != std::string::npos) {
      continue;
    }
    if (iequals(h.name, "content-length") || iequals(h.name, "transfer-encoding") || iequals(h.name, "connection")) {
      continue;
    }
    out += h.name;
    out += ": ";
    out += h.value;
    out += "\r\n";
  }
  if (length) {
    out += "Content-Length: ";
    out += std::to_string(*length);
    out += "\r\n";
  }
  if (chunked) out += "Transfer-Encoding: chunked\r\n";
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  return out;
}

// "<size in hex>\r\n", the line before a chunk's data.
std::string chunk_size_line(std::size_t size) {
  std::array<char, 20> digits;
  auto end = std::to_chars(digits.data(), digits.data() + digits.size(), size, 16).ptr;
  std::string out(digits.data(), end);
  out += "\r\n";
  return out;
}

constexpr std::string_view kCrlf = "\r\n";
constexpr std::string_view kLastChunk = "0\r\n\r\n";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// The peer as requests show it: numeric, an IPv4 peer of a dual-stack socket
// in its IPv4 form.
std::string peer_text(const tcp::endpoint& peer) {
  auto address = peer.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address.to_string();
}

// How often a watched handler's peer is looked at.
constexpr std::chrono::milliseconds kPeerPoll{100};

// Cancels `gone` once the peer has closed its end of the connection, until
// `done` is set. It looks at the descriptor without reading from it, so a
// request the peer pipelined stays for the request loop; and it touches the
// descriptor only under the connection's lock, while it is still open.
rt::Task<void> watch_peer(std::shared_ptr<Connection> conn, rt::CancellationToken gone,
                          std::shared_ptr<std::atomic<bool>> done) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(kPeerPoll);
    error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    co_await timer.async_wait(token);
    if (done->load()) co_return;
    bool closed = false;
    {
      std::lock_guard lock(conn->mu);
      if (conn->fd < 0) co_return;
      pollfd p{conn->fd, POLLRDHUP, 0};
      closed = ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    }
    if (closed) {
      gone.cancel();
      co_return;
    }
  }
}

}  // namespace

Request make_request(const bhttp::request_header<>& head, const std::string& peer_address, std::uint16_t peer_port,
                     bool secure) {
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

namespace {

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<Server::State> server, std::shared_ptr<Connection> conn,
          std::unique_ptr<Transport> transport, const tcp::endpoint& peer)
      : server_(std::move(server)),
        conn_(std::move(conn)),
        transport_(std::move(transport)),
        peer_address_(peer_text(peer)),
        peer_port_(peer.port()) {}

  rt::Task<void> run();
  void finish() {
    conn_->release();
    error_code ignored;
    transport_->socket().close(ignored);
    server_->remove(conn_);
  }

  // Feeds the parser from what is buffered, reading from the peer while it
  // needs more, until it has taken a step: the head, a chunk's size line or
  // some body bytes. The caller arms the deadline. With `head_budget`, the
  // bytes of the head still allowed, counted down as they are parsed.
  rt::Task<error_code> read_some(Parser& parser, std::size_t* head_budget = nullptr);
  // Reads the rest of a body into `body`.
  rt::Task<error_code> read_body(Parser& parser, std::string& body);

  Connection& connection() { return *conn_; }

 private:
  rt::Task<error_code> read_head(Parser& parser, std::chrono::milliseconds timeout);
  // Writes every byte of `buffers` (consumed in place), each step under the
  // write deadline; false when the peer is gone or too slow.
  rt::Task<bool> write_all(std::span<asio::const_buffer> buffers);
  rt::Task<bool> write_text(std::string_view text);
  rt::Task<bool> write_whole(const Response& response, bool head_only, bool keep_alive);
  rt::Task<bool> write_file(const Response& response, bool head_only, bool keep_alive);
  rt::Task<void> write_stream(const Response& response, bool head_only);
  rt::Task<void> close_politely();

  std::shared_ptr<Server::State> server_;
  std::shared_ptr<Connection> conn_;
  std::unique_ptr<Transport> transport_;
  beast::flat_buffer buffer_{kUnparsedLimit};
  // Formatted once: the peer stays the same for every request it sends.
  const std::string peer_address_;
  const std::uint16_t peer_port_;
};

// A streamed request body, read from the connection while the handler runs.
class ConnectionBodyReader : public BodyReader {
 public:
  ConnectionBodyReader(std::shared_ptr<Session> session, Parser& parser, std::size_t limit,
                       std::chrono::milliseconds timeout)
      : session_(std::move(session)), parser_(&parser), limit_(limit), timeout_(timeout) {
    // The parser judged the declared length before the route was known.
    if (auto length = parser.content_length(); length && *length > limit) failed_ = too_large();
  }

  rt::Task<std::expected<std::optional<std::string>, BodyError>> next() override {
    for (;;) {
      if (!parser_) co_return std::unexpected(BodyError{BodyError::Kind::Closed, "the request has ended"});
      if (failed_) co_return std::unexpected(*failed_);
      if (parser_->is_done()) co_return std::optional<std::string>();
      chunk_.resize(kPiece);
      parser_->get().body().data = chunk_.data();
      parser_->get().body().size = chunk_.size();
      session_->connection().arm(timeout_);
      error_code ec = co_await session_->read_some(*parser_);
      session_->connection().disarm();
      parser_->get().body().data = nullptr;
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec == bhttp::error::body_limit) {
        failed_ = too_large();
      } else if (is_malformed(ec)) {
        failed_ = BodyError{BodyError::Kind::Malformed, ec.message()};
      } else if (ec) {
        failed_ = BodyError{BodyError::Kind::Closed, ec.message()};
      }
      if (failed_) co_return std::unexpected(*failed_);
      std::size_t got = chunk_.size() - parser_->get().body().size;
      read_ += got;
      if (read_ > limit_) {
        failed_ = too_large();
        co_return std::unexpected(*failed_);
      }
      if (got > 0) co_return std::optional<std::string>(std::string(chunk_.data(), got));
    }
  }

  // Whether the connection can carry another request: the body was read to
  // its end.
  bool finished() const { return !failed_ && parser_ && parser_->is_done(); }
  // The body's framing was broken: the request is answered 400.
  bool malformed() const { return failed_ && failed_->kind == BodyError::Kind::Malformed; }
  // The handler has returned; a reader it kept must not touch the connection.
  void detach() { parser_ = nullptr; }

 private:
  static BodyError too_large() { return {BodyError::Kind::TooLarge, "length limit exceeded"}; }

  std::shared_ptr<Session> session_;
  Parser* parser_;
  std::size_t limit_;
  std::size_t read_ = 0;
  std::chrono::milliseconds timeout_;
  std::vector<char> chunk_;
  std::optional<BodyError> failed_;
};

rt::Task<error_code> Session::read_some(Parser& parser, std::size_t* head_budget) {
  error_code ec;
  for (;;) {
    if (buffer_.size() > 0) {
      std::size_t used = parser.put(buffer_.data(), ec);
      buffer_.consume(used);
      if (head_budget) {
        // The put that completes a head can take fields the parser held back
        // while it waited for the head's end: count every byte it took.
        if (used > *head_budget) co_return bhttp::error::header_limit;
        *head_budget -= used;
      }
      if (ec != bhttp::error::need_more) co_return ec;
      ec = {};
    }
    // The parser takes a head's complete fields as they come, and its own
    // limit only sees what is left: the whole head is counted here.
    if (head_budget && buffer_.size() >= *head_budget) co_return bhttp::error::header_limit;
    std::size_t room = std::min(kPiece, buffer_.max_size() - buffer_.size());
    if (room == 0) co_return bhttp::error::buffer_overflow;
    auto into = buffer_.prepare(room);
    std::size_t n = co_await transport_->read_some(into, ec);
    buffer_.commit(n);
    if (ec == asio::error::eof) {
      if (!parser.got_some()) co_return bhttp::error::end_of_stream;
      ec = {};
      parser.put_eof(ec);
      co_return ec;
    }
    if (ec) co_return ec;
  }
}

rt::Task<error_code> Session::read_head(Parser& parser, std::chrono::milliseconds timeout) {
  // One deadline for the whole head, so that a trickle of bytes cannot hold
  // the connection.
  conn_->arm(timeout);
  error_code ec;
  std::size_t budget = kHeaderLimit;
  while (!ec && !parser.is_header_done()) ec = co_await read_some(parser, &budget);
  conn_->disarm();
  co_return ec;
}

rt::Task<error_code> Session::read_body(Parser& parser, std::string& body) {
  const auto length = parser.content_length();
  if (length) body.reserve(static_cast<std::size_t>(*length));
  error_code ec;
  while (!parser.is_done()) {
    // Room for what is still to come when the length is known: a small body
    // does not zero and hold a whole 64 KiB buffer.
    std::size_t room = kPiece;
    if (length && *length > body.size()) room = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, *length - body.size()));
    std::size_t old = body.size();
    body.resize(old + room);
    parser.get().body().data = body.data() + old;
    parser.get().body().size = room;
    ec = co_await read_some(parser);
    body.resize(old + room - parser.get().body().size);
    parser.get().body().data = nullptr;
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) break;
  }
  co_return ec;
}

rt::Task<bool> Session::write_all(std::span<asio::const_buffer> buffers) {
  const auto timeout = server_->options.write_timeout;
  std::size_t first = 0;
  for (;;) {
    while (first < buffers.size() && buffers[first].size() == 0) ++first;
    if (first == buffers.size()) co_return true;
    std::span<const asio::const_buffer> rest = buffers.subspan(first);
    error_code ec;
    conn_->arm(timeout);
    std::size_t n = co_await transport_->write_some(rest, ec);
    conn_->disarm();
    if (ec) co_return false;
    while (n > 0) {
      std::size_t used = std::min(n, buffers[first].size());
      buffers[first] += used;
      n -= used;
      if (buffers[first].size() == 0) ++first;
    }
  }
}

rt::Task<bool> Session::write_text(std::string_view text) {
  std::array<asio::const_buffer, 1> out{asio::buffer(text)};
  std::span<asio::const_buffer> view(out);
  co_return co_await write_all(view);
}

rt::Task<bool> Session::write_whole(const Response& response, bool head_only, bool keep_alive) {
  bool bodiless = is_bodiless(response.status);
  std::optional<std::uint64_t> length;
  if (!bodiless) length = response.body.size();
  std::string head = response_head(response, length, false, !keep_alive);
  // HEAD keeps the length the body would have had.
  std::string_view body = head_only || bodiless ? std::string_view() : std::string_view(response.body);
  std::array<asio::const_buffer, 2> out{asio::buffer(head), asio::buffer(body)};
  std::span<asio::const_buffer> view(out);
  co_return co_await write_all(view);
}

rt::Task<bool> Session::write_file(const Response& response, bool head_only, bool keep_alive) {
  std::shared_ptr<const StaticFile> file = response.file;
  std::uint64_t size = file->size();
  std::string head = response_head(response, size, false, !keep_alive);
  if (head_only || is_bodiless(response.status)) co_return co_await write_text(head);
  std::vector<char> piece(static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, size)));
  std::uint64_t offset = 0;
  bool head_sent = false;
  // The head goes out with the first piece.
  while (!head_sent || offset < size) {
    std::size_t got = 0;
    if (offset < size) {
      std::span<char> into(piece.data(), static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), size - offset)));
      auto read = [file, offset, into] { return file->read_at(offset, into); };
      auto n = co_await rt::spawn_blocking(std::move(read));
      // A file that shrank or failed cannot keep the declared length: the
      // connection closes, and the client sees a short body.
      if (!n || *n == 0) co_return false;
      got = *n;
    }
    std::array<asio::const_buffer, 2> out{head_sent ? asio::const_buffer() : asio::buffer(head),
                                          asio::buffer(piece.data(), got)};
    std::span<asio::const_buffer> view(out);
    if (!co_await write_all(view)) co_return false;
    head_sent = true;
    offset += got;
  }
  co_return true;
}

// Sends a streaming body chunk by chunk until it is closed, cut or failed,
// writing the keep-alive bytes after each quiet interval.
rt::Task<void> Session::write_stream(const Response& response, bool head_only) {
  std::string head = response_head(response, std::nullopt, true, true);
  auto body = response.stream;
  if (!co_await write_text(head) || head_only) {
    body->cut();
    co_return;
  }
  {
    std::lock_guard lock(conn_->mu);
    conn_->stream = body;
    if (conn_->stopping) body->cut();
  }
  auto signal = body->signal_ptr();
  auto keep_alive = body->options().keep_alive;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto last_write = std::chrono::steady_clock::now();
  bool clean_end = false;
  bool gone = false;
  std::vector<std::string> sizes;
  std::vector<asio::const_buffer> out;
  for (;;) {
    auto drained = body->drain();
    if (!drained.pieces.empty()) {
      // Reserved first: the buffers point into these strings.
      sizes.clear();
      sizes.reserve(drained.pieces.size());
      out.clear();
      for (const auto& piece : drained.pieces) {
        if (piece.empty()) continue;  // an empty chunk would end the body
        sizes.push_back(chunk_size_line(piece.size()));
        out.push_back(asio::buffer(sizes.back()));
        out.push_back(asio::buffer(piece));
        out.push_back(asio::buffer(kCrlf));
      }
      std::span<asio::const_buffer> view(out);
      if (!co_await write_all(view)) {
        gone = true;
        break;
      }
      if (!out.empty()) last_write = std::chrono::steady_clock::now();
    }
    // A failed body must not end as a whole one: no last chunk, and the
    // connection closes, so that the client sees the transfer break off.
    if (drained.failed) break;
    if (drained.cut || drained.closed) {
      clean_end = true;
      break;
    }
    if (keep_alive) {
      auto deadline = last_write + *keep_alive;
      if (std::chrono::steady_clock::now() >= deadline) {
        const std::string& bytes = body->options().keep_alive_bytes;
        std::string size_line = chunk_size_line(bytes.size());
        std::array<asio::const_buffer, 3> ping{asio::buffer(size_line), asio::buffer(bytes), asio::buffer(kCrlf)};
        std::span<asio::const_buffer> ping_view(ping);
        if (!co_await write_all(ping_view)) {
          gone = true;
          break;
        }
        last_write = std::chrono::steady_clock::now();
        continue;
      }
      timer.expires_at(deadline);
      timer.async_wait([signal](error_code e) {
        if (!e) signal->notify();
      });
    }
    co_await signal->wait();
    timer.cancel();
  }
  // Producers learn through their next send that nobody listens any more.
  body->cut();
  if (clean_end && !gone) co_await write_text(kLastChunk);
}

rt::Task<void> Session::close_politely() {
  if (!transport_->secure()) {
    co_await transport_->shutdown();
    // Closing with unread bytes would reset the connection, and the peer
    // could lose the answer (a 413 to an upload, say): read a bounded rest.
    buffer_.clear();
    auto sink = buffer_.prepare(std::min(kPiece, buffer_.max_size()));
    error_code ignored;
    conn_->arm(std::chrono::milliseconds(500));
    for (std::size_t drained = 0; drained < (1u << 20);) {
      std::size_t n = co_await transport_->read_some(sink, ignored);
      if (ignored) break;
      drained += n;
    }
  } else {
    conn_->arm(std::chrono::seconds(1));
    co_await transport_->shutdown();
  }
}

rt::Task<void> Session::run() {
  const ServerOptions& options = server_->options;
  error_code ec;
  if (transport_->secure()) {
    conn_->arm(options.head_timeout);
    co_await transport_->handshake(ec);
    conn_->disarm();
    server_->end_handshake();
    if (ec) co_return;
  }

  bool first = true;
  for (;;) {
    {
      std::lock_guard lock(conn_->mu);
      if (conn_->stopping) break;
      conn_->idle = true;
    }
    Parser parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);
    ec = co_await read_head(parser, first ? options.head_timeout : options.idle_timeout);
    first = false;
    if (ec) {
      if (is_malformed(ec)) {
        bool too_large = ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow;
        Response bad = too_large ? Response::text(431, "Request Header Fields Too Large")
                                 : Response::text(400, "Bad Request");
        co_await write_whole(bad, false, false);
      }
      break;
    }
    {
      std::lock_guard lock(conn_->mu);
      conn_->idle = false;
    }

    const auto& head = parser.get();
    Request req = make_request(head, peer_address_, peer_port_, transport_->secure());
    bool head_only = head.method() == bhttp::verb::head;
    bool keep_alive = head.keep_alive();
    bool wants_continue = iequals(head[bhttp::field::expect], "100-continue");
    Router::Target target = server_->router->resolve(req.method, req.path);
    std::size_t limit = target.options.body_limit;
    parser.body_limit(limit);

    std::optional<Response> early;  // answered without the handler
    std::shared_ptr<ConnectionBodyReader> reader;
    if (!target.options.stream_body) {
      auto length = parser.content_length();
      if (length && *length > limit) {
        early = Response::text(413, "length limit exceeded");
      } else if (!parser.is_done()) {
        if (wants_continue && !co_await write_text(kContinue)) break;
        conn_->arm(options.idle_timeout);
        ec = co_await read_body(parser, req.body);
        conn_->disarm();
        if (ec == bhttp::error::body_limit) {
          early = Response::text(413, "length limit exceeded");
        } else if (is_malformed(ec)) {
          early = Response::text(400, "Bad Request");
        } else if (ec) {
          break;
        }
      }
      if (early) keep_alive = false;  // the rest of the body is never read
    } else {
      if (!parser.is_done() && wants_continue && !co_await write_text(kContinue)) break;
      reader = std::make_shared<ConnectionBodyReader>(shared_from_this(), parser, limit, options.idle_timeout);
      req.reader = reader;
    }

    Response response;
    if (early) {
      response = std::move(*early);
    } else {
      std::shared_ptr<std::atomic<bool>> watched;
      if (target.options.watch_peer) {
        watched = std::make_shared<std::atomic<bool>>(false);
        req.peer_gone = rt::CancellationToken();
        asio::co_spawn(server_->ex, watch_peer(conn_, *req.peer_gone, watched), asio::detached);
      }
      try {
        response = co_await server_->router->dispatch(std::move(target), req);
      } catch (const std::exception&) {
        response = Response::text(500, "internal error");
      }
      if (watched) watched->store(true);
    }
    if (reader) {
      if (reader->malformed()) {
        if (response.stream) response.stream->cut();
        response = Response::text(400, "Bad Request");
      }
      if (!reader->finished()) keep_alive = false;
      reader->detach();
      req.reader.reset();
    }
    {
      std::lock_guard lock(conn_->mu);
      if (conn_->stopping) keep_alive = false;
    }

    if (response.stream) {
      co_await write_stream(response, head_only);
      break;
    }
    bool sent = response.file ? co_await write_file(response, head_only, keep_alive)
                              : co_await write_whole(response, head_only, keep_alive);
    if (!sent || !keep_alive) break;
  }
  co_await close_politely();
}

rt::Task<void> run_session(std::shared_ptr<Session> session) {
  try {
    co_await session->run();
  } catch (const std::exception&) {
    // A failure on one connection never reaches the others.
  }
  session->finish();
}

}  // namespace

void start_connection(std::shared_ptr<Server::State> server, std::unique_ptr<Transport> transport) {
  auto conn = std::make_shared<Connection>();
  tcp::socket& socket = transport->socket();
  conn->fd = socket.native_handle();
  if (!server->add(conn)) {
    // A TLS connection that never reaches its handshake gives its slot back.
    if (transport->secure()) server->end_handshake();
    return;
  }
  error_code ec;
  tcp::endpoint peer = socket.remote_endpoint(ec);
  socket.set_option(tcp::no_delay(true), ec);
  rt::Executor ex = server->ex;
  auto session = std::make_shared<Session>(std::move(server), std::move(conn), std::move(transport), peer);
  asio::co_spawn(ex, run_session(std::move(session)), asio::detached);
}

}  // namespace veltrani::http::server
