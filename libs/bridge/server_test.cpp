/*
 * Exercises the MCP tool server over real loopback connections, with the test playing the drive
 * loop at the other end of the bridge channel. The fixture starts a server, `open_session` fetches
 * a session id and `call` posts a request that blocks until it is answered. A test that answers a
 * call therefore posts it from a second thread, while the main thread takes the forwarded message
 * with `next` and replies. The last test puts a Node client in place of the raw sockets and a
 * coroutine in place of the main thread. A server has to end before its runtime goes.
 */
#include "bridge/server.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/testing/test_support.h"
#include "platform/http/testing/test_support.h"
#include "platform/rt/child.h"
#include "platform/rt/race.h"
#include "platform/rt/runtime.h"

namespace veltrani::bridge {
namespace {

using namespace std::chrono_literals;
using core::Json;
using engine::ToolDefinition;

// A status of 0 means that no usable response came back.
struct Reply {
  int status = 0;
  std::string body;
  // Parses without exceptions: a body that is not JSON gives a discarded value, so the comparison
  // in the test fails instead of the parse throwing.
  Json json() const { return Json::parse(body, nullptr, false); }
};

// Writes the request by hand, so a test controls every header byte. `headers` must be empty or end
// with a line break, as the next header follows directly.
Reply post(std::uint16_t port, const std::string& body, const std::string& headers, std::string path = "/mcp") {
  auto socket = http::testing::connect_to(port);
  if (socket.fd() < 0) return {};
  socket.write_all("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers +
                   "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  // The marker is not expected in any response, so the read goes on until the server closes the
  // connection, as "Connection: close" asks, or until 20 s have passed.
  std::string raw = socket.read_until("\x01never", 20s);
  Reply r;
  // "HTTP/1.1 200" is 12 characters long, with the status at positions 9 to 11; anything shorter
  // has no status to read.
  if (raw.size() < 12) return r;
  r.status = std::stoi(raw.substr(9, 3));
  r.body = raw.substr(raw.find("\r\n\r\n") + 4);
  return r;
}

// The client test relies on the order, the count of five and the names, since its driver picks its
// reaction by name. Only "quiz" has a description and properties, so the others show how empty
// values are listed.
std::vector<ToolDefinition> tools() {
  Json object = {{"type", "object"}};
  return {ToolDefinition{"quiz", "Ask one question", Json{{"type", "object"}, {"properties", {{"n", {{"type", "integer"}}}}}}},
          ToolDefinition{"refuse", "", object}, ToolDefinition{"close", "", object}, ToolDefinition{"hold", "", object},
          ToolDefinition{"plain", "", object}};
}

// A server and a session on it, over raw HTTP.
class BridgeServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sender moves into the server and the receiver stays with the fixture, so a test can act
    // as the drive loop or, by dropping the receiver, as one that has gone.
    auto [tx, receiver] = rt::split_channel<BridgeMsg>(kBridgeChannelCapacity);
    rx.emplace(std::move(receiver));
    auto started = rt.block_on(server::start(tools(), token, std::move(tx)));
    ASSERT_TRUE(started) << started.error();
    handle.emplace(std::move(*started));
  }
  // A dropped handle stops the server without waiting; the runtime must not
  // go before the server's coroutines have ended, or their frames are lost.
  void TearDown() override {
    // A test that has stopped the server itself leaves no handle or no task, and then there is
    // nothing to wait for.
    if (handle && handle->task) rt.block_on(BridgeHandle::shutdown(std::move(*handle)));
  }
  std::string auth() const { return "Authorization: Bearer " + token->expose() + "\r\n"; }
  // Initializes twice: the first request checks the status and the capabilities, the second is
  // read raw because `post` drops the headers. The id returned belongs to the second session.
  std::string open_session() {
    auto init = post(handle->port, R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})",
                     auth());
    EXPECT_EQ(init.status, 200);
    EXPECT_EQ(init.json()["result"]["capabilities"], (Json{{"tools", Json::object()}}));
    // The session id comes in a header; read it with a second, raw look.
    auto socket = http::testing::connect_to(handle->port);
    std::string body = R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})";
    socket.write_all("POST /mcp HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" + auth() +
                     "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    std::string raw = socket.read_until("\x01never", 20s);
    auto at = raw.find("mcp-session-id: ");
    EXPECT_NE(at, std::string::npos);
    // The prefix "mcp-session-id: " is 16 characters long, and the id that follows is read as 32.
    return raw.substr(at + 16, 32);
  }
  // Returns only when the call has been answered, so a caller that has to give the answer itself
  // must run this on another thread.
  Reply call(const std::string& session, const std::string& params, int id = 1) {
    return post(handle->port, R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":)" + params + "}",
                auth() + "Mcp-Session-Id: " + session + "\r\n");
  }
  // The next message the server forwards.
  BridgeMsg next() {
    // Blocks until a message arrives or the channel ends.
    auto got = rt.block_on(rx->recv());
    EXPECT_TRUE(got);
    // An ended channel gives a placeholder cancel, so the caller has a valid message to look at
    // and fails on its kind rather than on an empty optional.
    return got ? std::move(*got) : BridgeMsg{BridgeMsg::Cancel{"<none>"}};
  }

  // Declared first and so destroyed last: the receiver and the handle go while the runtime still
  // exists.
  rt::Runtime rt{3, 1};
  std::shared_ptr<const core::Secret> token = std::make_shared<const core::Secret>(core::Secret::random_32().value());
  std::optional<BridgeReceiver> rx;
  std::optional<BridgeHandle> handle;
};

