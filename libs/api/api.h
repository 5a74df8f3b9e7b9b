// The core's entry: `serve` mints the launch token, builds AppState (which
// starts the boot tasks), builds the router, binds 127.0.0.1 on a port the
// system chooses and serves in a task of its own. The bound address is known
// when `serve` returns.
//
// To stop: cancel the handle's token, then await `finished`. The listener
// stops accepting and drains its open connections (event streams end; the
// rest may finish within 5 s) while the components stop beside it.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api/remote/server.h"
#include "api/state.h"
#include "core/secret.h"
#include "platform/http_server/router.h"
#include "platform/rt/cancellation.h"
#include "platform/rt/join.h"
#include "platform/rt/task.h"

namespace veltrani::api {

struct ServeError {
  enum class Kind { Token, Bind };
  Kind kind;
  std::string text;

  // "could not mint the launch token: {text}" or
  // "could not bind the loopback listener: {text}"
  std::string message() const;
};

class ServerHandle {
 public:
  std::string host;  // always "127.0.0.1"
  std::uint16_t port = 0;
  core::Secret token = core::Secret::from_text({});  // a copy of the launch token
  rt::CancellationToken cancel;
  std::shared_ptr<AppState> state;

  // Waits until the server task has ended, however it ended. The error is
  // the failure of a server that stopped serving on its own (it was logged
  // when it happened).
  rt::Task<std::expected<void, std::string>> finished();

  // Internal: the server task and where it leaves its failure.
  rt::JoinHandle task;
  std::shared_ptr<std::optional<std::string>> failure;
};

rt::Task<std::expected<ServerHandle, ServeError>> serve(ServerConfig config);
// The same on a given port; `serve` is this with 0.
rt::Task<std::expected<ServerHandle, ServeError>> serve_on(ServerConfig config, std::uint16_t port);

namespace detail {
// serve_on with another router made over the built state (tests add routes
// of their own to the real one).
using RouterFactory = AppState::RouterFactory;
rt::Task<std::expected<ServerHandle, ServeError>> serve_with(ServerConfig config, std::uint16_t port,
                                                             RouterFactory make_router);
}  // namespace detail

}  // namespace veltrani::api
