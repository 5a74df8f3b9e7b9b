#include "api/routes/stream.h"

#include <memory>
#include <optional>
#include <utility>

#include "api/routes/chats.h"
#include "api/state.h"
#include "api/turns/frames.h"
#include "platform/http_server/stream_body.h"
#include "platform/rt/blocking.h"
#include "platform/rt/runtime.h"

namespace veltrani::api {

namespace stream {

std::string sse_event(std::string_view name, const core::Json& data) {
  auto text = core::dump_compact(data);
  return http::server::sse_event(name, text ? std::string_view(*text) : std::string_view("{}"));
}

}  // namespace stream

namespace routes::stream {

namespace {

using http::server::StreamBody;

// Waits while the client is behind: the turn's frames are kept for a reader
// that falls back, and the event bus reports what a slow reader skipped.
// False once the client has gone.
rt::Task<bool> put(const std::shared_ptr<StreamBody>& body, std::string_view name, const core::Json& data) {
  std::string piece = api::stream::sse_event(name, data);
  auto sending = body->send(std::move(piece));
  co_return co_await std::move(sending);
}

// For the few frames of a fresh stream, which always find room.
void put_now(StreamBody& body, std::string_view name, const core::Json& data) {
  std::string piece = api::stream::sse_event(name, data);
  (void)body.try_send(piece);
}

rt::Task<void> forward_turn(FrameReader reader, std::shared_ptr<StreamBody> body, rt::CancellationToken stop) {
  for (;;) {
    auto frame = co_await reader.next(stop);
    if (!frame) break;
    bool sent = co_await put(body, (*frame)->event, (*frame)->data);
    if (!sent) break;
  }
  body->close();
}

rt::Task<void> forward_events(rt::BroadcastReceiver<AppEvent> events, std::shared_ptr<StreamBody> body,
                              rt::CancellationToken stop) {
  for (;;) {
    auto event = co_await events.recv(stop);
    if (!event) {
      if (event.error().kind == rt::RecvError::Lagged) continue;
      break;
    }
    auto wire = event->wire();
    bool sent = co_await put(body, wire.name, wire.payload);
    if (!sent) break;
  }
  body->close();
}

}  // namespace

rt::Task<Reply> turn_stream(Call& call) {
  auto state = call.state;
  std::string id(call.capture("id"));
  auto check = [state, id] { return api::chats::check_session(*state, id); };
  auto known = co_await rt::spawn_blocking(std::move(check));
  if (!known) co_return std::unexpected(std::move(known.error()));

  auto body = http::server::sse_stream();
  if (auto handle = state->turns.get(id)) {
    // The reader subscribes and takes its snapshot now, so nothing the turn
    // sends from here on falls between the replay and the live frames.
    FrameReader reader(std::move(handle));
    rt::spawn(state->executor, forward_turn(std::move(reader), body, state->cancel));
  } else {
    if (auto notice = state->turns.notice(id)) {
      put_now(*body, "error", core::Json{{"errorText", *notice}});
    }
    put_now(*body, "turn-settled", core::Json::object());
    put_now(*body, "done", core::Json::object());
    body->close();
  }
  co_return http::server::sse_response(std::move(body));
}

rt::Task<Reply> app_events(Call& call) {
  auto state = call.state;
  auto body = http::server::sse_stream();
  rt::spawn(state->executor, forward_events(state->events.subscribe(), body, state->cancel));
  co_return http::server::sse_response(std::move(body));
}

}  // namespace routes::stream
}  // namespace veltrani::api
