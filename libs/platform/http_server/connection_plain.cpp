#include "platform/http_server/connection_impl.h"

namespace veltrani::http::server {

void start_plain_connection(std::shared_ptr<Server::State> server, Strand strand, tcp::socket socket) {
  auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
  start_connection(std::move(server), std::move(strand), std::move(stream), false);
}

}  // namespace veltrani::http::server
