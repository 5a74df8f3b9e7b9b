/*
 * Runs the MCP service behind a real HTTP server on a local port and talks to it over raw sockets,
 * so status codes, headers and bodies are checked as a client would receive them. The fixture
 * registers its handlers, installs the service on a router, binds the server and spawns its accept
 * loop; the tests then call `exchange`, which opens one connection per request. The session id
 * returned by `initialize` goes back in through `with`, as most requests need both the admission
 * header and a session. Handlers and tests share the `held` counter, which tells a test that a
 * blocked request has reached its handler. The last test builds its own service, because it needs
 * a session bound, an idle timeout and event streams.
 */
#include "platform/mcp/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "platform/http/testing/test_support.h"
#include "platform/http_server/server.h"
#include "platform/rt/join.h"
#include "platform/rt/runtime.h"

namespace veltrani::mcp {
namespace {

using namespace std::chrono_literals;

// A response cut into status, head and body. Status stays 0 when the connection ended before a
// full status line, so an expected code then fails to match.
struct Reply {
  int status = 0;
  std::string head;
  std::string body;
  // Parsing with exceptions off turns a body that is not JSON into a discarded value.
  Json json() const { return Json::parse(body, nullptr, false); }
  // Case-sensitive, so callers pass the lower-case spelling the server writes. The leading CRLF
  // ties the match to the start of a header line, and the 4 skipped characters are that CRLF plus
  // ": ". For the last header the closing CRLF is not found and `substr` clamps the huge length to
  // the end of the head.
  std::string header(const std::string& name) const {
    auto at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return {};
    at += name.size() + 4;
    return head.substr(at, head.find("\r\n", at) - at);
  }
};

// One request on its own connection, read to the end.
Reply exchange(std::uint16_t port, std::string method, const std::string& body, std::string extra_headers = "",
               std::string host = "127.0.0.1", bool send_body = true) {
  auto socket = http::testing::connect_to(port);
  std::string request = method + " /mcp HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n" + extra_headers;
  // The length is declared from `body` even when `send_body` is false, which lets a test announce
  // a large body without sending it.
  if (method == "POST") request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n";
  if (send_body) request += body;
  socket.write_all(request);
  std::string raw = socket.read_until("\r\n\r\n\x01", 10s);  // reads until the server closes
  Reply r;
  // "HTTP/1.1 200" is 12 characters: the code starts at offset 9 and is 3 digits long.
  if (raw.size() < 12) return r;
  r.status = std::stoi(raw.substr(9, 3));
  auto split = raw.find("\r\n\r\n");
  r.head = raw.substr(0, split);
  r.body = raw.substr(split + 4);
  return r;
}

class McpService : public ::testing::Test {
 protected:
  void SetUp() override {
    Options options;
    options.capabilities = {{"tools", Json::object()}};
    // Stands in for a token check: without "x-key: ok" a request ends in 401 before the service
    // looks at anything else.
    options.admit = [](const http::server::Request& req) -> std::optional<http::server::Response> {
      if (req.headers.get("x-key") == "ok") return std::nullopt;
      return http::server::Response::text(401, "unauthorized");
    };
    service = Service::create(options);
    service->method("echo", [](CallContext ctx) -> rt::Task<std::expected<Json, RpcError>> {
      co_return ctx.params;
    });
    // Blocks until its token fires. The count goes up before the wait, so a test that sees it
    // knows the request is in flight. The result tells a closing service (true) from a cancelled
    // request or an ended session (false).
    service->method("hold", [this](CallContext ctx) -> rt::Task<std::expected<Json, RpcError>> {
      held.fetch_add(1);
      co_await ctx.cancel.cancelled();
      co_return Json{{"closing", ctx.closing.is_cancelled()}};
    });
    auto router = std::make_shared<http::server::Router>();
    ASSERT_TRUE(service->install(*router));
    http::server::ServerOptions so;
    auto bound = http::server::Server::bind(rt.executor(), so, router);
    ASSERT_TRUE(bound);
    server = std::move(*bound);
    port = server->port();
    rt.spawn(server->serve(stop));
  }
  // Closing first releases handlers still waiting in "hold"; then the accept loop is stopped. A
  // test may already have closed the service, which `close` allows.
  void TearDown() override {
    service->close();
    stop.cancel();
  }

  // Opens a session and returns its id. "1999-01-01" is the one version treated as unsupported,
  // for which the newest must come back; any other argument must be echoed unchanged.
  std::string initialize(const char* version = "2025-06-18") {
    auto r = exchange(port, "POST",
                      std::string(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":")") +
                          version + R"(","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})",
                      "x-key: ok\r\n");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json()["result"]["protocolVersion"], version == std::string("1999-01-01") ? "2025-11-25" : version);
    EXPECT_EQ(r.json()["result"]["capabilities"], (Json{{"tools", Json::object()}}));
    return r.header("mcp-session-id");
  }
  std::string with(const std::string& session) { return "x-key: ok\r\nMcp-Session-Id: " + session + "\r\n"; }

