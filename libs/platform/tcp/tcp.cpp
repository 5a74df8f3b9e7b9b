/*
 * Wraps Asio's TCP sockets so that callers get std::expected with a message instead of exceptions
 * for I/O errors. Stream and Listener hold their Impl by shared_ptr, and their asynchronous
 * methods hand it to free coroutines that own a copy. A pending operation thus keeps its socket
 * alive even if the handle that started it is gone. A listener is opened synchronously by bind,
 * then yields one Stream per accept.
 */
#include "platform/tcp/tcp.h"

#include <fcntl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace veltrani::tcp {

namespace asio = boost::asio;
using asio::ip::tcp;

struct Stream::Impl {
  explicit Impl(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
};

struct Listener::Impl {
  explicit Impl(tcp::acceptor a) : acceptor(std::move(a)) {}
  tcp::acceptor acceptor;
};

namespace {

// An empty string means that the peer has finished sending. `max` must therefore be above zero,
// since a zero-byte read would also return an empty string.
rt::Task<std::expected<std::string, std::string>> read_piece(std::shared_ptr<Stream::Impl> impl, std::size_t max) {
  std::string buf(max, '\0');
  boost::system::error_code ec;
  // Errors land in `ec` instead of being thrown; the token refers to it, so `ec` must stay in this
  // frame across the await.
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  const std::size_t n = co_await impl->socket.async_read_some(asio::buffer(buf), token);
  if (ec == asio::error::eof) co_return std::string();
  if (ec) co_return std::unexpected(ec.message());
  // A read may bring less than asked for: with max = 4096 and 10 bytes received, the string
  // shrinks to 10.
  buf.resize(n);
  co_return buf;
}

// Owns `data` because asio::buffer only points at it until the write completes. On an error part
// of it may already have been sent.
rt::Task<std::expected<void, std::string>> write_whole(std::shared_ptr<Stream::Impl> impl, std::string data) {
  boost::system::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  co_await asio::async_write(impl->socket, asio::buffer(data), token);
  if (ec) co_return std::unexpected(ec.message());
  co_return std::expected<void, std::string>{};
}

rt::Task<std::expected<Stream, std::string>> accept_one(std::shared_ptr<Listener::Impl> impl) {
  boost::system::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  tcp::socket socket = co_await impl->acceptor.async_accept(token);
  if (ec) co_return std::unexpected(ec.message());
  // Asio accepts with plain accept(); programs started later must not hold
  // the connection.
  ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
  co_return Stream(std::make_shared<Stream::Impl>(std::move(socket)));
}

}  // namespace

rt::Task<std::expected<std::string, std::string>> Stream::read_some(std::size_t max) const {
  return read_piece(impl_, max);
}

rt::Task<std::expected<void, std::string>> Stream::write_all(std::string data) const {
  return write_whole(impl_, std::move(data));
}

void Stream::shutdown_and_close() const {
  boost::system::error_code ignored;
  // Signals the end of sending before the close. Errors are dropped, since the peer may already
  // have disconnected.
  impl_->socket.shutdown(tcp::socket::shutdown_send, ignored);
  impl_->socket.close(ignored);
}

std::expected<Listener, std::string> Listener::bind(const rt::Executor& ex, std::string_view host,
                                                    std::uint16_t port) {
  boost::system::error_code ec;
  tcp::resolver resolver(ex);
  auto results = resolver.resolve(std::string(host), std::to_string(port),
                                  tcp::resolver::numeric_host | tcp::resolver::numeric_service, ec);
  if (ec) return std::unexpected(ec.message());
  std::string last = "could not resolve to any address";
  for (const auto& entry : results) {
    tcp::acceptor acceptor(ex);
    const auto endpoint = entry.endpoint();
    acceptor.open(endpoint.protocol(), ec);
    // Programs started later must not inherit the port and keep it open.
    if (!ec) ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
    // Each step runs only if the one before succeeded. The acceptor is new on each pass, so a
    // failed one is closed before the next address is tried, and the last error is the one
    // reported.
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      last = ec.message();
      continue;
    }
    return Listener(std::make_shared<Impl>(std::move(acceptor)));
  }
  return std::unexpected(last);
}

// Needed after binding to port 0, where the system picks the port.
std::expected<std::uint16_t, std::string> Listener::local_port() const {
  boost::system::error_code ec;
  auto endpoint = impl_->acceptor.local_endpoint(ec);
  if (ec) return std::unexpected(ec.message());
  return endpoint.port();
}

rt::Task<std::expected<Stream, std::string>> Listener::accept() const { return accept_one(impl_); }

// Ends a pending accept, which then returns an error to its caller.
void Listener::close() const {
  boost::system::error_code ignored;
  impl_->acceptor.close(ignored);
}

}  // namespace veltrani::tcp
