/*
 * Runs real servers on loopback ports and judges them by what a client sees: raw bytes on plain
 * sockets, answers to the HTTP client, and TLS exchanges. A test builds a Router, hands it to
 * Served, which binds and runs `serve` on the fixture's runtime, and then talks to the port.
 * Handlers and producers run on that runtime while the test body blocks on its sockets, so results
 * pass between them through atomics, promises and shared objects. Leaving the test body fires the
 * shut-down token and waits for `serve` to return before the objects declared earlier go away.
 * Helpers further down imitate clients that stop reading, to show how back-pressure and time-outs
 * work.
 */
#include "platform/http_server/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "platform/http/client.h"
#include "platform/http/testing/test_support.h"
#include "platform/http/testing/test_tls.h"
#include "platform/http_server/multipart.h"
#include "platform/http_server/static_files.h"
#include "platform/rt/blocking.h"
#include "platform/rt/broadcast.h"
#include "platform/rt/child.h"
#include "platform/rt/runtime.h"

namespace veltrani::http::server {
namespace {

using namespace std::chrono_literals;
using testing::connect_to;
using testing::https_exchange;
using testing::make_test_cert;
using testing::Socket;
using testing::TestCert;

// A server on a loopback port, serving until the fixture ends or `stop`.
class Served {
 public:
  // The port defaults to 0, so the system picks a free one and tests do not collide. The socket
  // already listens when `bind` returns, so a client may connect as soon as the constructor is
  // done, even before `serve` has started accepting.
  Served(rt::Runtime& runtime, Router router, ServerOptions options = {}) {
    auto bound = Server::bind(runtime.executor(), std::move(options), std::make_shared<Router>(std::move(router)));
    if (!bound) throw std::runtime_error(bound.error().text);
    server_ = std::move(*bound);
    // The lambda captures nothing and takes pointers as parameters. Parameters are kept in the
    // coroutine's frame, while captures would die with the temporary closure at the end of this
    // statement. The pointers lead into this object, which must therefore stay in place until
    // `serve` returns.
    runtime.spawn([](Server* s, rt::CancellationToken t, std::promise<void>* done) -> rt::Task<void> {
      co_await s->serve(t);
      done->set_value();
    }(server_.get(), token_, &done_));
  }
  ~Served() { stop(); }

  // Fires the shut-down token and waits for `serve` to return.
  std::chrono::milliseconds stop() {
    // Gives the time this call took, so a second call reports about zero. The wait itself has no
    // bound: if `serve` did not return, the test would hang here.
    auto start = std::chrono::steady_clock::now();
    // A promise hands out its future once and throws on a second request. The flag lets a test
    // call `stop` itself and the destructor call it again.
    if (!stopped_) {
      stopped_ = true;
      token_.cancel();
      done_.get_future().wait();
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  }
  std::uint16_t port() const { return server_->port(); }
  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port()) + std::string(path); }

 private:
  std::unique_ptr<Server> server_;
  rt::CancellationToken token_;
  std::promise<void> done_;
  bool stopped_ = false;
};

Handler text(std::string body) {
  return [body](Request&) -> rt::Task<Response> { co_return Response::text(200, body); };
}

// The raw bytes of one exchange on a fresh connection.
std::string exchange(std::uint16_t port, std::string_view request, std::string_view until = "\r\n\r\n") {
  // Reads up to `until`, which by default is the end of the head. A test that looks at the body
  // must pass text from the body, or it may stop before the body has arrived.
  Socket s = connect_to(port);
  s.write_all(request);
  return s.read_until(until, 5s);
}

class ServerTest : public ::testing::Test {
 protected:
  // As a member of the fixture it outlives the locals of a test body, so a Served is stopped while
  // the runtime can still run its coroutines.
  rt::Runtime runtime{2, 2};
};

TEST_F(ServerTest, RoutesAnswerOnTheWireWithMethodErrorsAndHead) {
  Router r;
  ASSERT_TRUE(r.route("GET", "/items/{id}", [](Request& req) -> rt::Task<Response> {
                 co_return Response::text(200, "item " + std::string(req.param("id")) + " from " + req.peer_address);
               }).has_value());
  ASSERT_TRUE(r.route("DELETE", "/items/{id}", text("gone")).has_value());
  r.fallback(text("fallback"));
  Served s(runtime, std::move(r));

  // Waits for the peer address because it ends the body. Waiting for "item" could return before
  // the rest had come.
  std::string got = exchange(s.port(), "GET /items/a%20b HTTP/1.1\r\nHost: x\r\n\r\n", "127.0.0.1");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  EXPECT_NE(got.find("item a b from 127.0.0.1"), std::string::npos) << got;

  // A capture is one segment: a decoded "/" or NUL never reaches a handler.
  for (std::string_view path : {"/items/a%2Fb", "/items/a%00b"}) {
    got = exchange(s.port(), "GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n\r\n", "Invalid URL");
    EXPECT_TRUE(got.starts_with("HTTP/1.1 400 Bad Request\r\n")) << path << ": " << got;
  }

  got = exchange(s.port(), "PUT /items/1 HTTP/1.1\r\nHost: x\r\ncontent-length: 0\r\n\r\n");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 405 Method Not Allowed\r\n")) << got;
  // The methods stand in the order they were bound, with HEAD appended because GET is bound.
  EXPECT_NE(got.find("allow: GET,DELETE,HEAD\r\n"), std::string::npos) << got;

  got = exchange(s.port(), "HEAD /items/12 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(got.find("Content-Length: 22\r\n"), std::string::npos) << got;
  Socket head = connect_to(s.port());
  head.write_all("HEAD /items/12 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // The marker does not occur in the answer, so the read goes on until the server closes or two
  // seconds pass. A body sent by mistake would follow the blank line and break the check.
  std::string all = head.read_until("never", 2s);
  EXPECT_TRUE(all.ends_with("\r\n\r\n")) << "HEAD carried a body: " << all;

  got = exchange(s.port(), "GET /no/such HTTP/1.1\r\nHost: x\r\n\r\n", "fallback");
  EXPECT_NE(got.find("fallback"), std::string::npos);

  // Two requests on one connection.
  Socket keep = connect_to(s.port());
  // Both requests go out in one write, so the server may read the second along with the first. It
  // has to keep those bytes for the next round instead of dropping them.
  keep.write_all("GET /items/1 HTTP/1.1\r\nHost: x\r\n\r\nGET /items/2 HTTP/1.1\r\nHost: x\r\n\r\n");
  got = keep.read_until("item 2", 5s);
  EXPECT_NE(got.find("item 1"), std::string::npos);
  EXPECT_NE(got.find("item 2"), std::string::npos);
}

// This process's socket whose peer is the loopback port `peer`; -1 when
// there is none.
int socket_with_peer(std::uint16_t peer) {
  // Client and server share this process, so the server's end is among its own descriptors.
  // `getpeername` fails on files, pipes and the listening socket, which skips them, and the family
  // check leaves out sockets that are not IPv4.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in a{};
    socklen_t n = sizeof a;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0 && a.sin_family == AF_INET &&
        ntohs(a.sin_port) == peer) {
      return fd;
    }
  }
  return -1;
}

// The client's port tells its connection apart from others: it is the peer port of the server's
// end, while the client's own end has the server's port as its peer.
std::uint16_t local_port(const Socket& s) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  ::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&a), &n);
  return ntohs(a.sin_port);
}

