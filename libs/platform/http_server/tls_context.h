// Internal: the TLS context behind a TlsConfig.
#pragma once

#include <boost/asio/ssl/context.hpp>

#include "platform/http_server/server.h"

namespace veltrani::http::server {

struct TlsConfig::Impl {
  boost::asio::ssl::context context{boost::asio::ssl::context::tls_server};
};

}  // namespace veltrani::http::server
