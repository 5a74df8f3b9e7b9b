/*
 * Maps a method and path to a handler and runs it inside the router's layers. route parses
 * templates and groups methods whose paths have the same shape; resolve picks a template, then a
 * method, and describes the outcome in a Target. dispatch stores the captures and the Target's
 * address in the request and calls composed, which leads through the layers to Impl::endpoint,
 * where the Target's kind selects the response. A Target points at stored methods, so bind routes
 * before resolving: a later binding may move them.
 */
#include "platform/http_server/router.h"

#include <algorithm>

#include <boost/container/small_vector.hpp>

namespace veltrani::http::server {

namespace {

struct Segment {
  std::string text;  // the literal, or the capture's name
  bool capture = false;
};

struct Method {
  std::string name;
  Handler handler;
  RouteOptions options;
};

// One path shape with the methods bound to it; route keeps a method name from occurring twice.
struct Template {
  std::string source;
  std::vector<Segment> segments;
  std::vector<Method> methods;
};

// The segments of one path; paths of a usual depth stay off the heap, as a
// lookup runs for every request.
using Parts = boost::container::small_vector<std::string_view, 8>;

// Splits "/a/b" into "a", "b"; "/" is one empty segment.
Parts split_path(std::string_view path) {
  Parts out;
  // Needs a leading '/', which both callers check first. "/a/" gives "a" and "", so a trailing
  // slash makes a different path. The results are views into the caller's text.
  path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

std::expected<std::vector<Segment>, std::string> parse_template(std::string_view source) {
  if (source.empty() || source.front() != '/') return std::unexpected("a path template starts with '/'");
  std::vector<Segment> out;
  for (auto part : split_path(source)) {
    // A segment is a capture as a whole or a literal: "{id}" is accepted, while "v{id}", "{}" and
    // "{a}{b}" are refused.
    if (part.size() >= 2 && part.front() == '{' && part.back() == '}') {
      auto name = part.substr(1, part.size() - 2);
      if (name.empty() || name.find_first_of("{}") != std::string_view::npos) {
        return std::unexpected("bad capture in " + std::string(source));
      }
      out.push_back({std::string(name), true});
    } else {
      if (part.find_first_of("{}") != std::string_view::npos) {
        return std::unexpected("bad capture in " + std::string(source));
      }
      out.push_back({std::string(part), false});
    }
  }
  return out;
}

// Capture names do not count: "/a/{x}" and "/a/{y}" have the same shape, "/a/x" has another.
bool same_shape(const std::vector<Segment>& a, const std::vector<Segment>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const Segment& x, const Segment& y) {
    return x.capture == y.capture && (x.capture || x.text == y.text);
  });
}

bool matches(const Template& t, const Parts& parts) {
  if (t.segments.size() != parts.size()) return false;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const Segment& s = t.segments[i];
    // A capture needs at least one character, so "/users/{id}" does not match "/users/". Literals
    // are compared with the path as sent, before any decoding.
    if (s.capture ? parts[i].empty() : s.text != parts[i]) return false;
  }
  return true;
}

// True when `a` is more specific than `b`; both match the same path.
bool more_specific(const Template& a, const Template& b) {
  // The leftmost difference decides: for "/a/b", "/a/{x}" beats "/{y}/b". Two matching templates
  // without such a difference would have the same shape, and route merges those, so no tie arises.
  for (std::size_t i = 0; i < a.segments.size(); ++i) {
    if (a.segments[i].capture != b.segments[i].capture) return !a.segments[i].capture;
  }
  return false;
}

}  // namespace

struct Router::Impl {
  std::vector<Template> templates;
  Handler fallback;
  RouteOptions fallback_options;
  Handler composed;  // the layers around `endpoint`

  // Not a coroutine: a route's handler task is handed on as it is, so a
  // request costs no frame of its own here.
  rt::Task<Response> endpoint(Request& request) const {
    // dispatch sets this pointer, and the Target must still be alive when the innermost layer
    // calls in here.
    const Target* target = static_cast<const Target*>(request.target_);
    switch (target->kind) {
      case Target::Kind::Route:
        return static_cast<const Method*>(target->route)->handler(request);
      case Target::Kind::MethodNotAllowed: {
        Response r = Response::empty(405);
        r.headers.add("allow", target->allow);
        return ready(std::move(r));
      }
      case Target::Kind::BadPath:
        return ready(Response::text(400, "Invalid URL"));
      case Target::Kind::Fallback:
        if (fallback) return fallback(request);
        return ready(Response::empty(404));
    }
    // Reached only for a kind that no case above handles.
    return ready(Response::empty(500));
  }

  // A coroutine, so that a finished response can be returned where a task is due; taken by value,
  // it lives in the coroutine's frame.
  static rt::Task<Response> ready(Response response) { co_return response; }
};

