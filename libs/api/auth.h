// The bearer-token layer, run for every request after the cross-origin
// layer. Paths outside "/api", "/api/remote/hello" and
// "/api/subscriptions/browser" pass without a check. Elsewhere the local
// client presents the launch token (never limited, never cut) and a remote
// device its device token; devices are kept off "/api/remote/...", each
// address's failed device tokens are limited, and a device's event streams
// end when it is revoked. No header or token is ever logged.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/http_server/router.h"

namespace veltrani::api {

class AppState;

// Who sent an authenticated request; handlers read it with
// `request.tag<Caller>()`. A request on an exempt path carries none.
struct Caller {
  std::shared_ptr<const std::string> device;  // none for the local client

  bool is_local() const { return device == nullptr; }
};

namespace auth {

// 401 {"error": "missing or invalid bearer token"}
http::server::Response unauthorized();
// 429 "rate_limited" with retry-after: the wait in whole seconds, rounded up
// and at least 1.
http::server::Response too_many(std::chrono::nanoseconds wait);
// 403 "local_only"
http::server::Response local_only();

// The layer; installed on the router with the shared state.
http::server::Layer require_bearer(std::shared_ptr<AppState> state);

}  // namespace auth
}  // namespace veltrani::api