// Runs near misses of the header through the real server, then calls `require_bearer` directly for
// values that HTTP parsing would alter on the way.
TEST_F(BridgeServer, OnlyTheExactBearerPasses) {
  const std::string t = token->expose();
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})";
  // One near miss keeps the first 63 characters and changes the next: "a" becomes "b" and anything
  // else becomes "a", so it differs whatever the random token holds. Another leaves that character
  // out.
  struct Case {
    std::string header;
    int status;
  } cases[] = {
      {"Authorization: Bearer " + t + "\r\n", 200},
      {"Authorization: bearer " + t + "\r\n", 401},
      {"Authorization: Bearer  " + t + "\r\n", 401},
      {"Authorization: Bearer " + t.substr(0, 63) + (t[63] == 'a' ? "b" : "a") + "\r\n", 401},
      {"Authorization: Bearer " + t.substr(0, 63) + "\r\n", 401},
      {"Authorization: Bearer\r\n", 401},
      {"Authorization: Bearer \r\n", 401},
      {"", 401},
  };
  for (const auto& c : cases) {
    auto r = post(handle->port, ping, c.header);
    EXPECT_EQ(r.status, c.status) << c.header;
    if (c.status == 401) {
      // The refusal is plain text and not a JSON-RPC error, because the request is turned away
      // before the MCP service handles it.
      EXPECT_EQ(r.body, "unauthorized");
    }
  }
  // Trailing white space never survives HTTP's own field parsing; the check
  // itself trims nothing.
  for (std::string tail : {" ", "\n", "\t"}) {
    http::server::Request req;
    // The header is put into the request object directly, which keeps the trailing character that
    // a parser would strip.
    req.headers.add("Authorization", "Bearer " + t + tail);
    ASSERT_TRUE(server::require_bearer(req, *token)) << tail;
    EXPECT_EQ(server::require_bearer(req, *token)->status, 401);
  }
  http::server::Request exact;
  // The name is in lower case here and capitalized above; both are found, so only the value
  // decides. An empty result means the request is admitted.
  exact.headers.add("authorization", "Bearer " + t);
  EXPECT_FALSE(server::require_bearer(exact, *token));
  // Other paths are not the endpoint's: the plain 404, token or not.
  EXPECT_EQ(post(handle->port, ping, "", "/other").status, 404);
  EXPECT_EQ(post(handle->port, ping, auth(), "/mcp/x").status, 404);
}