  // Declared first and so destroyed last, after the server and the service that use it.
  rt::Runtime rt{3, 1};
  std::shared_ptr<Service> service;
  std::unique_ptr<http::server::Server> server;
  rt::CancellationToken stop;
  std::uint16_t port = 0;
  std::atomic<int> held{0};
};

TEST_F(McpService, NegotiatesAndKeepsSessions) {
  std::string session = initialize();
  ASSERT_EQ(session.size(), 32u);
  EXPECT_EQ(initialize("1999-01-01").size(), 32u);
  auto echo = exchange(port, "POST", R"({"jsonrpc":"2.0","id":"e","method":"echo","params":{"a":[1,2]}})", with(session));
  EXPECT_EQ(echo.status, 200);
  // Objects of `ordered_json` compare in key order, so this also fixes the order jsonrpc, id,
  // result.
  EXPECT_EQ(echo.json(), (Json{{"jsonrpc", "2.0"}, {"id", "e"}, {"result", {{"a", {1, 2}}}}}));
  EXPECT_EQ(echo.header("mcp-session-id"), session);
  auto ping = exchange(port, "POST", R"({"jsonrpc":"2.0","id":2,"method":"ping"})", with(session));
  EXPECT_EQ(ping.json()["result"], Json::object());
  auto note = exchange(port, "POST", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", with(session));
  EXPECT_EQ(note.status, 202);
  EXPECT_EQ(note.body, "");
  // A message with a result and no method is the client's answer to a server, so it is accepted
  // without a reply.
  auto answer = exchange(port, "POST", R"({"jsonrpc":"2.0","id":9,"result":{}})", with(session));
  EXPECT_EQ(answer.status, 202);
  // A method nobody offers, even before a session exists.
  auto unknown = exchange(port, "POST", R"({"jsonrpc":"2.0","id":3,"method":"server/discover"})", "x-key: ok\r\n");
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(unknown.json()["error"]["code"], kMethodNotFound);
  // The fixture leaves `event_stream` off, hence 405 even with a live session.
  EXPECT_EQ(exchange(port, "GET", "", with(session)).status, 405);
  EXPECT_EQ(exchange(port, "DELETE", "", with(session)).status, 200);
  // An ended session is 404, while a request naming no session at all is 400.
  EXPECT_EQ(exchange(port, "POST", R"({"jsonrpc":"2.0","id":4,"method":"ping"})", with(session)).status, 404);
  EXPECT_EQ(exchange(port, "POST", R"({"jsonrpc":"2.0","id":4,"method":"ping"})", "x-key: ok\r\n").status, 400);
  // Uses a fresh session, so the only thing wrong is the version header.
  auto old = exchange(port, "POST", R"({"jsonrpc":"2.0","id":5,"method":"ping"})",
                      with(initialize()) + "MCP-Protocol-Version: 1999-01-01\r\n");
  EXPECT_EQ(old.status, 400);
}

TEST_F(McpService, RefusesBadRequestsBeforeTheirMethods) {
  std::string session = initialize();
  // Each row is judged by status alone. "localhost:8080" passes although the server listens
  // elsewhere, since the port is ignored. The 1000 nested brackets are balanced, yet must still
  // give 400, as must a batch array and a null id.
  struct Case {
    std::string body;
    std::string headers;
    std::string host;
    int status;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", "", "127.0.0.1", 401},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", with(session), "evil.example", 403},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", with(session), "localhost:8080", 200},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", with(session) + "Origin: http://evil.example\r\n", "127.0.0.1", 403},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", with(session) + "Origin: http://localhost:3000\r\n", "127.0.0.1", 200},
      {"{not json", with(session), "127.0.0.1", 400},
      {std::string(1000, '[') + std::string(1000, ']'), with(session), "127.0.0.1", 400},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", with(session), "127.0.0.1", 400},
      {R"({"jsonrpc":"1.0","id":1,"method":"ping"})", with(session), "127.0.0.1", 400},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", with(session), "127.0.0.1", 400},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exchange(port, "POST", c.body, c.headers, c.host).status, c.status) << c.body << " " << c.host;
  }
  // Several faults share status 400; the error code is what marks this one as a parse failure.
  auto parse = exchange(port, "POST", "{not json", with(session));
  EXPECT_EQ(parse.json()["error"]["code"], kParseError);
  // Over the body limit: refused from the declared length, nothing read.
  std::string big(9 * 1024 * 1024, ' ');
  // 9 MiB is declared against the default limit of 8 MiB.
  EXPECT_EQ(exchange(port, "POST", big, with(session), "127.0.0.1", false).status, 413);
  // Without the admission header the limit is not even looked at.
  EXPECT_EQ(exchange(port, "POST", big, "", "127.0.0.1", false).status, 401);
}

