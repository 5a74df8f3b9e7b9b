/*
 * Makes one HTTP/1.1 exchange over loopback in a straight line: connect, write, read the header,
 * then read the body in pieces. Every asynchronous step reports through the one shared `ec`, so
 * each stage tests it before the next overwrites it. A failure returns early with the stage's name
 * in `error` and `status` still 0.
 */
#include "client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <utility>

namespace veltrani::bench::chat {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

asio::awaitable<Exchange> fetch(std::uint16_t port, Request request, std::function<void(const std::string&)> progress) {
  Exchange out;
  boost::system::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  tcp::socket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), token);
  if (ec) {
    out.error = "connect: " + ec.message();
    co_return out;
  }
  socket.set_option(tcp::no_delay(true));

  bhttp::request<bhttp::string_body> req{request.method == "POST" ? bhttp::verb::post : bhttp::verb::get,
                                         request.target, 11};
  req.set(bhttp::field::host, "127.0.0.1");
  req.set(bhttp::field::connection, "close");
  if (!request.bearer.empty()) req.set(bhttp::field::authorization, "Bearer " + request.bearer);
  if (!request.body.empty()) req.set(bhttp::field::content_type, "application/json");
  req.body() = std::move(request.body);
  // Works out the length header from the body, so it has to follow the body's assignment.
  req.prepare_payload();
  co_await bhttp::async_write(socket, req, token);
  if (ec) {
    out.error = "write: " + ec.message();
    co_return out;
  }

  boost::beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  // Beast's default limit on a response body would end a long stream with an error.
  parser.body_limit(boost::none);
  co_await bhttp::async_read_header(socket, buffer, parser, token);
  // A failed header read skips this loop and is reported below as a read error. `progress` gets
  // the whole body so far, not the newest piece.
  while (!ec && !parser.is_done()) {
    co_await bhttp::async_read_some(socket, buffer, parser, token);
    if (progress && !ec) progress(parser.get().body());
  }
  if (ec) {
    out.error = "read: " + ec.message();
    co_return out;
  }
  out.status = static_cast<int>(parser.get().result_int());
  out.body = std::move(parser.get().body());
  co_return out;
}

}  // namespace veltrani::bench::chat
