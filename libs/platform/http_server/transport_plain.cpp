#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/http_server/transport.h"

namespace veltrani::http::server {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// A bare socket: deadlines are kept by the server's sweeper, so the timer
// machinery of a Beast stream would only cost time.
class PlainTransport final : public Transport {
 public:
  explicit PlainTransport(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

  rt::Task<void> handshake(error_code& ec) override {
    ec = {};
    co_return;
  }

  rt::Task<std::size_t> read_some(asio::mutable_buffer into, error_code& ec) override {
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    co_return co_await socket_.async_read_some(into, token);
  }

  rt::Task<std::size_t> write_some(std::span<const asio::const_buffer> from, error_code& ec) override {
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    co_return co_await socket_.async_write_some(from, token);
  }

  rt::Task<void> shutdown() override {
    error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    co_return;
  }

  bool secure() const override { return false; }
  asio::ip::tcp::socket& socket() override { return socket_; }

 private:
  asio::ip::tcp::socket socket_;
};

}  // namespace

std::unique_ptr<Transport> plain_transport(asio::ip::tcp::socket socket) {
  return std::make_unique<PlainTransport>(std::move(socket));
}

}  // namespace veltrani::http::server