TEST_F(McpService, TheClientCancelsARequestOrEndsItsSession) {
  std::string session = initialize();
  // `exchange` returns only once the response is complete, so a held call needs its own thread.
  // `held` is never reset: the three calls wait for 1, 2 and 3.
  std::thread held_call([&] {
    auto r = exchange(port, "POST", R"({"jsonrpc":"2.0","id":"h1","method":"hold"})", with(session));
    EXPECT_EQ(r.json()["result"], (Json{{"closing", false}}));
  });
  while (held.load() < 1) std::this_thread::sleep_for(5ms);
  // The `requestId` must equal the JSON id of the held request, here the string "h1".
  auto note = exchange(port, "POST", R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"h1"}})",
                       with(session));
  EXPECT_EQ(note.status, 202);
  held_call.join();

  std::thread ended([&] {
    auto r = exchange(port, "POST", R"({"jsonrpc":"2.0","id":7,"method":"hold"})", with(session));
    EXPECT_EQ(r.json()["result"], (Json{{"closing", false}}));
  });
  while (held.load() < 2) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(exchange(port, "DELETE", "", with(session)).status, 200);
  ended.join();

  // The first session was deleted above, so the closing case needs a new one.
  std::string other = initialize();
  std::thread closing([&] {
    auto r = exchange(port, "POST", R"({"jsonrpc":"2.0","id":8,"method":"hold"})", with(other));
    EXPECT_EQ(r.json()["result"], (Json{{"closing", true}}));
  });
  while (held.load() < 3) std::this_thread::sleep_for(5ms);
  service->close();
  closing.join();
}

// A server with a bound on sessions and a short idle end: an idle session
// makes room, one with a request in flight or an open event stream does not.
TEST(McpSessions, EndsIdleSessionsToMakeRoom) {
  // No `admit` is set here, so requests carry no key.
  rt::Runtime rt{3, 1};
  Options options;
  options.max_sessions = 1;
  options.idle_timeout = 150ms;
  options.event_stream = true;
  auto service = Service::create(options);
  auto router = std::make_shared<http::server::Router>();
  ASSERT_TRUE(service->install(*router));
  auto bound = http::server::Server::bind(rt.executor(), http::server::ServerOptions{}, router);
  ASSERT_TRUE(bound);
  const std::uint16_t port = (*bound)->port();
  rt::CancellationToken stop;
  // Joinable, so the end of the test can wait for the accept loop before the server and runtime
  // are destroyed.
  auto served = rt::spawn_joinable(rt.executor(), (*bound)->serve(stop));
  const std::string init = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})";
  auto open = [&] { return exchange(port, "POST", init); };

  auto first = open();
  ASSERT_EQ(first.status, 200);
  const std::string a = first.header("mcp-session-id");
  // The first session is still younger than the 150 ms idle limit, so nothing can be swept and the
  // bound of 1 holds.
  EXPECT_EQ(open().status, 503);
  // 200 ms without a request passes the limit, so the next "initialize" sweeps the first session
  // and takes its place.
  std::this_thread::sleep_for(200ms);
  auto second = open();
  ASSERT_EQ(second.status, 200);
  const std::string b = second.header("mcp-session-id");
  EXPECT_EQ(exchange(port, "POST", R"({"jsonrpc":"2.0","id":2,"method":"ping"})", "Mcp-Session-Id: " + a + "\r\n").status, 404);

  // An open event stream keeps its session.
  auto stream = http::testing::connect_to(port);
  stream.write_all("GET /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nMcp-Session-Id: " + b + "\r\n\r\n");
  EXPECT_TRUE(stream.read_until("\r\n\r\n", 5s).starts_with("HTTP/1.1 200"));
  // The same wait as before, but the open stream now keeps the session from counting as idle.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(open().status, 503);
  EXPECT_EQ(exchange(port, "GET", "").status, 400);
  EXPECT_EQ(exchange(port, "GET", "", "Mcp-Session-Id: " + std::string(32, '0') + "\r\n").status, 404);
  service->close();
  EXPECT_TRUE(stream.closed_within(3s));
  stop.cancel();
  rt.block_on(served.join());
}

}  // namespace
}  // namespace veltrani::mcp
