/*
 * Decides by a request's Origin header whether it may go further. `layer` is the entry: it asks
 * `judge` for a verdict and then passes the request on untouched, answers with `refused`, or
 * treats it as coming from a desktop page. A desktop preflight is answered without calling `next`;
 * other desktop requests run `next` first and get their headers from `decorate` afterwards.
 * Nothing is remembered between requests.
 */
#include "api/remote/cors.h"

#include "api/error.h"

namespace veltrani::api::cors {

namespace {

bool visible_ascii(std::string_view text) {
  for (unsigned char c : text) {
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

}  // namespace

OriginVerdict judge(const http::Headers& headers) {
  auto origin = headers.get("origin");
  if (!origin) return OriginVerdict::NoOrigin;
  if (!visible_ascii(*origin)) return OriginVerdict::Refused;
  // Compared byte for byte and before Host is read, so a desktop page passes even without a Host
  // header.
  if (*origin == kDesktopOrigin || *origin == kDesktopHttpOrigin) return OriginVerdict::Desktop;
  auto host = headers.get("host");
  if (!host || !visible_ascii(*host) || origin->size() < 7) return OriginVerdict::Refused;
  std::string_view rest;
  if (origin->starts_with("http://")) {
    rest = origin->substr(7);
  } else if (origin->starts_with("https://")) {
    rest = origin->substr(8);
  } else {
    return OriginVerdict::Refused;
  }
  if (rest.empty() || !http::iequals(rest, *host)) return OriginVerdict::Refused;
  return OriginVerdict::SameHost;
}

http::server::Response refused() {
  auto response = ApiError::coded(403, "origin_not_allowed", "this origin may not call the Veltrani server").to_response();
  response.headers.add("vary", "Origin");
  return response;
}

void decorate(http::Headers& headers, std::string_view origin) {
  headers.set("access-control-allow-origin", std::string(origin));
  headers.set("access-control-expose-headers", "etag, content-disposition, retry-after");
  // Added rather than set, so a Vary the handler already gave stays.
  headers.add("vary", "Origin");
}

rt::Task<http::server::Response> layer(http::server::Request& request, const http::server::Handler& next) {
  switch (judge(request.headers)) {
    case OriginVerdict::NoOrigin:
    case OriginVerdict::SameHost:
      co_return co_await next(request);
    case OriginVerdict::Refused:
      co_return refused();
    case OriginVerdict::Desktop:
      break;
  }
  // `judge` gives Desktop only when the header exists, so the dereference holds.
  std::string origin(*request.headers.get("origin"));
  if (request.method == "OPTIONS" && request.headers.contains("access-control-request-method")) {
    auto preflight = http::server::Response::empty(204);
    preflight.headers.add("access-control-allow-origin", origin);
    preflight.headers.add("access-control-allow-methods", "GET, POST, PUT, PATCH, DELETE");
    preflight.headers.add("access-control-allow-headers", "authorization, content-type, if-match");
    preflight.headers.add("access-control-max-age", "600");
    preflight.headers.add("vary", "Origin");
    co_return preflight;
  }
  auto response = co_await next(request);
  decorate(response.headers, origin);
  co_return response;
}

}  // namespace veltrani::api::cors
