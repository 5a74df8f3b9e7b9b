// The core's route table and the one router every listener serves.
//
// A route is one row of the table in routes.cpp: method, path template,
// handler, and what the handler takes. The router reads what a row declares
// before the handler runs, the way every route of the system expects:
//   - a JSON body must come as JSON ("application/json" or "+json") and
//     parse, else 415 or 400 with a plain-text reason;
//   - a body over the row's limit is 413 (2 MiB unless the row raises it);
//   - a multipart body is streamed to the handler through request.reader;
//   - a query is percent-decoded into pairs, a malformed one is 400.
// Path captures are one segment each, percent-decoded. Around everything,
// the fallback (static files) included: the cross-origin layer, then
// authentication. A path that matches a template but not its methods is
// 405 with "allow".
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/auth.h"
#include "api/error.h"
#include "core/json.h"
#include "platform/http_server/router.h"

namespace veltrani::api {

class AppState;

namespace routes {

using Reply = std::expected<http::server::Response, ApiError>;

enum class Body { None, Json, Raw, Multipart };

// What the router hands a handler.
struct Call {
  std::shared_ptr<AppState> state;
  http::server::Request& request;
  core::Json json;  // Body::Json: the parsed body
  std::vector<std::pair<std::string, std::string>> query;  // with `query` set

  std::string_view capture(std::string_view name) const { return request.param(name); }
  // None only on the paths authentication lets through unchecked.
  const Caller* caller() const { return request.tag<Caller>(); }
  const std::string& raw_body() const { return request.body; }
};

using RouteFn = std::function<rt::Task<Reply>(Call&)>;

inline constexpr std::size_t kUploadBodyLimit = 2'147'483'647;
inline constexpr std::size_t kImportBodyLimit = 67'108'864;

struct RouteSpec {
  std::string_view method;
  std::string_view path;
  RouteFn handler;
  Body body = Body::None;
  bool query = false;
  std::size_t body_limit = http::server::kDefaultBodyLimit;
  // Sets Request::peer_gone, for a handler that waits long for its answer.
  bool watch_peer = false;
};

// The rows, in the order of registration.
std::span<const RouteSpec> table();

// Registers one row on `router` for `state`; fails on a malformed template
// or a method bound twice.
std::expected<void, std::string> add(http::server::Router& router, const std::shared_ptr<AppState>& state, const RouteSpec& spec);

// The whole router: the table, the static fallback, authentication and the
// cross-origin layer. No side effect; call it as often as needed.
http::server::Router router(std::shared_ptr<AppState> state);

// The JSON extraction refusals, for handlers that read a body themselves.
std::expected<core::Json, http::server::Response> json_body(const http::server::Request& request);
// form-urlencoded pairs, or none when an escape is malformed.
std::optional<std::vector<std::pair<std::string, std::string>>> decode_query(std::string_view query);

}  // namespace routes
}  // namespace veltrani::api
