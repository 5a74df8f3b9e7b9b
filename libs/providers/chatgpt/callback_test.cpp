/*
 * Tests the redirect receiver at two levels. The first tests call http_response, head_complete and
 * handle_request directly with text and a local channel, so they need no network. The fixture
 * tests start a real server on a runtime and speak to it through plain sockets with talk, covering
 * delivery, cut-off heads, races and shutdown. The last test checks that a waiting receive gives
 * up when its token is cancelled.
 */
#include "providers/chatgpt/callback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "platform/rt/runtime.h"

namespace veltrani::providers::chatgpt {
namespace {

// No socket is opened on this port; it is merely the address that the direct tests give to Shared
// and expect in the Host header.
constexpr std::string_view kAuthority = "127.0.0.1:5123";

// Text without "\r\n" comes back whole, so an empty answer gives an empty line and fails the
// comparison instead of crashing.
std::string status_line(std::string_view answer) { return std::string(answer.substr(0, answer.find("\r\n"))); }

std::string get(std::string_view target, std::string_view host = kAuthority, std::string_view method = "GET") {
  return fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: x\r\n\r\n", method, target, host);
}

TEST(CallbackAnswer, BytesOfEachPage) {
  EXPECT_EQ(callback::http_response(200, "Sign-in received. You can close this tab and return to the app."),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nCache-Control: no-store\r\n"
            "Content-Security-Policy: default-src 'none'\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\n"
            "Content-Length: 63\r\n\r\nSign-in received. You can close this tab and return to the app.");
  EXPECT_TRUE(callback::http_response(400, "x").starts_with("HTTP/1.1 400 Bad Request\r\n"));
  EXPECT_TRUE(callback::http_response(404, "x").starts_with("HTTP/1.1 404 Not Found\r\n"));
  // The length counts bytes, not characters: "é" takes two bytes in UTF-8.
  EXPECT_TRUE(callback::http_response(500, "é").ends_with("Content-Length: 2\r\n\r\né"));
}

TEST(CallbackAnswer, HeadCompletion) {
  EXPECT_TRUE(callback::head_complete("GET / HTTP/1.1\r\n\r\n"));
  EXPECT_TRUE(callback::head_complete("GET / HTTP/1.1\n\n"));
  EXPECT_FALSE(callback::head_complete("GET / HTTP/1.1\r\nHost: a\r\n"));
  // Three of the four bytes are not enough, which matters when the blank line is split between two
  // reads.
  EXPECT_FALSE(callback::head_complete("\r\n\r"));
}

struct Case {
  std::string name;
  std::string request;
  int status;
};

// A 404 marks a request that is not for this endpoint, a 400 one that reached it with unusable
// parameters. Repeated "iss" keys pass because just the four known keys are counted. In the last
// case "%61" is 6 * 16 + 1 = 97, "a", and "%53" is 83, "S", so both key and value match after
// decoding.
TEST(CallbackRequests, JudgedInOrder) {
  const std::string ok = "/auth/callback?code=c1&state=S&client_id=app_m";
  const Case cases[] = {
      {"accepted", get(ok), 200},
      {"absolute form", get("http://127.0.0.1:5123" + ok), 200},
      {"extra iss and repeated other keys", get(ok + "&iss=x&iss=y"), 200},
      {"post", get(ok, kAuthority, "POST"), 404},
      {"lower-case method", get(ok, kAuthority, "get"), 404},
      {"four-letter method", get(ok, kAuthority, "GETS"), 404},
      {"no method", "\r\n\r\n", 404},
      {"wrong host name", get(ok, "localhost:5123"), 404},
      {"host without port", get(ok, "127.0.0.1"), 404},
      {"host header name case", "GET " + ok + " HTTP/1.1\r\nHOST:  127.0.0.1:5123 \r\n\r\n", 200},
      {"no host", "GET " + ok + " HTTP/1.1\r\n\r\n", 404},
      {"trailing slash", get("/auth/callback/?state=S&code=c"), 404},
      {"other path", get("/auth/callbackx?state=S&code=c"), 404},
      {"other authority in target", get("http://127.0.0.1:9/auth/callback?state=S"), 404},
      {"wrong state", get("/auth/callback?code=c&state=T"), 400},
      {"no state", get("/auth/callback?code=c"), 400},
      {"state twice", get("/auth/callback?state=S&state=S&code=c"), 400},
      {"code twice", get("/auth/callback?state=S&code=a&code=b"), 400},
      {"client_id twice", get("/auth/callback?state=S&client_id=a&client_id=b"), 400},
      {"error twice", get("/auth/callback?state=S&error=a&error=a"), 400},
      {"encoded state", get("/auth/callback?st%61te=%53&code=c"), 200},
  };
  for (const auto& c : cases) {
    // A new channel and Shared for each case, since an accepted request would make the later ones
    // answer 404. The channel is copied into Shared, yet both copies reach the same slot, which is
    // how the test sees what was sent.
    rt::BoundedChannel<CallbackParams> channel(1);
    callback::Shared shared("S", std::string(kAuthority), channel);
    const std::string answer = callback::handle_request(c.request, shared);
    EXPECT_EQ(status_line(answer), fmt::format("HTTP/1.1 {} {}", c.status,
                                               c.status == 200 ? "OK" : c.status == 400 ? "Bad Request" : "Not Found"))
        << c.name;
    EXPECT_EQ(shared.consumed, c.status == 200) << c.name;
    EXPECT_EQ(channel.try_recv().has_value(), c.status == 200) << c.name;
  }
}

// A redirect that reports an error is accepted too, because the state is the one parameter that
// must be present. Repeating that same request then gets 404 and puts nothing more in the channel.
TEST(CallbackRequests, WrongStateDoesNotConsumeAndAcceptedOneDoes) {
  rt::BoundedChannel<CallbackParams> channel(1);
  callback::Shared shared("S", std::string(kAuthority), channel);
  EXPECT_TRUE(callback::handle_request(get("/auth/callback?state=X&code=c"), shared).starts_with("HTTP/1.1 400"));
  const std::string denied = get("/auth/callback?error=access_denied&state=S");
  EXPECT_TRUE(callback::handle_request(denied, shared).starts_with("HTTP/1.1 200"));
  auto params = channel.try_recv();
  ASSERT_TRUE(params);
  EXPECT_EQ(params->error, "access_denied");
  EXPECT_FALSE(params->code);
  EXPECT_FALSE(params->client_id);
  EXPECT_TRUE(callback::handle_request(denied, shared).starts_with("HTTP/1.1 404"));
  EXPECT_FALSE(channel.try_recv());
}

// A raw client: sends the bytes, reads until the server closes.
std::optional<std::string> talk(std::uint16_t port, std::string_view bytes, bool half_close = false) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // No value means the connection was refused, while an empty string means the server accepted and
  // closed without an answer. The tests below rely on that difference.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // A send may take part of the bytes, hence the loop. MSG_NOSIGNAL keeps a server that closes
    // early, as with an oversized head, from killing the test process with SIGPIPE.
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  // Ends the sending side alone: the server sees the end of input while the client can still read.
  if (half_close) ::shutdown(fd, SHUT_WR);
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Reading until the end works because the server closes the connection after its answer. A
    // reset ends the loop as well and keeps what had arrived.
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Member order matters: the server needs the runtime, the port comes from the server and the
// authority from the port. Destruction runs the other way, so the server goes before the runtime
// that drives its tasks.
class CallbackServerTest : public ::testing::Test {
 protected:
  rt::Runtime runtime{2, 1};
  std::optional<CallbackServer> server{runtime.block_on(CallbackServer::bind("S")).value()};
  std::uint16_t port = static_cast<std::uint16_t>(
      std::stoi(server->redirect_uri().substr(std::string_view("http://127.0.0.1:").size())));
  std::string authority = fmt::format("127.0.0.1:{}", port);
};

TEST_F(CallbackServerTest, DeliversOneRedirectOverTheSocket) {
  EXPECT_EQ(server->redirect_uri(), fmt::format("http://{}/auth/callback", authority));
  // A head ended by "\n\n" is complete.
  auto wrong = talk(port, fmt::format("GET /auth/callback?state=T HTTP/1.1\nHost: {}\n\n", authority));
  ASSERT_TRUE(wrong);
  EXPECT_EQ(status_line(*wrong), "HTTP/1.1 400 Bad Request");
  EXPECT_TRUE(wrong->ends_with("\r\n\r\nThe sign-in response could not be verified."));

  // The code holds both an escaped and a bare plus: "%2B" stays a plus and "+" becomes a space,
  // giving "a+b c". The wrong state just before must not have used up the server.
  auto ok = talk(port, get("/auth/callback?code=a%2Bb+c&state=S&client_id=app_m", authority));
  ASSERT_TRUE(ok);
  EXPECT_EQ(status_line(*ok), "HTTP/1.1 200 OK");
  // The parameters are queued before the answer is written, so receive finds them waiting although
  // it is called after the browser has been served.
  auto params = runtime.block_on(server->receive({}));
  ASSERT_TRUE(params);
  EXPECT_EQ(params->code, "a+b c");
  EXPECT_EQ(params->client_id, "app_m");

  auto again = talk(port, get("/auth/callback?code=a&state=S", authority));
  ASSERT_TRUE(again);
  EXPECT_EQ(status_line(*again), "HTTP/1.1 404 Not Found");
}

// 20000 bytes without a blank line pass the 16384 limit. The second head stops short, and closing
// the sending side makes the server give up at once instead of waiting out its 10 seconds. Both
// expect an empty string, meaning connected but not answered.
TEST_F(CallbackServerTest, OversizedAndTruncatedHeadsAreClosedUnanswered) {
  EXPECT_EQ(talk(port, std::string(20000, 'a')), "");
  EXPECT_EQ(talk(port, "GET /auth/callback?state=S HTTP/1.1\r\n", /*half_close=*/true), "");
}

TEST_F(CallbackServerTest, TwoRacingRedirectsDeliverOnce) {
  const std::string request = get("/auth/callback?code=c&state=S", authority);
  std::vector<std::string> answers(8);
  std::vector<std::thread> browsers;
  // The vector has its final size before the threads start, so the references stay valid, and each
  // thread writes its own string, so no lock is needed.
  for (auto& a : answers) browsers.emplace_back([&, this] { a = talk(port, request).value_or(""); });
  for (auto& b : browsers) b.join();
  EXPECT_EQ(std::count_if(answers.begin(), answers.end(), [](auto& a) { return a.starts_with("HTTP/1.1 200"); }), 1);
  EXPECT_EQ(std::count_if(answers.begin(), answers.end(), [](auto& a) { return a.starts_with("HTTP/1.1 404"); }), 7);
}

TEST_F(CallbackServerTest, DroppingTheServerClosesPortAndSilentConnections) {
  // A client that connects and says nothing holds a connection task open.
  int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Gives the server time to accept the connection, so that the drop below meets a task already
  // waiting for a head.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  server.reset();
  char c;
  EXPECT_EQ(::recv(silent, &c, 1, 0), 0);  // closed by the server, unanswered
  ::close(silent);
  // The accept loop ends on its own task: the port closes very soon after.
  bool refused = false;
  // Retries for up to 200 rounds with 10 ms pauses, about two seconds, because the listener closes
  // asynchronously and an attempt may still connect in the meantime.
  for (int i = 0; i < 200 && !refused; ++i) {
    refused = !talk(port, get("/auth/callback?state=S&code=c", authority)).has_value();
    if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(refused);
}

// The server is still alive and no redirect has come, so the empty result is due to the token
// alone. The short sleep lets receive start waiting before the cancellation arrives.
TEST(CallbackServerEnd, ReceiveEndsWhenTheSignInIsCancelled) {
  rt::Runtime runtime{2, 1};
  auto server = runtime.block_on(CallbackServer::bind("S")).value();
  rt::CancellationToken cancel;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel.cancel();
  });
  EXPECT_FALSE(runtime.block_on(server.receive(cancel)));
  canceller.join();
  EXPECT_TRUE(cancel.is_cancelled());
}

}  // namespace
}  // namespace veltrani::providers::chatgpt
