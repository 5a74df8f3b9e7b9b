// The chat bench's HTTP client: one request on a fresh loopback connection
// ("connection: close"), its response read through Beast's parser, on Asio
// coroutines run by the caller's io_context. A streamed body is handed to
// `progress` as it grows, so a caller can act at a point inside a stream.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace veltrani::bench::chat {

struct Request {
  std::string method;
  std::string target;
  std::string bearer;  // none when empty
  std::string body;    // JSON when not empty
};

struct Exchange {
  int status = 0;  // 0 when the exchange failed
  std::string body;
  std::string error;
};

boost::asio::awaitable<Exchange> fetch(std::uint16_t port, Request request,
                                       std::function<void(const std::string& body)> progress = {});

}  // namespace veltrani::bench::chat
