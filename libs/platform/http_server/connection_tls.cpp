/*
 * Wraps a socket in a TLS stream built on the server's shared context and passes it to
 * start_connection with true where the plain variant passes false.
 */
#include <boost/asio/ssl/stream.hpp>

#include "platform/http_server/connection_impl.h"
#include "platform/http_server/tls_context.h"

namespace veltrani::http::server {

void start_tls_connection(std::shared_ptr<Server::State> server, tcp::socket socket) {
  using TlsStream = asio::ssl::stream<tcp::socket>;
  // Requires options.tls to be set. The context belongs to the server, so the reference outlives
  // the move of the server pointer below.
  auto& context = server->options.tls->impl().context;
  auto stream = std::make_shared<TlsStream>(std::move(socket), context);
  start_connection(std::move(server), std::move(stream), true);
}

}  // namespace veltrani::http::server
