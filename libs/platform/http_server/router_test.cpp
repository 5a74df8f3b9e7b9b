/*
 * Checks the router without a network: templates are registered, paths are resolved or whole
 * requests are handled in memory, and the results are compared with tables. One test registers the
 * same templates in two orders and expects identical answers. Another expects unusable templates
 * and repeated bindings to be refused. The last runs requests through two layers and reads the
 * order in which they ran from headers they leave on the response.
 */
#include "platform/http_server/router.h"

#include <gtest/gtest.h>

#include "platform/rt/runtime.h"

namespace veltrani::http::server {
namespace {

// The coroutine reads `name` from the closure, not from its own frame, so the handler has to
// outlive the task it returned.
Handler named(std::string name) {
  return [name](Request&) -> rt::Task<Response> { co_return Response::text(200, name); };
}

// The flag moves just the "from-paths" template before or after the "{aid}" capture it competes
// with. The other bindings keep their order, so a differing answer can only come from that move.
Router table_router(bool literal_first) {
  Router r;
  auto add = [&](std::string_view m, std::string_view p, std::string name) {
    EXPECT_TRUE(r.route(m, p, named(std::move(name))).has_value());
  };
  if (literal_first) add("POST", "/api/chats/{id}/attachments/from-paths", "from-paths");
  add("GET", "/api/chats/{id}/attachments/{aid}", "get-attachment");
  add("DELETE", "/api/chats/{id}/attachments/{aid}", "delete-attachment");
  if (!literal_first) add("POST", "/api/chats/{id}/attachments/from-paths", "from-paths");
  add("GET", "/api/chats/{id}", "read");
  add("PUT", "/api/chats/{id}", "rename");
  add("GET", "/api/chats", "list");
  add("GET", "/", "root");
  return r;
}

TEST(Router, TheMostSpecificTemplateWinsWhateverTheOrder) {
  using Kind = Router::Target::Kind;
  struct Case {
    std::string method, path;
    Kind kind;
    std::string params;  // "name=value;" in order
    std::string allow;
  } cases[] = {
      {"POST", "/api/chats/c1/attachments/from-paths", Kind::Route, "id=c1;", ""},
      {"GET", "/api/chats/c1/attachments/a9", Kind::Route, "id=c1;aid=a9;", ""},
      // The literal template owns this path, so GET is the wrong method
      // rather than an attachment called "from-paths".
      {"GET", "/api/chats/c1/attachments/from-paths", Kind::MethodNotAllowed, "", "POST"},
      {"PATCH", "/api/chats/c1", Kind::MethodNotAllowed, "", "GET,PUT,HEAD"},
      {"HEAD", "/api/chats/c1", Kind::Route, "id=c1;", ""},
      {"GET", "/api/chats/a%20b", Kind::Route, "id=a b;", ""},
      // A capture is one segment: a decoded separator or NUL is refused.
      {"GET", "/api/chats/a%20b%2Fc", Kind::BadPath, "", ""},
      {"GET", "/api/chats/%2f", Kind::BadPath, "", ""},
      {"GET", "/api/chats/a%00b", Kind::BadPath, "", ""},
      {"GET", "/api/chats/c1/attachments/%00", Kind::BadPath, "", ""},
      {"GET", "/api/chats/%zz", Kind::BadPath, "", ""},
      {"GET", "/api/chats/", Kind::Fallback, "", ""},  // a capture never takes an empty segment
      {"GET", "/api/chats//attachments/x", Kind::Fallback, "", ""},
      {"GET", "/api/unknown", Kind::Fallback, "", ""},
      {"GET", "/", Kind::Route, "", ""},
      {"DELETE", "/api/chats", Kind::MethodNotAllowed, "", "GET,HEAD"},
  };
  for (bool literal_first : {true, false}) {
    Router router = table_router(literal_first);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.method + " " + c.path + (literal_first ? " (literal first)" : " (literal last)"));
      auto t = router.resolve(c.method, c.path);
      EXPECT_EQ(t.kind, c.kind);
      std::string params;
      // Flattens the captures in template order, so a swapped pair fails as well as a wrong value:
      // {id, c1} and {aid, a9} become "id=c1;aid=a9;".
      for (const auto& [k, v] : t.params) params += k + "=" + v + ";";
      EXPECT_EQ(params, c.params);
      EXPECT_EQ(t.allow, c.allow);
    }
  }
}

TEST(Router, RefusesMalformedTemplatesAndDoubleBindings) {
  Router r;
  EXPECT_TRUE(r.route("GET", "/a/{id}", named("x")).has_value());
  // Capture names do not count towards a template's identity: "/a/{other}" is "/a/{id}" again, so
  // GET is taken while PUT is still free.
  EXPECT_FALSE(r.route("GET", "/a/{other}", named("y")).has_value());  // same shape, same method
  EXPECT_TRUE(r.route("PUT", "/a/{other}", named("y")).has_value());
  // In turn: empty, no leading "/", an unclosed brace, a capture without a name, literal text
  // mixed with a capture in one segment, and a brace inside a name.
  for (const char* bad : {"", "a/b", "/a/{", "/a/{}", "/a/x{id}", "/a/{i{d}"}) {
    EXPECT_FALSE(r.route("GET", bad, named("z")).has_value()) << bad;
  }
}

TEST(Router, LayersWrapRoutesMethodErrorsAndTheFallback) {
  Router r;
  // The handler dereferences the tag without a check. It relies on the inner layer having set it,
  // which also proves that layers run before the route.
  ASSERT_TRUE(r.route("GET", "/x/{id}", [](Request& req) -> rt::Task<Response> {
                 co_return Response::text(200, "route " + std::string(req.param("id")) + " for " +
                                                   *req.tag<std::string>());
               }).has_value());
  r.fallback([](Request&) -> rt::Task<Response> { co_return Response::text(200, "fallback"); });
  // Added first, so it runs inside the other.
  r.layer([](Request& req, const Handler& next) -> rt::Task<Response> {
    req.set_tag(std::string("inner"));
    Response res = co_await next(req);
    res.headers.add("x-order", "inner");
    co_return res;
  });
  r.layer([](Request& req, const Handler& next) -> rt::Task<Response> {
    // Answering without calling `next` skips the inner layer and the endpoint, so a denied request
    // carries no "x-order" at all. The request adds "X-Deny", so the lookup has to ignore case.
    if (req.headers.contains("x-deny")) co_return Response::text(401, "denied");
    Response res = co_await next(req);
    res.headers.add("x-order", "outer");
    co_return res;
  });
  rt::Runtime runtime{1, 1};
  struct Case {
    std::string method, path;
    bool deny;
    int status;
    std::string body, order;
  } cases[] = {
      {"GET", "/x/7", false, 200, "route 7 for inner", "inner,outer"},
      {"POST", "/x/7", false, 405, "", "inner,outer"},
      {"GET", "/elsewhere", false, 200, "fallback", "inner,outer"},
      {"GET", "/x/7", true, 401, "denied", ""},
      {"GET", "/elsewhere", true, 401, "denied", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Request req;
    req.method = c.method;
    req.path = c.path;
    if (c.deny) req.headers.add("X-Deny", "1");
    Response res = runtime.block_on(r.handle(req));
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    std::string order;
    for (const auto& h : res.headers) {
      // Layers add their header after `next` returns, so the inner one writes first and the
      // expected order is "inner,outer", the reverse of the order in which they were entered.
      if (h.name == "x-order") order += (order.empty() ? "" : ",") + h.value;
    }
    EXPECT_EQ(order, c.order);
  }
}

}  // namespace
}  // namespace veltrani::http::server