// Checks both directions: what the drive loop receives for different params, and how its answer
// looks to the client.
TEST_F(BridgeServer, ForwardsCallsAndAnswersWithWhatComesBack) {
  std::string session = open_session();
  // "nowhere" is not among the declared tools and is forwarded all the same, since the server
  // leaves admission to the drive loop. Missing arguments arrive as {}, and the numeric id 42
  // arrives as no id.
  struct Case {
    std::string params;
    std::string name;
    std::optional<std::string> id;
    Json arguments;
  } cases[] = {
      {R"({"name":"quiz","arguments":{"n":2},"_meta":{"claudecode/toolUseId":"toolu_9"}})", "quiz", "toolu_9", Json{{"n", 2}}},
      {R"({"name":"nowhere"})", "nowhere", std::nullopt, Json::object()},
      {R"({"name":"plain","arguments":{},"_meta":{"claudecode/toolUseId":42}})", "plain", std::nullopt, Json::object()},
  };
  for (const auto& c : cases) {
    // The client runs on its own thread because its request stays open until this thread has taken
    // the message and replied. It borrows the loop's variables, so it is joined before the next
    // case.
    std::thread client([&] {
      auto r = call(session, c.params);
      EXPECT_EQ(r.json()["result"],
                (Json{{"content", Json::array({Json{{"type", "text"}, {"text", "a"}},
                                               Json{{"type", "image"}, {"data", "AAAA"}, {"mimeType", "image/png"}},
                                               Json{{"type", "text"},
                                                    {"text", "[image omitted: image/bmp is not a format the model "
                                                             "accepts (jpeg, png, gif, webp)]"}}})},
                      {"isError", true}}))
          << c.params;
    });
    auto msg = next();
    auto* forwarded = std::get_if<BridgeMsg::Call>(&msg.value);
    ASSERT_TRUE(forwarded);
    EXPECT_EQ(forwarded->name, c.name);
    EXPECT_EQ(forwarded->tool_use_id, c.id);
    EXPECT_EQ(forwarded->arguments, c.arguments);
    // The three parts cover the three ways through the conversion: text, an accepted image, and a
    // bmp image that comes out as a text at the same position. The error flag is set to show that
    // it is passed on.
    forwarded->reply.send(CallOutcome{CallOutcome::Done{
        {engine::TextPart{"a"}, engine::ImagePart{"image/png", "AAAA"}, engine::ImagePart{"image/bmp", "BB"}}, true}});
    client.join();
  }
  // An answer without parts must still carry a content array, though an empty one.
  std::thread empty([&] {
    EXPECT_EQ(call(session, R"({"name":"plain"})").json()["result"], (Json{{"content", Json::array()}, {"isError", false}}));
  });
  std::get<BridgeMsg::Call>(next().value).reply.send(CallOutcome{CallOutcome::Done{{}, false}});
  empty.join();
}

// Dropping the handle has to be enough: the held call gets its answer before the connection ends,
// the port closes and the task finishes.
TEST_F(BridgeServer, StoppingAnswersHeldCallsAndClosesThePort) {
  std::string session = open_session();
  std::thread held([&] {
    auto r = call(session, R"({"name":"hold","_meta":{"claudecode/toolUseId":"t"}})");
    EXPECT_EQ(r.json()["result"], (Json{{"content", Json::array({Json{{"type", "text"}, {"text", "bridge closed"}}})},
                                         {"isError", true}}));
  });
  auto msg = next();  // held: its reply stays unanswered
  // Port and task are copied out first, since the handle is gone after the reset.
  const auto port = handle->port;
  const rt::JoinHandle server = *handle->task;  // a copy, to see the end
  handle.reset();  // dropped without shutdown
  held.join();
  // The drop does not wait for the server, so the port may stay open for a moment; the loop tries
  // for at most 10 s before the final check.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (http::testing::connect_to(port).fd() >= 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_LT(http::testing::connect_to(port).fd(), 0);
  // And the server ends, before the runtime goes.
  EXPECT_TRUE(rt.block_on(server.join_for(10s)));
}

// The server must outlive a lost client: the answer to the abandoned call is discarded, and the
// session goes on serving.
TEST_F(BridgeServer, AClientThatLeavesWhileItsCallIsHeldHurtsNothing) {
  std::string session = open_session();
  {
    auto socket = http::testing::connect_to(handle->port);
    std::string body = R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"quiz","_meta":{"claudecode/toolUseId":"gone"}}})";
    socket.write_all("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth() + "Mcp-Session-Id: " + session +
                     "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                     body);
    // Taking the message before closing the socket makes sure that the call was already held when
    // the client left.
    auto msg = next();
    auto& held = std::get<BridgeMsg::Call>(msg.value);
    EXPECT_EQ(held.tool_use_id, "gone");
    socket.reset();  // the client goes away while its call waits
    // The late answer goes nowhere, quietly.
    held.reply.send(CallOutcome{CallOutcome::Done{{engine::TextPart{"late"}}, false}});
  }
  std::thread client([&] {
    EXPECT_EQ(call(session, R"({"name":"quiz"})").json()["result"]["content"][0]["text"], "still here");
  });
  // `std::get` throws unless the message is a call, so this also shows that no cancel was
  // forwarded ahead of the second call.
  std::get<BridgeMsg::Call>(next().value).reply.send(CallOutcome{CallOutcome::Done{{engine::TextPart{"still here"}}, false}});
  client.join();
}

