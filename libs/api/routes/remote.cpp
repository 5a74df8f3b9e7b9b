/*
 * Answers the requests for remote access, working through the remote state that hangs off the
 * application state. Adding and revoking a device hand the store call to a blocking thread and
 * await it, so a wait for the device file's lock does not hold up the coroutine's executor. A
 * store failure goes through one mapping to an HTTP status. The listener's switch checks its
 * booleans first, then saves autostart, and only then reports, stops or starts the listener.
 */
#include "api/routes/remote.h"

#include "api/remote/server.h"
#include "api/state.h"
#include "core/utf8.h"
#include "logging/log.h"
#include "platform/rt/blocking.h"

namespace veltrani::api::remote {

namespace {

constexpr std::string_view kTarget = "veltrani_api::remote";

// A member of an object that is there and not null.
const core::Json* given(const core::Json& body, std::string_view key) {
  // A body that is not an object counts as one without members, so put_server gives [] and {} the
  // same 400.
  if (!body.is_object()) return nullptr;
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace

ApiError device_error(const DeviceError& error) {
  switch (error.kind) {
    case DeviceError::Kind::InvalidName: return ApiError::coded(400, "invalid_device_name", error.message());
    case DeviceError::Kind::Exists: return ApiError::coded(409, "device_exists", error.message());
    case DeviceError::Kind::NoSuchDevice: return ApiError::coded(404, "unknown_device", error.message());
    // The remaining kinds, Save among them, are the server's own failures rather than the
    // client's.
    default: return ApiError::message(500, error.message());
  }
}

rt::Task<routes::Reply> hello(routes::Call& call) {
  core::Json out = core::Json::object();
  out["app"] = "veltrani";
  out["version"] = call.state->remote->version;
  out["apiCompat"] = 1;
  co_return json_response(200, out);
}

rt::Task<routes::Reply> list_devices(routes::Call& call) {
  auto listed = call.state->remote->device_store->list();
  if (!listed) co_return std::unexpected(device_error(listed.error()));
  core::Json devices = core::Json::array();
  for (const auto& d : *listed) devices.push_back(d.to_json());
  co_return json_response(200, core::Json{{"devices", std::move(devices)}});
}

rt::Task<routes::Reply> add_device(routes::Call& call) {
  // Stays null for a body that is not an object or has no name. A JSON null is found but is no
  // string, so the three cases share one 400.
  const core::Json* name = nullptr;
  if (call.json.is_object()) {
    auto it = call.json.find("name");
    if (it != call.json.end()) name = &*it;
  }
  if (!name || !name->is_string()) co_return std::unexpected(ApiError::coded(400, "invalid_device_name", "name must be a string"));
  // The store may wait for another process's lock on the device file.
  auto store = call.state->remote->device_store;
  // The job owns the name and its own copy of the store pointer, so it does not lean on the
  // request while it runs on another thread.
  auto add = [store, name = name->get<std::string>()] { return store->add(name); };
  // An expected has to hold something before the await. This placeholder never reaches the client:
  // the await either overwrites it or throws.
  std::expected<IssuedDevice, DeviceError> added = std::unexpected(DeviceError{DeviceError::Kind::Save, ""});
  try {
    added = co_await rt::spawn_blocking(std::move(add));
  } catch (const std::exception& e) {
    co_return std::unexpected(ApiError::message(500, e.what()));
  }
  if (!added) co_return std::unexpected(device_error(added.error()));
  // Only the name is logged; the token leaves through the answer below.
  logging::info(kTarget, "remote device added", {{"device", added->name}});
  core::Json out = core::Json::object();
  out["name"] = added->name;
  out["token"] = added->token.expose();
  co_return json_response(200, out);
}

rt::Task<routes::Reply> revoke_device(routes::Call& call) {
  auto store = call.state->remote->device_store;
  // The captured name is copied into a string of the job's own, for the same reason as in
  // add_device.
  auto revoke = [store, name = std::string(call.capture("name"))] { return store->revoke(name); };
  std::expected<std::string, DeviceError> revoked = std::unexpected(DeviceError{DeviceError::Kind::Save, ""});
  try {
    revoked = co_await rt::spawn_blocking(std::move(revoke));
  } catch (const std::exception& e) {
    co_return std::unexpected(ApiError::message(500, e.what()));
  }
  if (!revoked) co_return std::unexpected(device_error(revoked.error()));
  logging::info(kTarget, "remote device revoked", {{"device", *revoked}});
  co_return http::server::Response::empty(204);
}

rt::Task<routes::Reply> get_server(routes::Call& call) {
  auto status = co_await call.state->remote->server->status();
  co_return json_response(200, status);
}

rt::Task<routes::Reply> put_server(routes::Call& call) {
  RemoteServer& server = *call.state->remote->server;
  // Empty means not given, which is not the same as false: {"serving": false} stops the listener,
  // while {"autostart": true} alone leaves it as it is.
  std::optional<bool> serving, autostart;
  // Both members are checked before either takes effect, so {"serving": 1, "autostart": true} is
  // refused without saving autostart.
  for (auto [key, slot] : {std::pair{"serving", &serving}, std::pair{"autostart", &autostart}}) {
    const core::Json* v = given(call.json, key);
    if (!v) continue;
    if (!v->is_boolean()) co_return std::unexpected(ApiError::message(400, std::string(key) + " must be a boolean"));
    *slot = v->get<bool>();
  }
  if (!serving && !autostart) co_return std::unexpected(ApiError::message(400, "give serving and/or autostart (booleans)"));
  // Saved before the listener is touched, so a failed save ends the request with the listener as
  // it was.
  if (autostart) {
    auto changed = co_await server.set_autostart(*autostart);
    if (!changed) {
      co_return std::unexpected(
          ApiError::message(500, "the remote-server setting could not be saved: " + changed.error().message()));
    }
  }
  if (!serving) {
    auto status = co_await server.status();
    co_return json_response(200, status);
  }
  if (!*serving) {
    auto status = co_await server.stop();
    co_return json_response(200, status);
  }

  // The last request supplies whichever of host and port is absent or null, so {"serving": true,
  // "port": 0} keeps the former host.
  auto [host, port] = co_await server.last_request();
  if (const core::Json* p = given(call.json, "port")) {
    // The integer test also holds for unsigned values, and 8080.0 fails it as a float. An unsigned
    // value beyond the signed range, such as 18446744073709551615, reads as -1 here and is refused
    // as negative. The cast to 16 bits below relies on this range.
    if (!p->is_number_integer() || p->get<std::int64_t>() < 0 || p->get<std::int64_t>() > 65535 ||
        (p->is_number_unsigned() && p->get<std::uint64_t>() > 65535)) {
      co_return std::unexpected(ApiError::message(400, "port must be an integer from 0 to 65535"));
    }
    port = static_cast<std::uint16_t>(p->get<std::int64_t>());
  }
  if (const core::Json* h = given(call.json, "host")) {
    // A value that is not a string becomes an empty view, so 5 and "  " get the same 400. The view
    // points into the request's own string, hence the copy into host.
    std::string_view trimmed = h->is_string() ? core::utf8::trim(h->get_ref<const std::string&>()) : std::string_view();
    if (trimmed.empty()) co_return std::unexpected(ApiError::message(400, "host must be a non-empty string"));
    host = std::string(trimmed);
  }
  auto started = co_await server.start_from_desktop(call.state, host, port);
  if (!started) {
    logging::warn(kTarget, "remote server did not start", {{"error", started.error().message()}});
    const auto& e = started.error();
    // A failed start brings its own status and code, which pass through unchanged.
    co_return std::unexpected(ApiError::coded(e.status(), e.code(), e.message()));
  }
  co_return json_response(200, *started);
}

}  // namespace veltrani::api::remote
