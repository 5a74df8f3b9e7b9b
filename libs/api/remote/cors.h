// The cross-origin policy, the outermost layer of the core's router on every
// listener. Requests without an Origin, or from the server's own host, pass
// untouched; the desktop window's web view gets the cross-origin headers
// (and its preflights are answered here, before any token is asked for);
// every other origin is refused before authentication or a route runs.
#pragma once

#include <string_view>

#include "platform/http/headers.h"
#include "platform/http_server/router.h"

namespace veltrani::api::cors {

// The origins of the desktop program's own pages, as our Linux web view
// (WebKitGTK) sends them: the window's pages load from the custom scheme
// "veltrani" under the host "localhost", and from the http form of the same
// name. The desktop shell serves its pages under exactly these.
inline constexpr std::string_view kDesktopOrigin = "veltrani://localhost";
inline constexpr std::string_view kDesktopHttpOrigin = "http://veltrani.localhost";

enum class OriginVerdict { NoOrigin, SameHost, Desktop, Refused };

OriginVerdict judge(const http::Headers& headers);

// 403 {"error": "this origin may not call the Veltrani server", "code":
// "origin_not_allowed"} with Vary: Origin.
http::server::Response refused();

// Access-Control-Allow-Origin and -Expose-Headers set, Vary: Origin added.
void decorate(http::Headers& headers, std::string_view origin);

rt::Task<http::server::Response> layer(http::server::Request& request, const http::server::Handler& next);

}  // namespace veltrani::api::cors
