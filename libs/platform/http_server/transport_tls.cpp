#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/http_server/transport.h"

namespace veltrani::http::server {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

class TlsTransport final : public Transport {
 public:
  TlsTransport(asio::ip::tcp::socket socket, asio::ssl::context& context) : stream_(std::move(socket), context) {}

  rt::Task<void> handshake(error_code& ec) override {
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    co_await stream_.async_handshake(asio::ssl::stream_base::server, token);
  }

  rt::Task<std::size_t> read_some(asio::mutable_buffer into, error_code& ec) override {
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    co_return co_await stream_.async_read_some(into, token);
  }

  // The TLS stream writes from the first buffer only, one record each time:
  // small pieces (a head and a short body, chunk framing) are gathered into
  // one record first.
  rt::Task<std::size_t> write_some(std::span<const asio::const_buffer> from, error_code& ec) override {
    asio::const_buffer out = from.empty() ? asio::const_buffer() : from.front();
    if (from.size() > 1 && out.size() < gather_.size()) {
      std::size_t used = 0;
      for (const auto& b : from) {
        std::size_t n = std::min(b.size(), gather_.size() - used);
        std::memcpy(gather_.data() + used, b.data(), n);
        used += n;
        if (used == gather_.size()) break;
      }
      out = asio::buffer(gather_.data(), used);
    }
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    co_return co_await stream_.async_write_some(out, token);
  }

  rt::Task<void> shutdown() override {
    error_code ignored;
    auto token = asio::redirect_error(asio::use_awaitable, ignored);
    co_await stream_.async_shutdown(token);
  }

  bool secure() const override { return true; }
  asio::ip::tcp::socket& socket() override { return stream_.next_layer(); }

 private:
  asio::ssl::stream<asio::ip::tcp::socket> stream_;
  std::array<char, 16 * 1024> gather_;
};

}  // namespace

std::unique_ptr<Transport> tls_transport(asio::ip::tcp::socket socket, asio::ssl::context& context) {
  return std::make_unique<TlsTransport>(std::move(socket), context);
}

}  // namespace veltrani::http::server
