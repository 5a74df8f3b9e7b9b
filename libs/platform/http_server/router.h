// Routes requests to coroutine handlers by method and path template.
//
// A template is a path of "/"-separated segments, each either literal text or
// a capture "{name}" that takes exactly one non-empty segment. Among the
// templates that match a path the most specific wins, whatever the order of
// registration: at the first segment where two differ, a literal beats a
// capture. When the winning template has no handler for the method the answer
// is 405 with an "allow" header. A path that no template matches goes to the
// fallback (404 when there is none). Captures are handed on percent-decoded;
// one that is malformed, or that decodes to text holding "/" or a NUL byte
// (a capture is one segment), makes the answer 400 "Invalid URL".
//
// Layers wrap everything the router answers, the fallback and 405 included;
// the layer added last runs first.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http_server/message.h"
#include "platform/rt/task.h"

namespace veltrani::http::server {

using Handler = std::function<rt::Task<Response>(Request&)>;
using Layer = std::function<rt::Task<Response>(Request&, const Handler& next)>;

inline constexpr std::size_t kDefaultBodyLimit = 2 * 1024 * 1024;

struct RouteOptions {
  // A body longer than this is answered 413 before the handler runs; for a
  // streamed body the reader fails with `BodyError::TooLarge` instead.
  std::size_t body_limit = kDefaultBodyLimit;
  // The handler reads the body through `Request::reader`.
  bool stream_body = false;
  // The handler is told through `Request::peer_gone` when the client closes
  // its connection before the answer (a long wait on a model, say).
  bool watch_peer = false;
};

class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  // Fails on a malformed template or a method already bound to the same
  // template.
  std::expected<void, std::string> route(std::string_view method, std::string_view path_template, Handler handler,
                                         RouteOptions options = {});
  void fallback(Handler handler, RouteOptions options = {});
  void layer(Layer layer);

  // What a request for `method` and the undecoded `path` will reach.
  struct Target {
    enum class Kind { Route, MethodNotAllowed, Fallback, BadPath } kind = Kind::Fallback;
    const void* route = nullptr;  // opaque, for `dispatch`
    RouteOptions options;
    std::vector<std::pair<std::string, std::string>> params;
    std::string allow;  // for MethodNotAllowed
  };
  Target resolve(std::string_view method, std::string_view path) const;

  // Runs the layers around the target's endpoint. `request.params` is filled
  // from the target when this is called; `target` must outlive the task.
  rt::Task<Response> dispatch(const Target& target, Request& request) const;
  // The same, moving the captures out of `target` rather than copying them.
  rt::Task<Response> dispatch(Target&& target, Request& request) const;

  // resolve + dispatch, for callers that read the body themselves.
  rt::Task<Response> handle(Request& request) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace veltrani::http::server
