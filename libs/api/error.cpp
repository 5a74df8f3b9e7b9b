#include "api/error.h"

namespace veltrani::api {

ApiError ApiError::message(std::uint16_t status, std::string_view message) {
  ApiError e{status, core::Json::object()};
  e.body["error"] = message;
  return e;
}

ApiError ApiError::coded(std::uint16_t status, std::string_view code, std::string_view message) {
  ApiError e = ApiError::message(status, message);
  e.body["code"] = code;
  return e;
}

ApiError ApiError::from_store(const store::StoreError& error) {
  return ApiError::message(500, "your input could not be saved: " + error.message());
}

ApiError ApiError::unknown_session() { return coded(404, "not_found", "unknown session"); }

http::server::Response ApiError::to_response() const { return json_response(status, body); }

http::server::Response json_response(int status, const core::Json& value) {
  // Texts that are not valid UTF-8 cannot be written as JSON; such a value
  // can only come from a fault here, so it answers as one rather than as a
  // half-written body.
  auto text = core::dump_compact(value);
  if (!text) {
    return http::server::Response::text(500, R"({"error":"the answer could not be encoded"})", "application/json");
  }
  return http::server::Response::text(status, std::move(*text), "application/json");
}

}  // namespace veltrani::api
