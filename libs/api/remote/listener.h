// Ending event streams from outside: a revoked device's streams and every
// stream of a stopped remote listener.
#pragma once

#include "platform/http_server/message.h"
#include "platform/rt/cancellation.h"

namespace veltrani::api::listener {

// When the response is an event stream (its content type, visible ASCII
// only, begins "text/event-stream", case counting), it ends cleanly once
// `token` fires, and pieces not yet sent by then are dropped. Any other
// response is returned as it is.
http::server::Response cut_sse(http::server::Response response, const rt::CancellationToken& token);

}  // namespace veltrani::api::listener
