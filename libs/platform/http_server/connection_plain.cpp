#include "platform/http_server/connection_impl.h"

namespace veltrani::http::server {

void start_plain_connection(std::shared_ptr<Server::State> server, tcp::socket socket) {
  // A bare socket: read deadlines are kept by the server's sweeper, so the
  // timer machinery of a Beast stream would only cost time.
  auto stream = std::make_shared<tcp::socket>(std::move(socket));
  start_connection(std::move(server), std::move(stream), false);
}

}  // namespace veltrani::http::server