// With the receiver gone the send fails, and the call is answered without waiting for a reply that
// cannot come.
TEST_F(BridgeServer, ADriveLoopThatWentAnswersBridgeClosedAtOnce) {
  std::string session = open_session();
  rx.reset();
  auto r = call(session, R"({"name":"quiz","arguments":{}})");
  EXPECT_EQ(r.json()["result"]["content"][0]["text"], "bridge closed");
  EXPECT_EQ(r.json()["result"]["isError"], true);
  // Stopped here and reset, so the tear-down finds no handle.
  rt.block_on(BridgeHandle::shutdown(std::move(*handle)));
  handle.reset();
}

// The first definition is valid and the second is not, which shows that one bad schema fails the
// whole start and that the error names the tool at fault.
TEST(BridgeServerStart, RefusesASchemaThatIsNotAnObject) {
  rt::Runtime rt{2, 1};
  auto [tx, rx] = rt::split_channel<BridgeMsg>(kBridgeChannelCapacity);
  std::vector<ToolDefinition> defs = {ToolDefinition{"ok", "", Json::object()}, ToolDefinition{"bad", "", Json(true)}};
  auto token = std::make_shared<const core::Secret>(core::Secret::from_text("t"));
  auto started = rt.block_on(server::start(defs, token, tx));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "tool bad input_schema must be a JSON object, got true");
  EXPECT_EQ(server::to_mcp_tools({ToolDefinition{"s", "", Json::array()}}).error(),
            "tool s input_schema must be a JSON object, got []");
}