Router::Router() : impl_(std::make_unique<Impl>()) {
  Impl* impl = impl_.get();
  // The captured pointer survives a move of the Router, because the Impl stays at its heap
  // address.
  impl_->composed = [impl](Request& r) { return impl->endpoint(r); };
}
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

// A failure leaves the table unchanged: a template is added only after parsing succeeds, and a new
// one has no methods to clash with.
std::expected<void, std::string> Router::route(std::string_view method, std::string_view path_template,
                                               Handler handler, RouteOptions options) {
  auto segments = parse_template(path_template);
  if (!segments) return std::unexpected(segments.error());
  if (method.empty()) return std::unexpected("empty method");
  Template* slot = nullptr;
  for (auto& t : impl_->templates) {
    if (same_shape(t.segments, *segments)) slot = &t;
  }
  if (!slot) {
    impl_->templates.push_back({std::string(path_template), std::move(*segments), {}});
    // Taken after the push, which may have moved the templates.
    slot = &impl_->templates.back();
  }
  for (const auto& m : slot->methods) {
    if (m.name == method) {
      return std::unexpected(std::string(method) + " " + std::string(path_template) + " is bound twice");
    }
  }
  slot->methods.push_back({std::string(method), std::move(handler), options});
  return {};
}

void Router::fallback(Handler handler, RouteOptions options) {
  impl_->fallback = std::move(handler);
  impl_->fallback_options = options;
}

// Wraps everything composed so far, so the layer added last runs first. The 400, 404 and 405
// answers come from the endpoint, so layers surround those as well.
void Router::layer(Layer layer) {
  impl_->composed = [layer = std::move(layer), inner = std::move(impl_->composed)](Request& r) {
    return layer(r, inner);
  };
}

// The path alone picks the template, and the method is then looked up only there. With "/users/me"
// bound for POST and "/users/{id}" for GET, a GET of "/users/me" is answered 405.
Router::Target Router::resolve(std::string_view method, std::string_view path) const {
  Target target;
  target.kind = Target::Kind::Fallback;
  target.options = impl_->fallback_options;
  if (path.empty() || path.front() != '/') return target;
  auto parts = split_path(path);
  const Template* best = nullptr;
  for (const auto& t : impl_->templates) {
    if (matches(t, parts) && (!best || more_specific(t, *best))) best = &t;
  }
  if (!best) return target;

  const Method* chosen = nullptr;
  for (const auto& m : best->methods) {
    if (m.name == method) chosen = &m;
  }
  // The GET handler stands in for a missing HEAD handler; the request's method is not rewritten.
  if (!chosen && method == "HEAD") {
    for (const auto& m : best->methods) {
      if (m.name == "GET") chosen = &m;
    }
  }
  if (!chosen) {
    // Starting afresh drops the fallback's options, which do not apply to a 405.
    target = Target{};
    target.kind = Target::Kind::MethodNotAllowed;
    bool has_get = false, has_head = false;
    for (const auto& m : best->methods) {
      if (!target.allow.empty()) target.allow += ',';
      target.allow += m.name;
      has_get |= m.name == "GET";
      has_head |= m.name == "HEAD";
    }
    // Lists HEAD because the GET handler would serve it: GET and POST give "GET,POST,HEAD".
    if (has_get && !has_head) target.allow += ",HEAD";
    return target;
  }

  target = Target{};
  target.kind = Target::Kind::Route;
  target.route = chosen;
  target.options = chosen->options;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (!best->segments[i].capture) continue;
    // Decoding comes after splitting, so an escaped slash cannot change the number of segments;
    // "a%20b" is captured as "a b".
    auto decoded = percent_decode(parts[i]);
    // A capture is one path segment: one that decodes to a separator, or to
    // a NUL that would cut a name short, is refused rather than handed on.
    if (!decoded || decoded->find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
      Target bad;
      bad.kind = Target::Kind::BadPath;
      return bad;
    }
    target.params.emplace_back(best->segments[i].text, std::move(*decoded));
  }
  return target;
}

// The request keeps a pointer to target, so the caller must keep both alive until the returned
// task has finished.
rt::Task<Response> Router::dispatch(const Target& target, Request& request) const {
  request.params = target.params;
  request.target_ = &target;
  return impl_->composed(request);
}

// Only the captures are moved out. The request still points at the caller's object, so a temporary
// must outlive the task.
rt::Task<Response> Router::dispatch(Target&& target, Request& request) const {
  request.params = std::move(target.params);
  request.target_ = &target;
  return impl_->composed(request);
}

rt::Task<Response> Router::handle(Request& request) const {
  // The Target lives in this coroutine's frame until the response is ready; returning dispatch's
  // task directly would leave the request pointing at a dead local.
  Target target = resolve(request.method, request.path);
  co_return co_await dispatch(std::move(target), request);
}

}  // namespace veltrani::http::server
