// Internal: the bytes of one connection, plain TCP or TLS over TCP.
//
// The request loop is written once against this interface. Asio's stream
// templates (above all the TLS engine's composed operations) are then
// instantiated in the two small units that implement it, not once per
// stream type for every read and write the loop makes.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <memory>
#include <span>

#include "platform/rt/task.h"

namespace boost::asio::ssl {
class context;
}

namespace veltrani::http::server {

class Transport {
 public:
  virtual ~Transport() = default;

  // The TLS handshake; nothing for plain TCP.
  virtual rt::Task<void> handshake(boost::system::error_code& ec) = 0;
  // At least one byte into `into`, unless `ec` is set.
  virtual rt::Task<std::size_t> read_some(boost::asio::mutable_buffer into, boost::system::error_code& ec) = 0;
  // At least one byte from the front of `from`, unless `ec` is set.
  virtual rt::Task<std::size_t> write_some(std::span<const boost::asio::const_buffer> from,
                                           boost::system::error_code& ec) = 0;
  // Ends the sending direction politely: a FIN, or TLS's close_notify (which
  // waits for the peer's).
  virtual rt::Task<void> shutdown() = 0;
  virtual bool secure() const = 0;
  virtual boost::asio::ip::tcp::socket& socket() = 0;
};

std::unique_ptr<Transport> plain_transport(boost::asio::ip::tcp::socket socket);
std::unique_ptr<Transport> tls_transport(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& context);

}  // namespace veltrani::http::server