// The official MCP client against the server (tests/mcp_client).
TEST(BridgeServerWithMcpClient, ServesTheTurnsToolsToTheOfficialClient) {
  const std::filesystem::path script = std::filesystem::path(VELTRANI_MCP_CLIENT_DIR) / "check.mjs";
  const bool installed = std::filesystem::exists(std::filesystem::path(VELTRANI_MCP_CLIENT_DIR) / "node_modules" /
                                                 "@modelcontextprotocol" / "sdk") &&
                         std::system("command -v node >/dev/null 2>&1") == 0;
  if (!installed) {
    // A missing client may be skipped on a developer's machine, but in CI it counts as a failure,
    // so the test cannot drop out there unnoticed.
    if (testing::in_ci()) FAIL() << "node or the MCP client is not installed (scripts/install-deps)";
    GTEST_SKIP() << "node or the MCP client is not installed (run scripts/install-deps)";
  }
  rt::Runtime rt{3, 1};
  auto token = std::make_shared<const core::Secret>(core::Secret::random_32().value());
  auto [tx, rx] = rt::split_channel<BridgeMsg>(kBridgeChannelCapacity);
  auto started = rt.block_on(server::start(tools(), token, std::move(tx)));
  ASSERT_TRUE(started);

  rt::Command command;
  command.program = "/usr/bin/env";
  command.args = {"node", script.string(), "http://127.0.0.1:" + std::to_string(started->port) + "/mcp", token->expose()};
  // The client's stdin is the driver's way to steer it: "abort" tells it to cancel the held call,
  // and "seen" that the cancel has arrived.
  command.in = rt::Stdio::Pipe;
  command.err = rt::Stdio::Inherit;
  auto node = rt::Child::spawn(rt.executor(), command);
  ASSERT_TRUE(node);
  auto stdin_pipe = std::make_shared<rt::PipeWriter>(std::move(*node->take_stdin()));

  // Written by the driver on the runtime's threads and read by the test, hence the mutex.
  struct Seen {
    std::mutex mu;
    std::vector<std::string> calls;  // name and id as forwarded
    std::vector<std::string> cancels;
  };
  auto seen = std::make_shared<Seen>();
  // The lambda captures nothing; all it needs comes in as parameters, which live in the
  // coroutine's frame and stay valid after the lambda object is gone.
  auto driver = [](BridgeReceiver rx, std::shared_ptr<Seen> seen,
                   std::shared_ptr<rt::PipeWriter> in) -> rt::Task<void> {
    // Keeps the reply of "hold" alive. Dropping it would answer that call with "bridge closed"
    // before the client could cancel it.
    std::optional<CallReply> held;
    for (;;) {
      auto msg = co_await rx.recv();
      // The channel ends when the last sender is gone, which is how the driver stops after the
      // server has.
      if (!msg) break;
      if (auto* cancel = std::get_if<BridgeMsg::Cancel>(&msg->value)) {
        {
          std::lock_guard lock(seen->mu);
          seen->cancels.push_back(cancel->tool_use_id);
        }
        co_await in->write_all("seen\n");
        continue;
      }
      auto& call = std::get<BridgeMsg::Call>(msg->value);
      {
        std::lock_guard lock(seen->mu);
        seen->calls.push_back(call.name + "/" + call.tool_use_id.value_or("-") + "/" + call.arguments.dump());
      }
      if (call.name == "quiz") {
        call.reply.send(CallOutcome{CallOutcome::Done{{engine::TextPart{"What is a cell?"}}, false}});
      } else if (call.name == "refuse") {
        call.reply.send(CallOutcome{CallOutcome::Refused{"undeclared tool: refuse"}});
      } else if (call.name == "hold") {
        held.emplace(std::move(call.reply));
        // Sent only once the reply is held, so the client cannot abort a call that has not arrived
        // yet.
        co_await in->write_all("abort\n");
      } else if (call.name != "close") {
        // "close" matches no branch, so its reply is destroyed unanswered with the message at the
        // end of the round; the client must see that as "bridge closed".
        call.reply.send(CallOutcome{CallOutcome::Done{{engine::TextPart{"ok"}}, false}});
      }
    }
  };
  rt.spawn(driver(std::move(rx), seen, stdin_pipe));

  // Takes one JSON value per line until the output ends or a read fails.
  auto read_lines = [](rt::PipeReader out) -> rt::Task<std::vector<Json>> {
    rt::LineReader lines(std::move(out));
    std::vector<Json> got;
    for (;;) {
      auto line = co_await lines.next_line();
      if (!line || !*line) break;
      got.push_back(Json::parse(**line, nullptr, false));
    }
    co_return got;
  };
  // The limit keeps a client that hangs from blocking the test run for good.
  auto lines = rt.block_on(rt::with_timeout(read_lines(std::move(*node->take_stdout())), 120s));
  ASSERT_TRUE(lines) << "the client did not finish";
  EXPECT_TRUE(rt.block_on(node->wait()).success());
  std::map<std::string, Json> step;
  // Indexed by step name, so the checks do not depend on the order of the lines. A step that was
  // not reported reads as null and fails its check.
  for (const auto& l : *lines) step[l.value("step", "")] = l;

  EXPECT_EQ(step["initialize"]["capabilities"], (Json{{"tools", Json::object()}}));
  const Json& listed = step["list"]["result"];
  // The whole list has to fit into one page.
  EXPECT_FALSE(listed.contains("nextCursor"));
  ASSERT_EQ(listed["tools"].size(), 5u);
  EXPECT_EQ(listed["tools"][0],
            (Json{{"name", "quiz"},
                  {"description", "Ask one question"},
                  {"inputSchema", {{"type", "object"}, {"properties", {{"n", {{"type", "integer"}}}}}}},
                  {"annotations", {{"readOnlyHint", true}}}}));
  EXPECT_EQ(listed["tools"][1]["description"], "");
  EXPECT_EQ(step["call"]["result"],
            (Json{{"content", Json::array({Json{{"type", "text"}, {"text", "What is a cell?"}}})}, {"isError", false}}));
  // The refusal arrives as a JSON-RPC error, while the dropped reply below arrives as a result
  // with `isError` set.
  EXPECT_EQ(step["refused"]["error"]["code"], -32602);
  EXPECT_NE(step["refused"]["error"]["message"].get<std::string>().find("undeclared tool: refuse"), std::string::npos);
  EXPECT_EQ(step["closed"]["result"]["content"][0]["text"], "bridge closed");
  EXPECT_EQ(step["closed"]["result"]["isError"], true);
  EXPECT_TRUE(step["cancelled"].contains("error"));
  EXPECT_EQ(step["unauthorized"]["error"]["code"], 401);

  // Stopping the server first means that no further call can be added to the lists compared below.
  rt.block_on(BridgeHandle::shutdown(std::move(*started)));
  std::lock_guard lock(seen->mu);
  // The calls are compared in the order forwarded, as name, id and arguments. "undeclared" and
  // "plain" came without an id and show "-", and the keys of the arguments are dumped in sorted
  // order.
  EXPECT_EQ(seen->calls, (std::vector<std::string>{"quiz/toolu_1/{\"n\":1,\"topic\":\"cells\"}", "refuse/toolu_2/{}",
                                                   "close/toolu_3/{}", "undeclared/-/{}", "plain/-/{}", "hold/toolu_4/{}"}));
  EXPECT_EQ(seen->cancels, std::vector<std::string>{"toolu_4"});
}

}  // namespace
}  // namespace veltrani::bridge
