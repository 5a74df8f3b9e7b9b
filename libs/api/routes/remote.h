// The routes of remote access: the hello that lets a client recognise a
// server, the device tokens (listed, added, revoked) and the remote
// listener's status and switch. Every route but hello is for the local
// client only; authentication refuses devices before these run.
#pragma once

#include "api/remote/devices.h"
#include "api/routes/routes.h"

namespace veltrani::api::remote {

// GET "/api/remote/hello": {"app": "veltrani", "version", "apiCompat": 1}
rt::Task<routes::Reply> hello(routes::Call& call);
// GET "/api/remote/devices": {"devices": [...]}
rt::Task<routes::Reply> list_devices(routes::Call& call);
// POST "/api/remote/devices" {"name"}: {"name", "token"}, the token's only
// appearance.
rt::Task<routes::Reply> add_device(routes::Call& call);
// DELETE "/api/remote/devices/{name}": 204
rt::Task<routes::Reply> revoke_device(routes::Call& call);
// GET "/api/remote/server": the listener's status
rt::Task<routes::Reply> get_server(routes::Call& call);
// PUT "/api/remote/server" {"serving", "autostart", "host", "port"}
rt::Task<routes::Reply> put_server(routes::Call& call);

// 400 "invalid_device_name", 409 "device_exists", 404 "unknown_device",
// 500 for the rest.
ApiError device_error(const DeviceError& error);

}  // namespace veltrani::api::remote
