/*
 * Tests the gate alone first, mostly with chosen clock times, and then the whole server over real
 * sockets. Each KbServer test gets its own server on a port the system picks, with a fake source
 * behind it, and shuts it down afterwards. Requests are built as raw text and sent one per
 * connection. A test normally calls initialize() first and passes the session id it returns to the
 * later requests. The rate limit is live in these tests, so helpers that retry on 429 stand beside
 * send_raw, which shows the first answer as it is.
 */
#include "kb/server/server.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

#include "kb/testing/fake_source.h"
#include "platform/http/testing/test_support.h"
#include "platform/rt/runtime.h"

namespace veltrani::kb::server {
namespace {

using namespace std::chrono_literals;
using core::Json;
using http::server::Request;

constexpr std::string_view kToken = "vel_0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// With nullopt the header is left out altogether, which is a different case from a header with an
// empty value.
Request with_authorization(std::optional<std::string> value) {
  Request r;
  r.method = "POST";
  r.path = "/mcp";
  if (value) r.headers.add("authorization", *value);
  return r;
}

TEST(Gate, TheBucketHoldsSixtyAndRefillsFiveASecond) {
  // The same instant goes to the constructor and to take_at, so no real time enters and the counts
  // are exact.
  const auto t0 = Gate::Clock::now();
  Gate gate(core::Secret::from_text(std::string(kToken)), t0);
  int passed = 0;
  for (int i = 0; i < 61; ++i) passed += gate.take_at(t0);
  EXPECT_EQ(passed, 60);
  // 0.1 s at 5 a second adds 0.5, which is below the one token needed.
  EXPECT_FALSE(gate.take_at(t0 + 100ms));  // half a token
  EXPECT_TRUE(gate.take_at(t0 + 200ms));   // the half kept, another half added
  EXPECT_FALSE(gate.take_at(t0 + 200ms));
  // However long the pause, no more than a full bucket.
  passed = 0;
  // An hour would add 18,000 tokens, but the cap leaves 60. Only the first of the 70 calls
  // refills, since the rest carry the same time.
  for (int i = 0; i < 70; ++i) passed += gate.take_at(t0 + 1h);
  EXPECT_EQ(passed, 60);
}

TEST(Gate, RefusesEveryOtherSpellingOfTheBearerAndSpendsABucketTokenOnEach) {
  Gate gate(core::Secret::from_text(std::string(kToken)));
  const std::string token(kToken);
  struct Case {
    std::optional<std::string> header;
    int status;  // 0: passed on
  } cases[] = {
      {"Bearer " + token, 0},
      {"bearer " + token, 401},
      {"Bearer" + token, 401},
      {"Bearer  " + token, 401},
      {"Bearer " + token + " ", 401},
      {"Bearer " + token.substr(0, token.size() - 1), 401},
      {"Basic " + token, 401},
      {"Bearer ", 401},
      {"Bear", 401},
      {std::nullopt, 401},
  };
  // The gate runs on the real clock here. Every case spends a token, because guard takes from the
  // bucket before it looks at the header.
  for (const auto& c : cases) {
    auto answer = guard(gate, with_authorization(c.header));
    SCOPED_TRACE(c.header.value_or("(none)"));
    if (c.status == 0) {
      EXPECT_FALSE(answer);
      continue;
    }
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 401);
    EXPECT_EQ(answer->body, "unauthorized");
    EXPECT_EQ(answer->headers.get("www-authenticate"), "Bearer");
  }
  // Ten requests spent ten tokens: fifty are left for a burst.
  int passed = 0;
  for (int i = 0; i < 60; ++i) passed += guard(gate, with_authorization("Bearer " + token)) == std::nullopt;
  // (A descheduled thread may see a token or two refilled meanwhile.)
  EXPECT_GE(passed, 50);
  // The upper bound allows for five refilled tokens, which is one second of running time.
  EXPECT_LE(passed, 55);
  std::optional<http::server::Response> limited;
  // Drains whatever has been refilled since the loop above and stops at the first refusal. A
  // request that still passes leaves `limited` empty.
  for (int i = 0; i < 10 && !limited; ++i) limited = guard(gate, with_authorization("Bearer " + token));
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->status, 429);
  EXPECT_EQ(limited->body, "rate limited");
  EXPECT_EQ(limited->headers.get("retry-after"), "1");
}

