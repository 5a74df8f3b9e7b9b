// The two event streams of the user interface, as server-sent events
// ("event: NAME", "data: " compact JSON, an empty line; no ids), with a
// keep-alive comment after 25 s of silence:
//
//   GET /api/chats/{id}/stream  the running turn's frames: its kept frames
//                               first, then the live ones, each once and in
//                               number order, ending after "done"; for an
//                               idle session ["error" {"errorText"}]?,
//                               "turn-settled" {}, "done" {} at once.
//   GET /api/events             every application event from now on; a
//                               reader that falls behind skips what it
//                               lost and goes on.
//
// A stream's forwarder ends with the turn, when the client has gone (at
// its next write) or when the core stops.
#pragma once

#include <string>
#include <string_view>

#include "api/routes/routes.h"
#include "core/json.h"

namespace veltrani::api {

namespace stream {

// One event on the wire; data that cannot be written as JSON is sent as {}.
std::string sse_event(std::string_view name, const core::Json& data);

}  // namespace stream

namespace routes::stream {

rt::Task<Reply> turn_stream(Call& call);
rt::Task<Reply> app_events(Call& call);

}  // namespace routes::stream
}  // namespace veltrani::api
