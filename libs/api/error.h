// ApiError: how every route of the core reports a failure. A status and a
// JSON object whose first key is "error" (a message for people), then
// "code" when the route names one; a few refusals add keys after those two.
// It becomes a response with the compact body and the content type
// "application/json", nothing else.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.h"
#include "platform/http_server/message.h"
#include "store/errors/store_error.h"

namespace veltrani::api {

struct ApiError {
  std::uint16_t status = 500;
  core::Json body = core::Json::object();

  // {"error": message}
  static ApiError message(std::uint16_t status, std::string_view message);
  // {"error": message, "code": code}
  static ApiError coded(std::uint16_t status, std::string_view code, std::string_view message);
  // 500 {"error": "your input could not be saved: " + the store error's text}
  static ApiError from_store(const store::StoreError& error);
  // 404 {"error": "unknown session", "code": "not_found"}
  static ApiError unknown_session();

  http::server::Response to_response() const;
};

// A response with `value` as compact JSON.
http::server::Response json_response(int status, const core::Json& value);

}  // namespace veltrani::api