TEST(Gate, AClosedGateAnswersNotFoundWithoutSpendingTokens) {
  Gate gate(core::Secret::from_text(std::string(kToken)));
  gate.close();
  // More rounds than the bucket has tokens, so spending on a closed gate would show in the count
  // below.
  for (int i = 0; i < 100; ++i) {
    auto answer = guard(gate, with_authorization("Bearer " + std::string(kToken)));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 404);
    EXPECT_EQ(answer->body, "");
  }
  int passed = 0;
  // take() does not look at whether the gate is open, so the bucket can still be counted after
  // close(). All 60 tokens must be there.
  for (int i = 0; i < 60; ++i) passed += gate.take();
  EXPECT_EQ(passed, 60);
}

TEST(Gate, ANewTokenReplacesTheOld) {
  Gate gate(core::Secret::from_text("vel_old"));
  EXPECT_TRUE(gate.token_ok("vel_old"));
  // token_ok is called directly, so neither the bucket nor the header format plays a part in this
  // test.
  gate.set_token(core::Secret::from_text("vel_new"));
  EXPECT_FALSE(gate.token_ok("vel_old"));
  EXPECT_TRUE(gate.token_ok("vel_new"));
}

// Many threads through one gate: exactly the bucket passes at one instant.
TEST(Gate, ConcurrentRequestsShareOneBucket) {
  // All threads pass this one instant, so nothing is refilled: 8 threads with 20 calls each make
  // 160 attempts for 60 tokens.
  const auto t0 = Gate::Clock::now();
  Gate gate(core::Secret::from_text(std::string(kToken)), t0);
  std::atomic<int> passed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        passed += gate.take_at(t0);
        (void)gate.token_ok(kToken);
      }
    });
  }
  // Swaps in an equal token while the others compare, to run the exclusive token lock against the
  // shared one. The bucket has its own mutex, so the count is not affected.
  threads.emplace_back([&] {
    for (int i = 0; i < 50; ++i) gate.set_token(core::Secret::from_text(std::string(kToken)));
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(passed.load(), 60);
}

// ---- the server over real sockets ----

struct Reply {
  // Stays 0 when the connection gave too little for a status line. The last test uses this to tell
  // that nobody answered.
  int status = 0;
  std::string head;
  std::string body;
  // The false turns parse exceptions off: a body that is not JSON yields a discarded value instead
  // of ending the test with a throw.
  Json json() const { return Json::parse(body, nullptr, false); }
  // The name must be given in lower case, since only the head is lowered for the search. The value
  // is cut from the original head and keeps its case; both strings have the same length, so
  // positions agree.
  std::string header(std::string_view name) const {
    std::string lowered_head = head;
    for (auto& ch : lowered_head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // The leading line break ties the match to the start of a header line, so a name that is the
    // tail of a longer one is not found.
    auto at = lowered_head.find("\r\n" + std::string(name) + ": ");
    if (at == std::string::npos) return {};
    // Four more characters are the line break before the name and the ": " after it.
    at += name.size() + 4;
    // The last header has no line break behind it, as the head is cut before the blank line. find
    // then gives npos, and substr takes the huge count as "to the end".
    return head.substr(at, head.find("\r\n", at) - at);
  }
};

// The raw request, head and body, on its own connection, read to the close.
Reply send_raw(std::uint16_t port, const std::string& request) {
  auto socket = http::testing::connect_to(port);
  socket.write_all(request);
  // The extra \x01 keeps the read from stopping at the blank line after the head, so the body is
  // read too.
  std::string raw = socket.read_until("\r\n\r\n\x01", 10s);
  Reply r;
  if (raw.size() < 12) return r;
  // "HTTP/1.1 " is nine characters long, so the code sits at 9 to 11. That is why at least 12
  // bytes are required above.
  r.status = std::stoi(raw.substr(9, 3));
  auto split = raw.find("\r\n\r\n");
  r.head = raw.substr(0, split);
  r.body = raw.substr(split + 4);
  return r;
}

class KbServer : public ::testing::Test {
 protected:
  void SetUp() override {
    source = std::make_shared<testing::FakeSource>();
    // The session "s1" and its text are what the resources/read test later expects to get back.
    source->summaries = {KbSessionSummary{.id = "s1", .title = "Cells"}};
    source->markdown_by_id = {{"s1", "# Cells"}};
    auto started = rt.block_on(start("127.0.0.1", 0, core::Secret::from_text(std::string(kToken)), source));
    // A failed start returns here and leaves `handle` empty, which is why TearDown checks it.
    ASSERT_TRUE(started) << started.error().message();
    handle.emplace(std::move(*started));
    port = handle->port();
  }
  void TearDown() override {
    // Waits for the server to end while the runtime that carries it still exists.
    if (handle) rt.block_on(KbHandle::shutdown(std::move(*handle)));
  }

  // `headers` must consist of whole lines, each with its own line break, because the blank line
  // that ends the head follows directly.
  std::string request(std::string_view method, const std::string& body, const std::string& headers,
                      std::string host = "127.0.0.1") const {
    // "Connection: close" asks the server to end the connection after its reply, and send_raw
    // reads up to that end.
    std::string out = fmt::format("{} /mcp HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n{}", method, host, headers);
    if (method == "POST") {
      out += fmt::format("Content-Type: application/json\r\nAccept: application/json, text/event-stream\r\n"
                         "Content-Length: {}\r\n",
                         body.size());
    }
    return out + "\r\n" + body;
  }
  std::string auth(std::string_view token = kToken) const { return fmt::format("Authorization: Bearer {}\r\n", token); }
  static std::string in_session(const std::string& session) { return "Mcp-Session-Id: " + session + "\r\n"; }

  // A request that waits out the rate limit, for tests that send many.
  Reply exchange(std::string_view method, const std::string& body, const std::string& headers) const {
    // Has no limit on tries, so a gate that kept answering 429 would hang the test. Tests about
    // the 429 itself use send_raw or their own sockets.
    for (;;) {
      auto r = send_raw(port, request(method, body, headers));
      if (r.status != 429) return r;
      // 250 ms refill 1.25 tokens, enough for one more request when nobody else is sending.
      std::this_thread::sleep_for(250ms);
    }
  }
  Reply post(const std::string& body, const std::string& session = "") const {
    return exchange("POST", body, auth() + (session.empty() ? "" : in_session(session)));
  }
  std::string initialize(std::string_view version = "2025-06-18", std::string* answered = nullptr) const {
    // Doubled braces are fmt's way of writing a literal one; the single pair takes the version.
    auto r = post(fmt::format(R"({{"jsonrpc":"2.0","id":1,"method":"initialize","params":{{"protocolVersion":"{}",)"
                              R"("capabilities":{{}},"clientInfo":{{"name":"t","version":"1"}}}}}})",
                              version));
    EXPECT_EQ(r.status, 200) << r.body;
    if (answered) *answered = r.json()["result"]["protocolVersion"].get<std::string>();
    // Returns the id the server gave the new session, or an empty string if the header is missing.
    // Every call opens another session, which counts toward the limit of 64.
    return r.header("mcp-session-id");
  }

  // Declared before `handle` so that it is destroyed after it, as members go in reverse order.
  rt::Runtime rt{3, 2};
  std::shared_ptr<testing::FakeSource> source;
  std::optional<KbHandle> handle;
  std::uint16_t port = 0;
};

TEST_F(KbServer, StartsOnlyOn127001) {
  // The host is refused before anything is bound, so port 0 appears unchanged in the text. "::1"
  // also shows the brackets around an IPv6 address.
  for (const auto& [host, text] : {std::pair{"0.0.0.0", "0.0.0.0:0"}, std::pair{"::1", "[::1]:0"},
                                   std::pair{"127.0.0.2", "127.0.0.2:0"}, std::pair{"localhost", "localhost:0"}}) {
    auto refused = rt.block_on(start(host, 0, core::Secret::from_text("vel_x"), source));
    ASSERT_FALSE(refused) << host;
    EXPECT_EQ(refused.error().kind, StartError::Kind::RefusedAddress);
    EXPECT_EQ(refused.error().message(),
              fmt::format("refusing to bind {}: the knowledge-base server binds 127.0.0.1 only", text));
  }
  EXPECT_NE(port, 0);
  // Asks for the port the fixture's server is listening on. The expected message holds only the
  // system's reason, since start() cuts off the listener's text up to its first ": ".
  auto taken = rt.block_on(start("127.0.0.1", port, core::Secret::from_text("vel_x"), source));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().kind, StartError::Kind::BindFailure);
  EXPECT_EQ(taken.error().message(), "could not bind the knowledge-base listener: Address already in use");
}

TEST_F(KbServer, NegotiatesOneOfThreeVersionsAndChecksTheHeaderAfterwards) {
  // A version the server does not list, older or newer, is answered with "2025-11-25", the first
  // entry of the list given in start().
  for (const auto& [asked, answered] :
       {std::pair{"2025-11-25", "2025-11-25"}, std::pair{"2025-06-18", "2025-06-18"},
        std::pair{"2025-03-26", "2025-03-26"}, std::pair{"2024-11-05", "2025-11-25"}, std::pair{"2099-01-01", "2025-11-25"}}) {
    std::string got;
    std::string session = initialize(asked, &got);
    EXPECT_EQ(got, answered) << asked;
    EXPECT_EQ(session.size(), 32u);
    EXPECT_EQ(session.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  auto first = post(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})");
  auto result = first.json()["result"];
  EXPECT_EQ(result["serverInfo"], (Json{{"name", "veltrani-knowledge"}, {"version", "0.1.0"}, {"title", "Veltrani knowledge base"}}));
  // Compared as text, so the order of the keys counts here.
  EXPECT_EQ(result["capabilities"].dump(), R"({"tools":{},"resources":{}})");
  EXPECT_TRUE(result["instructions"].is_string());
  std::string session = first.header("mcp-session-id");
  auto header = [&](std::string_view v) {
    return exchange("POST", R"({"jsonrpc":"2.0","id":2,"method":"ping"})",
                    auth() + in_session(session) + fmt::format("MCP-Protocol-Version: {}\r\n", v))
        .status;
  };
  // The session agreed on "2025-06-18", yet another listed version passes. Only versions outside
  // the list get 400.
  EXPECT_EQ(header("2025-03-26"), 200);
  EXPECT_EQ(header("2024-11-05"), 400);
  EXPECT_EQ(header("nonsense"), 400);
}

TEST_F(KbServer, AnswersTheProtocolAroundTheHandler) {
  std::string session = initialize();
  // A well-formed request that fails in its method or params gets status 200 with a JSON-RPC error
  // inside. A body that does not parse or is no valid message gets 400. The last row nests 10,000
  // arrays and must come back as a parse error instead of exhausting the stack.
  struct Case {
    std::string body;
    int status;
    std::optional<int> code;  // the JSON-RPC error, if any
  } cases[] = {
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 202, std::nullopt},
      {R"({"jsonrpc":"2.0","id":"p","method":"ping"})", 200, std::nullopt},
      {R"({"jsonrpc":"2.0","id":3,"method":"prompts/list"})", 200, std::nullopt},
      {R"({"jsonrpc":"2.0","id":4,"method":"prompts/get","params":{"name":"x"}})", 200, -32601},
      {R"({"jsonrpc":"2.0","id":5,"method":"logging/setLevel","params":{"level":"info"}})", 200, -32601},
      {R"({"jsonrpc":"2.0","id":6,"method":"resources/subscribe","params":{"uri":"veltrani://notebook"}})", 200, -32601},
      {R"({"jsonrpc":"2.0","id":7,"method":"tools/list","params":[1]})", 200, -32602},
      {R"({"jsonrpc":"2.0","id":8,"method":"tools/list","params":"x"})", 200, -32602},
      {R"({"jsonrpc":"2.0","id":9,"method":"resources/read","params":{"uri":"veltrani://nothing"}})", 200, -32002},
      {R"({"jsonrpc":"2.0","id":10,"method":"resources/list","params":{"cursor":"5x"}})", 200, -32602},
      {"not json", 400, -32700},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", 400, -32600},
      {R"({"id":1,"method":"ping"})", 400, -32600},
      {R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})", 400, -32600},
      {R"({"jsonrpc":"2.0","id":1,"method":5})", 400, -32600},
      {std::string(10'000, '[') + std::string(10'000, ']'), 400, -32700},
  };
  for (const auto& c : cases) {
    // Cut to 80 characters because the nested row is 20,000 long.
    SCOPED_TRACE(c.body.substr(0, 80));
    auto r = post(c.body, session);
    EXPECT_EQ(r.status, c.status);
    if (c.code) {
      EXPECT_EQ(r.json()["error"]["code"], *c.code) << r.body;
    } else if (c.status == 200) {
      EXPECT_TRUE(r.json().contains("result")) << r.body;
    }
  }
  // Prompts are not among the declared capabilities, but the list call still succeeds, with an
  // empty list.
  EXPECT_EQ(post(R"({"jsonrpc":"2.0","id":3,"method":"prompts/list"})", session).json()["result"],
            (Json{{"prompts", Json::array()}}));
  // The string id must come back as a string, not as a number.
  auto read = post(R"({"jsonrpc":"2.0","id":"r","method":"resources/read","params":{"uri":"veltrani://session/s1"}})", session);
  EXPECT_EQ(read.json()["id"], "r");
  EXPECT_EQ(read.json()["result"]["contents"][0]["text"], "# Cells");
  auto nothing = post(R"({"jsonrpc":"2.0","id":9,"method":"resources/read","params":{"uri":"veltrani://nothing"}})", session);
  EXPECT_EQ(nothing.json()["error"]["message"], "no resource veltrani://nothing");

  // Sessions: none yet, a second "initialize", unknown and ended ones.
  EXPECT_EQ(post(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})").status, 400);
  EXPECT_EQ(post(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})", session).status, 400);
  // Has the length and alphabet of a real id but was not issued by this server. An unknown session
  // gets 404, while a missing id gets 400.
  EXPECT_EQ(post(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", std::string(32, 'f')).status, 404);
  // Ends the session, so the same id is unknown from here on, even to a second DELETE.
  EXPECT_EQ(exchange("DELETE", "", auth() + in_session(session)).status, 200);
  EXPECT_EQ(post(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", session).status, 404);
  EXPECT_EQ(exchange("DELETE", "", auth() + in_session(session)).status, 404);
  EXPECT_EQ(exchange("DELETE", "", auth()).status, 400);
}

TEST_F(KbServer, JudgesHostOriginAndSizeInThatOrderAfterTheGate) {
  std::string session = initialize();
  // Padding this with spaces reaches the size limit and keeps it valid JSON, so size alone decides
  // those rows.
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  // A body of exactly the limit passes; one byte more does not.
  std::string exact = ping + std::string(kBodyLimit - ping.size(), ' ');
  // An empty `text` means the body is not compared. The port in Host need not be the bound one, as
  // "[::1]:1" passes. The last row breaks both the host and the size rule and gets 403, which
  // shows that the host is judged first.
  struct Case {
    std::string host;
    std::string extra;
    std::string body;
    int status;
    std::string text;
  } cases[] = {
      {"127.0.0.1", "", ping, 200, ""},
      {fmt::format("localhost:{}", port), "", ping, 200, ""},
      {"[::1]:1", "", ping, 200, ""},
      {"evil.example", "", ping, 403, "Forbidden: Host header is not allowed"},
      {"127.0.0.1.evil.example", "", ping, 403, "Forbidden: Host header is not allowed"},
      {"127.0.0.1", "Origin: http://evil.example\r\n", ping, 403, "Forbidden: Origin is not allowed"},
      {"127.0.0.1", "Origin: https://localhost\r\n", ping, 403, "Forbidden: Origin is not allowed"},
      {"127.0.0.1", "Origin: http://localhost.evil.example\r\n", ping, 403, "Forbidden: Origin is not allowed"},
      {"127.0.0.1", "Origin: null\r\n", ping, 403, "Forbidden: Origin is not allowed"},
      {"127.0.0.1", "Origin: http://localhost:3000\r\n", ping, 200, ""},
      {"127.0.0.1", "Origin: http://127.0.0.1\r\n", ping, 200, ""},
      {"127.0.0.1", "", exact, 200, ""},
      {"127.0.0.1", "", exact + " ", 413, "Payload Too Large: request body exceeds 65536 bytes"},
      {"evil.example", "", exact + " ", 403, "Forbidden: Host header is not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " " + c.extra + std::to_string(c.body.size()));
    // send_raw does not retry, which is enough here: the whole test sends 16 requests against a
    // bucket of 60.
    auto r = send_raw(port, request("POST", c.body, auth() + in_session(session) + c.extra, c.host));
    EXPECT_EQ(r.status, c.status);
    if (!c.text.empty()) {
      EXPECT_EQ(r.body, c.text);
    }
  }
  // The gate comes first: without the token neither host nor size is judged.
  auto r = send_raw(port, request("POST", exact + " ", in_session(session), "evil.example"));
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.header("www-authenticate"), "Bearer");
  EXPECT_EQ(r.body, "unauthorized");
}

TEST_F(KbServer, ABurstMeetsTheRateLimit) {
  // All sent before any is read, so that the bucket has no time to refill.
  std::vector<http::testing::Socket> burst;
  // 20 more than the bucket holds. It would take four seconds of refilling to let them all
  // through.
  for (int i = 0; i < 80; ++i) {
    burst.push_back(http::testing::connect_to(port));
    // A wrong token will do, since it spends from the bucket too: a request that gets past the
    // limit shows as 401.
    burst.back().write_all(request("POST", "{}", "Authorization: Bearer wrong\r\n"));
  }
  int limited = 0;
  Reply last;
  for (auto& socket : burst) {
    std::string raw = socket.read_until("\r\n\r\n\x01", 10s);
    Reply r;
    ASSERT_GT(raw.size(), 12u);
    r.status = std::stoi(raw.substr(9, 3));
    r.head = raw.substr(0, raw.find("\r\n\r\n"));
    r.body = raw.substr(raw.find("\r\n\r\n") + 4);
    if (r.status == 429) {
      ++limited;
      last = r;
    } else {
      EXPECT_EQ(r.status, 401);
    }
  }
  // No exact count, because the bucket goes on refilling while the burst is being handled.
  EXPECT_GT(limited, 0);
  EXPECT_EQ(last.header("retry-after"), "1");
  EXPECT_EQ(last.body, "rate limited");
  // Adds two tokens, so the next request gets past the limit and is refused for its token instead.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(send_raw(port, request("POST", "{}", "Authorization: Bearer wrong\r\n")).status, 401);
}

TEST_F(KbServer, ANewTokenAppliesWithinTheSession) {
  std::string session = initialize();
  const std::string fresh = "vel_" + std::string(64, 'e');
  handle->set_token(core::Secret::from_text(fresh));
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  // The session is still there, but the old token no longer passes the gate. The next line carries
  // on in the same session with the new one.
  EXPECT_EQ(exchange("POST", ping, auth() + in_session(session)).status, 401);
  EXPECT_EQ(exchange("POST", ping, auth(fresh) + in_session(session)).status, 200);
  handle->close_gate();
  // Sent with the valid token and a live session, so only the closed gate can explain the 404.
  auto closed = send_raw(port, request("POST", ping, auth(fresh) + in_session(session)));
  EXPECT_EQ(closed.status, 404);
  EXPECT_EQ(closed.body, "");
}

TEST_F(KbServer, HoldsAtMostSixtyFourSessions) {
  // These and the one below make 65 requests, more than the bucket holds, so they rely on the
  // retry in exchange().
  for (int i = 0; i < 64; ++i) ASSERT_EQ(initialize().size(), 32u) << i;
  auto refused = post(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})");
  EXPECT_EQ(refused.status, 503);
}

TEST_F(KbServer, StopsWithinItsBoundWhileAnEventStreamIsOpen) {
  std::string session = initialize();
  auto stream = http::testing::connect_to(port);
  stream.write_all(fmt::format("GET /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n{}{}\r\n", auth(),
                               in_session(session)));
  // Reads the head only, as the stream stays open and has no end to wait for.
  std::string head = stream.read_until("\r\n\r\n", 5s);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
  EXPECT_NE(head.find("text/event-stream"), std::string::npos);
  // A second client that never reads its stream.
  auto idle = http::testing::connect_to(port);
  idle.write_all(fmt::format("GET /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n{}{}\r\n", auth(), in_session(session)));

  auto begun = std::chrono::steady_clock::now();
  rt.block_on(KbHandle::shutdown(std::move(*handle)));
  // The moved-from handle would still count as engaged. Emptying it keeps TearDown from shutting
  // down a second time.
  handle.reset();
  // The handle's own bound of 3 s plus half a second of slack.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 3500ms);
  EXPECT_TRUE(stream.closed_within(2s));
  // Either outcome counts as stopped: the connection is refused, or it opens but no reply comes
  // and the status stays 0.
  EXPECT_FALSE(http::testing::connect_to(port).fd() >= 0 &&
               send_raw(port, request("POST", "{}", auth())).status != 0);
}

}  // namespace
}  // namespace veltrani::kb::server