TEST_F(ServerTest, ProgramsStartedWhileAConnectionIsOpenDoNotHoldIt) {
  Router r;
  r.fallback(text("here"));
  Served s(runtime, std::move(r));
  Socket open = connect_to(s.port());
  open.write_all("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  // The answer proves that the server has accepted the connection. Before that its descriptor
  // might not exist yet, and the search below would find nothing.
  ASSERT_NE(open.read_until("here", 5s).find("here"), std::string::npos);

  const int accepted = socket_with_peer(local_port(open));
  ASSERT_GE(accepted, 0) << "the server's end of the connection was not found";
  EXPECT_NE(::fcntl(accepted, F_GETFD) & FD_CLOEXEC, 0) << "an accepted connection survives exec";

  rt::Command list;
  list.program = "/bin/sh";
  // With `exec` the shell becomes `ls`, which then lists its own descriptors. A socket that
  // survived both program starts would show up as "socket:" in the listing.
  list.args = {"-c", "exec ls -l /proc/self/fd"};
  auto child = rt::Child::spawn(runtime.executor(), list);
  ASSERT_TRUE(child.has_value()) << child.error().message();
  // The child is moved into the coroutine's frame through the parameter. Its output is read to the
  // end before the wait, since a child blocked on a full pipe would not exit.
  auto read = [](rt::Child c) -> rt::Task<std::string> {
    auto out = c.take_stdout();
    auto text = co_await out->read_to_end(1 << 16);
    co_await c.wait();
    co_return text.value_or("<read failed>");
  };
  const std::string listing = runtime.block_on(read(std::move(*child)));
  // First makes sure that the listing is a real one, because an empty or failed one would pass the
  // next check too. That check covers the listener and the client's end as well as the accepted
  // socket.
  EXPECT_NE(listing.find(" 1 -> pipe:"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("socket:"), std::string::npos) << listing;
}

TEST_F(ServerTest, BodyLimitsAnswer413BeforeTheHandlerRuns) {
  // Atomic because the handler runs on a runtime thread. It is declared before the server, so it
  // outlives the handler that refers to it.
  std::atomic<int> calls = 0;
  Router r;
  ASSERT_TRUE(r.route("POST", "/small",
                      [&calls](Request& req) -> rt::Task<Response> {
                        ++calls;
                        co_return Response::text(200, std::to_string(req.body.size()));
                      },
                      {.body_limit = 10})
                  .has_value());
  Served s(runtime, std::move(r));
  // The two declared lengths come without a body, so the 413 has to follow from the header alone.
  // In the chunked case each chunk fits the limit of 10, but 6 + 6 = 12 does not, so the count
  // must run across chunks.
  struct Case {
    std::string name, request;
    std::string status;
  } cases[] = {
      {"at the limit", "POST /small HTTP/1.1\r\nHost: x\r\ncontent-length: 10\r\n\r\n0123456789", "200"},
      {"declared over", "POST /small HTTP/1.1\r\nHost: x\r\ncontent-length: 11\r\n\r\n", "413"},
      {"huge declared", "POST /small HTTP/1.1\r\nHost: x\r\ncontent-length: 99999999999\r\n\r\n", "413"},
      {"chunked over",
       "POST /small HTTP/1.1\r\nHost: x\r\ntransfer-encoding: chunked\r\n\r\n6\r\n012345\r\n6\r\n678901\r\n0\r\n\r\n",
       "413"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls = 0;
    std::string got = exchange(s.port(), c.request);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 " + c.status)) << got;
    // Once the head of a 200 has been read the handler has already run, so the counter needs no
    // waiting. For a 413 it must still be zero.
    EXPECT_EQ(calls.load(), c.status == "200" ? 1 : 0);
  }
}

TEST_F(ServerTest, LargeMultipartUploadsStreamThroughTheHandler) {
  struct Seen {
    std::vector<std::string> names;
    std::vector<std::size_t> sizes;
    std::size_t largest_piece = 0;
    bool intact = true;
    std::string error;
  };
  // Shared with the handler so the test can look at the findings after the answer. The answer
  // comes after the last write, so no lock is used.
  auto seen = std::make_shared<Seen>();
  Router r;
  ASSERT_TRUE(r.route("POST", "/upload",
                      [seen](Request& req) -> rt::Task<Response> {
                        auto boundary = multipart_boundary(req.headers.get("content-type").value_or(""));
                        if (!boundary) co_return Response::text(400, "no boundary");
                        MultipartReader reader(req.reader, *boundary);
                        for (;;) {
                          auto head = co_await reader.next_part();
                          // There are two levels to test: an error in the outer value means the
                          // body could not be parsed, and an empty inner value means that there
                          // are no more parts. The inner loop reads a part's pieces by the same
                          // scheme.
                          if (!head) {
                            seen->error = head.error().text;
                            co_return Response::text(400, head.error().text);
                          }
                          if (!*head) break;
                          seen->names.push_back((*head)->name);
                          std::size_t size = 0;
                          for (;;) {
                            auto piece = co_await reader.read();
                            if (!piece) {
                              seen->error = piece.error().text;
                              co_return Response::text(400, piece.error().text);
                            }
                            if (!*piece) break;
                            for (std::size_t i = 0; i < (*piece)->size(); ++i) {
                              // `size` is the number of bytes in the part before this piece, so
                              // `size + i` is the byte's offset in the part. Offset 0 must be 'a',
                              // 25 'z' and 26 'a' again. A lost, doubled or misplaced stretch
                              // shifts the pattern, unless it is a multiple of 26 bytes long.
                              if ((**piece)[i] != static_cast<char>('a' + (size + i) % 26)) seen->intact = false;
                            }
                            size += (*piece)->size();
                            seen->largest_piece = std::max(seen->largest_piece, (*piece)->size());
                          }
                          seen->sizes.push_back(size);
                        }
                        co_return Response::text(200, "stored");
                      },
                      {.body_limit = 64 << 20, .stream_body = true})
                  .has_value());
  ASSERT_TRUE(r.route("POST", "/capped", [](Request& req) -> rt::Task<Response> {
                 for (;;) {
                   auto piece = co_await req.reader->next();
                   // A streamed body over its limit does not stop the handler from starting. The
                   // reader reports the error midway, and the handler turns it into the answer.
                   if (!piece) co_return Response::text(413, piece.error().text);
                   if (!*piece) co_return Response::text(200, "all read");
                 }
               }, {.body_limit = 1000, .stream_body = true}).has_value());
  Served s(runtime, std::move(r));

  // Produces the same pattern, by offset from the start of the part, that the upload handler
  // checks.
  auto payload = [](std::size_t n) {
    std::string out(n, ' ');
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + i % 26);
    return out;
  };
  std::string body;
  // The 8 MiB part has to arrive in many pieces. The 3-byte part after it shows that the reader
  // still finds the boundary and starts the next part cleanly.
  for (auto [name, size] : {std::pair{"first", std::size_t{8} << 20}, std::pair{"second", std::size_t{3}}}) {
    body += std::string("--B0undary\r\nContent-Disposition: form-data; name=\"") + name +
            "\"; filename=\"f.bin\"\r\n\r\n" + payload(size) + "\r\n";
  }
  body += "--B0undary--\r\n";

  auto client = http::Client::create().value();
  http::Request upload;
  upload.method = "POST";
  upload.url = s.url("/upload");
  upload.headers = {{"content-type", "multipart/form-data; boundary=B0undary"}};
  upload.body = body;
  // A temporary closure with captures is fine here, unlike with `spawn`: `block_on` runs the
  // coroutine to its end before the closure is destroyed.
  auto status = runtime.block_on([&]() -> rt::Task<int> {
    rt::CancellationToken none;
    auto res = co_await client.send(upload, none);
    co_return res ? res->status() : -1;
  }());
  EXPECT_EQ(status, 200) << seen->error;
  EXPECT_EQ(seen->names, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(seen->sizes, (std::vector<std::size_t>{8u << 20, 3u}));
  EXPECT_TRUE(seen->intact);
  // The handler may see pieces of at most 1 MiB, an eighth of the first part, so holding the whole
  // part in memory would fail here.
  EXPECT_LE(seen->largest_piece, 1u << 20) << "the part was buffered whole";

  http::Request over = upload;
  over.url = s.url("/capped");
  // 5000 bytes against a limit of 1000. The copied multipart header does not matter, since this
  // handler reads the raw body.
  over.body = std::string(5000, 'x');
  auto capped = runtime.block_on([&]() -> rt::Task<std::string> {
    rt::CancellationToken none;
    auto res = co_await client.send(over, none);
    if (!res) co_return "send failed";
    co_return co_await http::read_prefix(*res, 1000);
  }());
  EXPECT_EQ(capped, "length limit exceeded");
}

TEST_F(ServerTest, EventStreamsKeepAliveAndEndWhenCut) {
  rt::CancellationToken revoke;
  std::shared_ptr<StreamBody> stream = sse_stream(100ms);
  // Ties the stream to the token before a client is connected, so that cancelling the token later
  // ends the response from outside the handler.
  stream->end_when(revoke);
  Router r;
  ASSERT_TRUE(r.route("GET", "/events", [stream](Request&) -> rt::Task<Response> {
                 co_return sse_response(stream);
               }).has_value());
  Served s(runtime, std::move(r));

  Socket c = connect_to(s.port());
  c.write_all("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string got = c.read_until(":\n\n", 5s);  // a keep-alive comes while idle
  EXPECT_NE(got.find("content-type: text/event-stream\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("cache-control: no-cache\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find(":\n\n"), std::string::npos) << got;

  // A line break cannot stand inside a "data:" field, so the two lines of the payload become two
  // fields of one event, and a blank line ends the event.
  std::string event = sse_event("turn", "{\"a\":1}\nsecond line");
  EXPECT_EQ(stream->try_send(event), rt::TrySend::Sent);
  got = c.read_until("second line\n\n", 5s);
  // Searches instead of comparing the whole text, because more keep-alives may have come in ahead
  // of the event.
  EXPECT_NE(got.find("event: turn\ndata: {\"a\":1}\ndata: second line\n\n"), std::string::npos) << got;

  revoke.cancel();
  EXPECT_TRUE(c.closed_within(2s)) << "the cut stream stayed open";
  std::string late = "late";
  // After the cut both ways of sending have to report the end: a producer that kept getting
  // "Sent", or stayed waiting, would not learn that its client is gone.
  EXPECT_EQ(stream->try_send(late), rt::TrySend::Closed);
  EXPECT_FALSE(runtime.block_on(stream->send("late")));
}

// Only a producer's failure ends a body without its last chunk: a client
// must be able to tell a download that broke off from a finished one.
TEST_F(ServerTest, AFailedBodyEndsWithoutItsLastChunk) {
  // `whole` says whether the zero-length last chunk must arrive. In the last case the later cut
  // must not hide the failure, or a broken download would look complete.
  struct Case {
    const char* name;
    std::function<void(StreamBody&)> end;
    bool whole;
  };
  const std::vector<Case> cases = {
      {"closed", [](StreamBody& b) { b.close(); }, true},
      {"cut from outside", [](StreamBody& b) { b.cut(); }, true},
      {"failed", [](StreamBody& b) { b.fail(); }, false},
      {"failed, then cut by a stop",
       [](StreamBody& b) {
         b.fail();
         b.cut();
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto body = StreamBody::create({});
    Router r;
    ASSERT_TRUE(r.route("GET", "/download", [body](Request&) -> rt::Task<Response> {
                   Response res;
                   res.stream = body;
                   co_return res;
                 }).has_value());
    Served s(runtime, std::move(r));
    Socket client = connect_to(s.port());
    client.write_all("GET /download HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string piece = "first part";
    // May run before the handler has returned the response. The body takes the piece into its
    // queue in that case and sends it once the head is out.
    EXPECT_EQ(body->try_send(piece), rt::TrySend::Sent);
    // The trailing line break is the end of the chunk, so the first piece has been read completely
    // and what follows can only be the ending.
    std::string got = client.read_until("first part\r\n", 5s);
    ASSERT_NE(got.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << got;

    c.end(*body);
    got += client.read_until("never", 5s);
    // The first line break in the pattern closes the data chunk, so the "0" after it is a size
    // line of its own and not the tail of some data.
    EXPECT_EQ(got.ends_with("\r\n0\r\n\r\n"), c.whole) << got;
    std::string late = "late";
    EXPECT_EQ(body->try_send(late), rt::TrySend::Closed);
    EXPECT_TRUE(body->ended());
  }
}

TEST_F(ServerTest, ShutDownReturnsWithinItsBoundDespiteHangingPeers) {
  auto handler_started = std::make_shared<std::promise<void>>();
  // The handler holds a copy of this token and still wakes when the test cancels its own, so
  // copies share one state.
  rt::CancellationToken never;
  Router r;
  ASSERT_TRUE(r.route("GET", "/hang", [handler_started, never](Request&) -> rt::Task<Response> {
                 // Tells the test that the request has reached its handler. A promise can be set
                 // once, so this route serves a single request per test.
                 handler_started->set_value();
                 co_await never.cancelled();  // ignores shut-down entirely
                 co_return Response::text(200, "late");
               }).has_value());
  ASSERT_TRUE(r.route("GET", "/events", [](Request&) -> rt::Task<Response> {
                 co_return sse_response(sse_stream(10s));
               }).has_value());
  ASSERT_TRUE(r.route("GET", "/ok", text("ok")).has_value());
  ServerOptions options;
  options.drain_timeout = 300ms;
  Served s(runtime, std::move(r), std::move(options));

  // The four clients below stand for the states shut-down has to deal with: idle after an answer,
  // a head that stays incomplete, an open event stream, and a handler that does not return. The
  // last one forces `serve` to use up the drain bound.
  Socket idle = connect_to(s.port());  // kept alive after one request
  idle.write_all("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
  idle.read_until("ok", 5s);
  Socket half = connect_to(s.port());  // half a request head, then silence
  half.write_all("GET /ok HTTP/1.1\r\nHo");
  Socket events = connect_to(s.port());
  events.write_all("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  events.read_until("\r\n\r\n", 5s);
  Socket hanging = connect_to(s.port());
  hanging.write_all("GET /hang HTTP/1.1\r\nHost: x\r\n\r\n");
  // Without this wait `stop` could run before the request was read, and the drain would have
  // nothing in flight to cut off.
  handler_started->get_future().wait();

  auto took = s.stop();
  // The drain bound is 300 ms. The wide margin keeps a busy machine from failing the test, while a
  // wait for the handler would not end at all.
  EXPECT_LT(took, 2000ms);
  EXPECT_TRUE(idle.closed_within(1s));
  EXPECT_TRUE(half.closed_within(1s));
  EXPECT_TRUE(events.closed_within(1s));
  EXPECT_TRUE(hanging.closed_within(1s));
  EXPECT_FALSE(connect_to(s.port()).fd() >= 0) << "still accepting";
  never.cancel();  // lets the abandoned handler finish before the runtime goes
}

// A client that stops reading: its receive buffer is kept small, so that the
// bytes the kernels hold for it stay well below what the tests send.
Socket stalled_client(std::uint16_t port, std::string_view request) {
  // The buffer is shrunk before the request goes out, so no byte of the answer can have arrived
  // under the larger default.
  Socket c = connect_to(port);
  int small = 64 * 1024;
  ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  c.write_all(request);
  return c;
}

// Reads until the peer closes or `limit` passes; the bytes read.
std::size_t drain(Socket& s, std::chrono::milliseconds limit = 20s) {
  // Counts bytes from the current position on, so whatever an earlier `read_until` took is not
  // included. Tests that compare exact totals start their producer after the head has been read.
  std::size_t total = 0;
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<char> buf(1 << 16);
  while (std::chrono::steady_clock::now() < deadline) {
    // Waits in slices of 100 ms, so that the deadline is noticed even when the peer sends nothing
    // and keeps the connection open.
    if (!s.wait_readable(100ms)) continue;
    ssize_t n = ::recv(s.fd(), buf.data(), buf.size(), 0);
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
  }
  return total;
}

// Polls `value` until it has stayed the same for `quiet`; its last value.
std::size_t settled(const std::atomic<std::size_t>& value, std::chrono::milliseconds quiet = 2s) {
  // Used to see that a producer has come to a halt: each change restarts the quiet period. After
  // 20 seconds the last value is returned even if it was still moving, so callers have to judge
  // the number themselves.
  std::size_t last = value.load();
  auto still_since = std::chrono::steady_clock::now();
  for (auto give_up = still_since + 20s; std::chrono::steady_clock::now() < give_up;) {
    std::this_thread::sleep_for(50ms);
    std::size_t now = value.load();
    if (now != last) {
      last = now;
      still_since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - still_since >= quiet) {
      break;
    }
  }
  return last;
}

// The condition is tested once more after the limit, so one that came true during the last sleep
// still counts.
template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = 10s) {
  for (auto give_up = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < give_up;) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

std::shared_ptr<StreamBody> bounded_stream(std::size_t max_queued) {
  StreamBody::Options options;
  options.max_queued = max_queued;
  return StreamBody::create(options);
}

// GET /events answers with `stream`.
Router events_router(std::shared_ptr<StreamBody> stream) {
  Router r;
  // Not ASSERT_TRUE, which returns without a value and so cannot be used in a function that
  // returns a Router.
  EXPECT_TRUE(r.route("GET", "/events", [stream](Request&) -> rt::Task<Response> {
                 co_return sse_response(stream);
               }).has_value());
  return r;
}

// 65536 bytes are 10000 in hexadecimal, so the size line takes 5 + 2 bytes and the closing line
// break 2 more, 9 in all. A piece size with a different number of hex digits would need another
// constant in `kChunkSize`, on which the exact byte counts below rest.
constexpr std::size_t kPieceSize = 64 * 1024;
// One piece as a chunk on the wire: "10000\r\n", the bytes, "\r\n".
constexpr std::size_t kChunkSize = kPieceSize + 9;

TEST_F(ServerTest, MalformedFramingAndOversizedHeadsAreAnsweredBeforeTheClose) {
  Router r;
  ASSERT_TRUE(r.route("POST", "/whole", [](Request& req) -> rt::Task<Response> {
                 co_return Response::text(200, "got " + req.body);
               }).has_value());
  ASSERT_TRUE(r.route("POST", "/streamed",
                      [](Request& req) -> rt::Task<Response> {
                        std::string all;
                        for (;;) {
                          auto piece = co_await req.reader->next();
                          // The server answers broken framing itself, whatever the handler says.
                          if (!piece) co_return Response::text(200, "reader: " + piece.error().text);
                          if (!*piece) co_return Response::text(200, "got " + all);
                          all += **piece;
                        }
                      },
                      {.stream_body = true})
                  .has_value());
  Served s(runtime, std::move(r));

  auto chunked = [](std::string_view path, std::string_view body) {
    return "POST " + std::string(path) + " HTTP/1.1\r\nHost: x\r\ntransfer-encoding: chunked\r\n\r\n" +
           std::string(body);
  };
  // 200 KiB of chunk extension without a line end. Waiting for the end would mean buffering
  // without limit, so the server has to give up on the size line, for streamed bodies too.
  const std::string endless_extension = "5;" + std::string(200 * 1024, 'e');
  struct Case {
    std::string name, request, status;
  } cases[] = {
      {"chunk size not hex", chunked("/whole", "zz\r\nhello\r\n0\r\n\r\n"), "400"},
      {"chunk size past 64 bits", chunked("/whole", "10000000000000000\r\nhello\r\n0\r\n\r\n"), "400"},
      {"chunk extension without end", chunked("/whole", endless_extension), "400"},
      {"streamed, chunk size not hex", chunked("/streamed", "5\r\nhello\r\nzz\r\n"), "400"},
      {"streamed, chunk extension without end", chunked("/streamed", endless_extension), "400"},
      {"a short extension is fine", chunked("/whole", "5;name=value\r\nhello\r\n0\r\n\r\n"), "200"},
      {"streamed, a short extension is fine", chunked("/streamed", "5;n=v\r\nhello\r\n0\r\n\r\n"), "200"},
      {"head over the limit", "GET /whole HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70 * 1024, 'b') + "\r\n\r\n",
       "431"},
      {"many fields over the limit", [] {
         // Each field is short, so only their sum can break the limit. A line is at least 23 bytes
         // long, which makes 5000 of them more than 110,000 bytes, well over 64 KiB.
         std::string head = "GET /whole HTTP/1.1\r\nHost: x\r\n";
         for (int i = 0; i < 5000; ++i) head += "X-Field-" + std::to_string(i) + ": some value\r\n";
         return head + "\r\n";
       }(),
       "431"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Socket conn = connect_to(s.port());
    conn.write_all(c.request);
    // A good request is read up to the echoed body, which shows that the chunk was decoded without
    // its extension. For a refusal the head is enough, since the status is what counts.
    std::string got = conn.read_until(c.status == "200" ? "got hello" : "\r\n\r\n", 5s);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 " + c.status + " ")) << got.substr(0, 200);
    if (c.status != "200") {
      // Once the framing is broken nobody can tell where the next request would begin, so the
      // connection must not be kept for another one.
      EXPECT_TRUE(conn.closed_within(2s));
    }
  }
}

TEST_F(ServerTest, AStalledEventStreamHoldsItsProducerBackInsteadOfQueueing) {
  std::shared_ptr<StreamBody> stream = bounded_stream(256 * 1024);
  Served s(runtime, events_router(stream));
  Socket client = stalled_client(s.port(), "GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string head = client.read_until("\r\n\r\n", 5s);
  ASSERT_TRUE(head.starts_with("HTTP/1.1 200 OK")) << head;

  // 32 MiB, far more than the socket buffers and the queue hold together.
  constexpr std::size_t kPieces = 512;
  std::atomic<std::size_t> queued = 0;
  std::atomic<bool> done = false;
  // Started after the client has read the head, so no part of the body has been taken by that read
  // and `drain` can account for every chunk.
  runtime.spawn([](std::shared_ptr<StreamBody> stream, std::atomic<std::size_t>* queued,
                   std::atomic<bool>* done) -> rt::Task<void> {
    for (std::size_t i = 0; i < kPieces; ++i) {
      std::string piece(kPieceSize, static_cast<char>('a' + i % 26));
      // `send` suspends while the queue is full, and that is what holds the producer back. It
      // yields false once the stream has ended, which stops the loop.
      if (!co_await stream->send(std::move(piece))) break;
      ++*queued;
    }
    *done = true;  // before the close, which lets the client's read end
    stream->close();
  }(stream, &queued, &done));

  std::size_t held = settled(queued);
  EXPECT_FALSE(done.load());
  // A quarter of the pieces is 128, or 8 MiB. That leaves ample room for the kernel's buffers and
  // the 256 KiB queue, yet is far from the 32 MiB an unbounded queue would have swallowed.
  EXPECT_LT(held, kPieces / 4) << "the producer was not held back";
  std::string one_more(kPieceSize, 'z');
  // A refused piece must not end up in the queue. If it did, the total counted below would be one
  // chunk too large.
  EXPECT_EQ(stream->try_send(one_more), rt::TrySend::Full);

  // Once the client reads again, everything arrives and the producer ends.
  std::size_t body = drain(client);
  EXPECT_TRUE(done.load());
  // 512 chunks of 65545 bytes are 33,559,040, and the last chunk "0\r\n\r\n" adds 5.
  EXPECT_EQ(body, kPieces * kChunkSize + 5) << "every chunk and the last one";
}

TEST_F(ServerTest, ABroadcastFedStreamFallsBehindItsChannelInsteadOfQueueing) {
  std::shared_ptr<StreamBody> stream = bounded_stream(128 * 1024);
  Served s(runtime, events_router(stream));
  Socket client = stalled_client(s.port(), "GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(client.read_until("\r\n\r\n", 5s).starts_with("HTTP/1.1 200 OK"));

  // The usual forwarder of a broadcast into a stream.
  auto bus = std::make_shared<rt::Broadcast<std::string>>(8);
  std::atomic<std::size_t> forwarded = 0;
  std::atomic<std::uint64_t> missed = 0;
  std::atomic<bool> done = false;
  runtime.spawn([](rt::BroadcastReceiver<std::string> rx, std::shared_ptr<StreamBody> stream,
                   std::atomic<std::size_t>* forwarded, std::atomic<std::uint64_t>* missed,
                   std::atomic<bool>* done) -> rt::Task<void> {
    for (;;) {
      auto value = co_await rx.recv();
      // Lagging is not the end of the channel: the receiver learns how many values it lost and
      // goes on with those still held. Other errors, and a stream that has ended, leave the loop.
      if (!value && value.error().kind == rt::RecvError::Lagged) {
        *missed += value.error().missed;
        continue;
      }
      if (!value || !co_await stream->send(std::move(*value))) break;
      ++*forwarded;
    }
    *done = true;
    stream->close();
  }(bus->subscribe(), stream, &forwarded, &missed, &done));

  // Send one at a time while the forwarder keeps up; it stops keeping up
  // once the stalled client's buffers and the stream's queue are full.
  std::size_t sent = 0;
  // The next value is sent once the previous one has been forwarded, so the channel cannot
  // overflow in this phase. The loop ends when the forwarder has been stuck in `send` for 3
  // seconds. Reaching 1024 pieces, 64 MiB, would mean that it was not held back.
  while (sent < 1024 && eventually([&] { return forwarded.load() == sent; }, 3s)) {
    bus->send(std::string(kPieceSize, 'p'));
    ++sent;
  }
  ASSERT_LT(sent, 1024u) << "the forwarder was never held back";
  // The forwarder is stuck while these come in and the channel holds 8, so at least 12 of the 20
  // have to be lost and reported.
  for (int i = 0; i < 20; ++i) bus->send(std::string(kPieceSize, 'q'));
  bus->close();

  std::size_t body = drain(client);
  EXPECT_TRUE(eventually([&] { return done.load(); }));
  EXPECT_GE(missed.load(), 20u - 8u) << "the channel reports what the stream skipped";
  // No value may vanish unreported: each one was either forwarded or counted as missed. This
  // includes those still in the channel when it was closed.
  EXPECT_EQ(forwarded.load() + missed.load(), sent + 20);
  EXPECT_EQ(body, forwarded.load() * kChunkSize + 5);
}

TEST_F(ServerTest, APeerThatStopsReadingIsDroppedAfterTheWriteTimeout) {
  std::shared_ptr<StreamBody> stream = bounded_stream(64 * 1024);
  Router r;
  ASSERT_TRUE(r.route("GET", "/big", [](Request&) -> rt::Task<Response> {
                 // 64 MiB is far more than the socket buffers take, so the server's write has to
                 // stall with most of the body left.
                 co_return Response::text(200, std::string(std::size_t{64} << 20, 'x'));
               }).has_value());
  ASSERT_TRUE(r.route("GET", "/events", [stream](Request&) -> rt::Task<Response> {
                 co_return sse_response(stream);
               }).has_value());
  ServerOptions options;
  options.write_timeout = 300ms;
  Served s(runtime, std::move(r), std::move(options));

  // A whole body: the connection is closed with most of it unsent.
  Socket big = stalled_client(s.port(), "GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(big.read_until("\r\n\r\n", 20s).starts_with("HTTP/1.1 200 OK"));
  std::this_thread::sleep_for(2s);  // well past the time-out and a sweep
  // Reading now yields what the kernels still held when the connection was dropped. Had the server
  // kept waiting, the client would have received the full 64 MiB.
  EXPECT_LT(drain(big), std::size_t{32} << 20);

  // A stream: it is cut, and its producer learns it.
  Socket events = stalled_client(s.port(), "GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  std::atomic<bool> done = false;
  // The client does not read, so the 1024 pieces cannot all go through. `done` therefore shows
  // that a waiting `send` was woken and returned false when the connection was dropped.
  runtime.spawn([](std::shared_ptr<StreamBody> stream, std::atomic<bool>* done) -> rt::Task<void> {
    for (int i = 0; i < 1024; ++i) {
      std::string piece(kPieceSize, 's');
      if (!co_await stream->send(std::move(piece))) break;
    }
    *done = true;
  }(stream, &done));
  EXPECT_TRUE(eventually([&] { return done.load(); }));
  EXPECT_TRUE(stream->ended());
}

TEST_F(ServerTest, FilesAreSentInPiecesWithTheLengthTheyHad) {
  // The process id keeps test runs that go on at the same time out of each other's folder.
  auto folder = std::filesystem::temp_directory_path() / ("veltrani-files-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "small.txt") << "hello files";
  // A gigabyte without data blocks: read whole into memory it would not fit
  // the test's budget; sent in pieces it costs one piece.
  {
    std::ofstream big(folder / "big.bin");
  }
  std::filesystem::resize_file(folder / "big.bin", std::uintmax_t{1} << 30);
  auto dir = StaticDir::open(folder.string());
  ASSERT_TRUE(dir.has_value());
  Router r;
  r.fallback([dir = *dir](Request& req) -> rt::Task<Response> {
    std::string path = req.path;
    // The closure holds its own copies of the directory and the path, as it runs on another
    // thread. Opening a file may block, which would hold up other connections if it were done on
    // the executor.
    auto open = [dir, path] { return dir.open_file(path); };
    auto file = co_await rt::spawn_blocking(std::move(open));
    if (!file) co_return Response::empty(404);
    Response res;
    res.headers.add("content-type", std::string(content_type_for(path)));
    res.file = std::move(*file);
    co_return res;
  });
  Served s(runtime, std::move(r));

  std::string got = exchange(s.port(), "GET /small.txt HTTP/1.1\r\nHost: x\r\n\r\n", "hello files");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  // Matches the end of the head together with the body, so an extra header after the length, or a
  // byte before the text, would fail. "hello files" is 11 bytes long.
  EXPECT_NE(got.find("content-type: text/plain; charset=utf-8\r\nContent-Length: 11\r\n\r\nhello files"),
            std::string::npos)
      << got;

  Socket head = connect_to(s.port());
  head.write_all("HEAD /big.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  got = head.read_until("never", 2s);
  // The full length, 1 << 30, has to be announced although no byte of the file is sent.
  EXPECT_NE(got.find("Content-Length: 1073741824\r\n"), std::string::npos) << got;
  EXPECT_TRUE(got.ends_with("\r\n\r\n")) << "HEAD carried a body";

  Socket big = connect_to(s.port());
  big.write_all("GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n");
  got = big.read_until("\r\n\r\n", 5s);
  auto body_start = got.find("\r\n\r\n") + 4;
  // The read that looked for the end of the head may have taken some of the body too. If it took
  // 100 bytes of it, 1,048,576 - 100 are still to be read to make up the first MiB.
  std::string body = got.substr(body_start) + big.read_exactly((1 << 20) - (got.size() - body_start));
  // Stretches of a file without data blocks read as zero bytes.
  EXPECT_EQ(body, std::string(1 << 20, '\0'));
  // Leaves with most of the gigabyte unsent, so the server also has to cope with a client that
  // goes away in the middle of a file.
  big.reset();
  std::filesystem::remove_all(folder);
}

// A key encrypted with a passphrase, as PKCS #8 ("ENCRYPTED PRIVATE KEY") or
// in the traditional form ("EC PRIVATE KEY" with encryption headers).
std::string encrypted_key(bool traditional) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  BIO* bio = BIO_new(BIO_s_mem());
  static unsigned char kPass[] = "secret";
  if (traditional) {
    // The length passed is `sizeof` less one, because the array's closing NUL is not part of the
    // passphrase.
    PEM_write_bio_PrivateKey_traditional(bio, key, EVP_aes_256_cbc(), kPass, sizeof kPass - 1, nullptr, nullptr);
  } else {
    PEM_write_bio_PKCS8PrivateKey(bio, key, EVP_aes_256_cbc(), reinterpret_cast<char*>(kPass), sizeof kPass - 1,
                                  nullptr, nullptr);
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // `data` points into the memory of the BIO, so the text is copied before the BIO is freed.
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  EVP_PKEY_free(key);
  return out;
}

TEST_F(ServerTest, ServesTlsWithAVerifiedCertificateAndHttp11Alpn) {
  TestCert cert = make_test_cert();
  auto config = TlsConfig::from_pem(cert.cert_pem, cert.key_pem, "cert.pem", "key.pem");
  ASSERT_TRUE(config.has_value()) << config.error().message();
  Router r;
  ASSERT_TRUE(r.route("GET", "/secure", [](Request& req) -> rt::Task<Response> {
                 co_return Response::text(200, req.secure ? "over tls" : "plain");
               }).has_value());
  Served s(runtime, std::move(r), ServerOptions{.tls = *config});

  std::string alpn;
  std::string reply =
      https_exchange(s.port(), cert.cert_pem, "GET /secure HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", &alpn);
  EXPECT_EQ(alpn, "http/1.1");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK")) << reply;
  // The handler answers by `req.secure`, so this also shows that the connection told the request
  // about its TLS transport.
  EXPECT_TRUE(reply.ends_with("over tls")) << reply;
  // A client that offers no protocol is served as well.
  EXPECT_TRUE(https_exchange(s.port(), cert.cert_pem, "GET /secure HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                  .ends_with("over tls"));
}

// One GET over TLS on a fresh connection: the raw answer, or empty.
std::string https_get(std::uint16_t port, const std::string& cert_pem, std::string_view path) {
  // Asks the server to close after the answer, which makes the body the last thing received and
  // lets callers check it with `ends_with`.
  return https_exchange(port, cert_pem, "GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
}

TEST_F(ServerTest, TlsHandshakesAreBoundedInNumberAndInTime) {
  TestCert cert = make_test_cert();
  auto config = TlsConfig::from_pem(cert.cert_pem, cert.key_pem);
  ASSERT_TRUE(config.has_value());
  Router r;
  ASSERT_TRUE(r.route("GET", "/x", text("ok")).has_value());
  // The server takes a handshake slot before it accepts, so with both of the two in use it stops
  // accepting. The 3 seconds bound how long a silent client can keep one.
  Served s(runtime, std::move(r), ServerOptions{.tls = *config, .head_timeout = 3s, .max_handshakes = 2});

  // A peer that connects and says nothing holds one handshake slot; others
  // are served beside it.
  Socket silent1 = connect_to(s.port());
  // Takes the second slot beside the silent client. The slot has to come back once the handshake
  // is over, or the later steps would run short.
  EXPECT_TRUE(https_get(s.port(), cert.cert_pem, "/x").ends_with("ok"));

  // With every slot taken nothing more is accepted until one is given back.
  Socket silent2 = connect_to(s.port());
  // Runs on a thread of its own because the exchange blocks. Its connection can be set up by the
  // system's backlog, but the handshake gets no answer until the server accepts.
  auto waiting = std::async(std::launch::async, [&] { return https_get(s.port(), cert.cert_pem, "/x"); });
  // 300 ms is well short of the 3 seconds after which a silent client loses its slot, so the wait
  // is not cut short by that time-out.
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
  // Closing a connection in the middle of its handshake has to give the slot back and wake the
  // accept loop, which then takes the waiting client.
  silent1.reset();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(waiting.get().ends_with("ok"));

  // A handshake that never comes is given up at the bound.
  EXPECT_TRUE(silent2.closed_within(10s));
  EXPECT_TRUE(https_get(s.port(), cert.cert_pem, "/x").ends_with("ok"));
}

TEST(TlsConfig, UnusableFilesAreToldApart) {
  // Two unrelated pairs. Both halves taken from different pairs can be read without trouble, so
  // that case fails only when they are put together.
  TestCert a = make_test_cert(), b = make_test_cert();
  struct Case {
    std::string name, cert, key;
    std::string message;
  } cases[] = {
      {"no certificate", a.key_pem, a.key_pem, "could not read the TLS certificate c.pem: no PEM certificate found"},
      {"no key", a.cert_pem, a.cert_pem, "could not read the TLS private key k.pem: no PEM private key found"},
      {"key of another certificate", a.cert_pem, b.key_pem,
       "the TLS certificate and key do not form a usable pair: "},
      // Never a prompt on the terminal: the headless server would hang.
      {"PKCS #8 key behind a passphrase", a.cert_pem, encrypted_key(false), "could not read the TLS private key k.pem: "},
      {"traditional key behind a passphrase", a.cert_pem, encrypted_key(true),
       "could not read the TLS private key k.pem: "},
  };
  for (const auto& c : cases) {
    auto config = TlsConfig::from_pem(c.cert, c.key, "c.pem", "k.pem");
    // Has to stop the test here, since reading the error of a result that holds a value is
    // undefined.
    ASSERT_FALSE(config.has_value()) << c.name;
    // Compares just the beginning, because some of the messages go on with a reason that comes
    // from the TLS library.
    EXPECT_TRUE(config.error().message().starts_with(c.message)) << c.name << ": " << config.error().message();
  }
  // Neither file exists, and the error names the certificate, so the certificate is the one
  // reported when both are missing.
  auto missing = TlsConfig::load("/nonexistent/cert.pem", "/nonexistent/key.pem");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "could not read the TLS certificate /nonexistent/cert.pem: No such file or directory");
}

}  // namespace
}  // namespace veltrani::http::server
