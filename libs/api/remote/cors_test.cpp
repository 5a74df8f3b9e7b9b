#include "api/remote/cors.h"

#include <gtest/gtest.h>

#include "platform/rt/runtime.h"

namespace veltrani::api::cors {
namespace {

using http::server::Request;
using http::server::Response;

TEST(Cors, JudgesTheOriginAgainstTheHostAndTheDesktopOrigins) {
  struct Case {
    std::optional<std::string> origin;
    std::optional<std::string> host;
    OriginVerdict verdict;
  } cases[] = {
      {std::nullopt, "127.0.0.1:8700", OriginVerdict::NoOrigin},
      {std::nullopt, std::nullopt, OriginVerdict::NoOrigin},
      {"http://Example.LAN:8700", "example.lan:8700", OriginVerdict::SameHost},
      {"https://example.lan:8700", "example.lan:8700", OriginVerdict::SameHost},
      {"HTTP://example.lan:8700", "example.lan:8700", OriginVerdict::Refused},
      {"http://example.lan:8701", "example.lan:8700", OriginVerdict::Refused},
      {"http://example.lan", "example.lan:8700", OriginVerdict::Refused},
      {"https://evil.example", "example.lan:8700", OriginVerdict::Refused},
      {"http://", "", OriginVerdict::Refused},
      {"null", "example.lan:8700", OriginVerdict::Refused},
      {"http://example.lan:8700", std::nullopt, OriginVerdict::Refused},
      {std::string(kDesktopOrigin), std::nullopt, OriginVerdict::Desktop},
      {std::string(kDesktopHttpOrigin), "192.168.1.4:8700", OriginVerdict::Desktop},
      {std::string(kDesktopOrigin) + "/", std::nullopt, OriginVerdict::Refused},
      {"http://ex\xC3\xA4mple.lan", "ex\xC3\xA4mple.lan", OriginVerdict::Refused},
      {"http://example.lan\x01", "example.lan\x01", OriginVerdict::Refused},
  };
  for (const auto& c : cases) {
    http::Headers h;
    // A missing value adds no header at all, which `judge` treats differently from a header with
    // empty text.
    if (c.origin) h.add("origin", *c.origin);
    if (c.host) h.add("host", *c.host);
    EXPECT_EQ(judge(h), c.verdict) << c.origin.value_or("(none)") << " / " << c.host.value_or("(none)");
  }
}

struct Outcome {
  Response response;
  bool reached = false;
};

// `layer` is a coroutine that takes the request and the handler by reference. Both live in this
// frame, and `block_on` finishes the coroutine before they go.
Outcome pass(rt::Runtime& rt, Request request) {
  Outcome out;
  http::server::Handler next = [&out](Request&) -> rt::Task<Response> {
    out.reached = true;
    Response r = Response::text(401, R"({"error":"missing or invalid bearer token"})", "application/json");
    r.headers.add("vary", "accept-encoding");
    co_return r;
  };
  out.response = rt.block_on(layer(request, next));
  return out;
}

Request make(std::string method, std::vector<std::pair<std::string, std::string>> headers) {
  Request r;
  r.method = std::move(method);
  r.path = "/api/chats";
  for (auto& [k, v] : headers) r.headers.add(k, v);
  return r;
}

TEST(Cors, LayerAnswersPreflightsDecoratesDesktopAndRefusesTheRest) {
  rt::Runtime rt{1, 1};
  const std::string desktop(kDesktopOrigin);

  auto preflight = pass(rt, make("OPTIONS", {{"origin", desktop}, {"access-control-request-method", "PUT"}}));
  EXPECT_FALSE(preflight.reached) << "answered before authentication";
  EXPECT_EQ(preflight.response.status, 204);
  EXPECT_EQ(preflight.response.body, "");
  const auto& h = preflight.response.headers;
  EXPECT_EQ(h.get("access-control-allow-origin"), desktop);
  EXPECT_EQ(h.get("access-control-allow-methods"), "GET, POST, PUT, PATCH, DELETE");
  EXPECT_EQ(h.get("access-control-allow-headers"), "authorization, content-type, if-match");
  EXPECT_EQ(h.get("access-control-max-age"), "600");
  EXPECT_EQ(h.get("vary"), "Origin");

  // OPTIONS without the request-method header is no preflight.
  auto options = pass(rt, make("OPTIONS", {{"origin", desktop}}));
  EXPECT_TRUE(options.reached);

  // The handler's 401 must carry the headers too, since a browser hides a cross-origin response
  // without them from the page.
  auto failed_auth = pass(rt, make("GET", {{"origin", desktop}}));
  EXPECT_TRUE(failed_auth.reached);
  EXPECT_EQ(failed_auth.response.status, 401);
  const auto& d = failed_auth.response.headers;
  EXPECT_EQ(d.get("access-control-allow-origin"), desktop);
  EXPECT_EQ(d.get("access-control-expose-headers"), "etag, content-disposition, retry-after");
  // One field from `Response::text`, the handler's own Vary, and three from `decorate`: 1 + 1 + 3
  // = 5.
  ASSERT_EQ(d.fields().size(), 5u);
  EXPECT_EQ(d.fields()[1].value, "accept-encoding");
  EXPECT_EQ(d.fields()[4].name, "vary");
  EXPECT_EQ(d.fields()[4].value, "Origin") << "added after the vary already there";

  // OPTIONS here carries the preflight header and is still refused, because the verdict comes
  // before the preflight check. A bearer token changes nothing either.
  for (auto method : {"GET", "OPTIONS"}) {
    auto refused = pass(rt, make(method, {{"origin", "https://evil.example"},
                                          {"access-control-request-method", "GET"},
                                          {"authorization", "Bearer x"}}));
    EXPECT_FALSE(refused.reached) << method;
    EXPECT_EQ(refused.response.status, 403);
    EXPECT_EQ(refused.response.body, R"({"error":"this origin may not call the Veltrani server","code":"origin_not_allowed"})");
    EXPECT_EQ(refused.response.headers.get("vary"), "Origin");
  }

  auto plain = pass(rt, make("GET", {}));
  EXPECT_TRUE(plain.reached);
  EXPECT_FALSE(plain.response.headers.contains("access-control-allow-origin"));
  // The same host passes like a request without an Origin: the handler runs and no cross-origin
  // header is added.
  auto same = pass(rt, make("GET", {{"origin", "http://127.0.0.1:8700"}, {"host", "127.0.0.1:8700"}}));
  EXPECT_TRUE(same.reached);
  EXPECT_FALSE(same.response.headers.contains("access-control-allow-origin"));
}

}  // namespace
}  // namespace veltrani::api::cors
