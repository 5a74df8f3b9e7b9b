#include "platform/http_server/server.h"

#include <gtest/gtest.h>

#include <future>

#include "platform/http/client.h"
#include "platform/http/test_support.h"
#include "platform/http/test_tls.h"
#include "platform/http_server/multipart.h"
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
  Served(rt::Runtime& runtime, Router router, ServerOptions options = {}) {
    auto bound = Server::bind(runtime.executor(), std::move(options), std::make_shared<Router>(std::move(router)));
    if (!bound) throw std::runtime_error(bound.error().text);
    server_ = std::move(*bound);
    runtime.spawn([](Server* s, rt::CancellationToken t, std::promise<void>* done) -> rt::Task<void> {
      co_await s->serve(t);
      done->set_value();
    }(server_.get(), token_, &done_));
  }
  ~Served() { stop(); }

  // Fires the shut-down token and waits for `serve` to return.
  std::chrono::milliseconds stop() {
    auto start = std::chrono::steady_clock::now();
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
  Socket s = connect_to(port);
  s.write_all(request);
  return s.read_until(until, 5s);
}

class ServerTest : public ::testing::Test {
 protected:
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

  std::string got = exchange(s.port(), "GET /items/a%2Fb HTTP/1.1\r\nHost: x\r\n\r\n", "127.0.0.1");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  EXPECT_NE(got.find("item a/b from 127.0.0.1"), std::string::npos) << got;

  got = exchange(s.port(), "PUT /items/1 HTTP/1.1\r\nHost: x\r\ncontent-length: 0\r\n\r\n");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 405 Method Not Allowed\r\n")) << got;
  EXPECT_NE(got.find("allow: GET,DELETE,HEAD\r\n"), std::string::npos) << got;

  got = exchange(s.port(), "HEAD /items/12 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(got.find("Content-Length: 22\r\n"), std::string::npos) << got;
  Socket head = connect_to(s.port());
  head.write_all("HEAD /items/12 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string all = head.read_until("never", 2s);
  EXPECT_TRUE(all.ends_with("\r\n\r\n")) << "HEAD carried a body: " << all;

  got = exchange(s.port(), "GET /no/such HTTP/1.1\r\nHost: x\r\n\r\n", "fallback");
  EXPECT_NE(got.find("fallback"), std::string::npos);

  // Two requests on one connection.
  Socket keep = connect_to(s.port());
  keep.write_all("GET /items/1 HTTP/1.1\r\nHost: x\r\n\r\nGET /items/2 HTTP/1.1\r\nHost: x\r\n\r\n");
  got = keep.read_until("item 2", 5s);
  EXPECT_NE(got.find("item 1"), std::string::npos);
  EXPECT_NE(got.find("item 2"), std::string::npos);
}

TEST_F(ServerTest, BodyLimitsAnswer413BeforeTheHandlerRuns) {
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
  auto seen = std::make_shared<Seen>();
  Router r;
  ASSERT_TRUE(r.route("POST", "/upload",
                      [seen](Request& req) -> rt::Task<Response> {
                        auto boundary = multipart_boundary(req.headers.get("content-type").value_or(""));
                        if (!boundary) co_return Response::text(400, "no boundary");
                        MultipartReader reader(req.reader, *boundary);
                        for (;;) {
                          auto head = co_await reader.next_part();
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
                   if (!piece) co_return Response::text(413, piece.error().text);
                   if (!*piece) co_return Response::text(200, "all read");
                 }
               }, {.body_limit = 1000, .stream_body = true}).has_value());
  Served s(runtime, std::move(r));

  auto payload = [](std::size_t n) {
    std::string out(n, ' ');
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + i % 26);
    return out;
  };
  std::string body;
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
  auto status = runtime.block_on([&]() -> rt::Task<int> {
    rt::CancellationToken none;
    auto res = co_await client.send(upload, none);
    co_return res ? res->status() : -1;
  }());
  EXPECT_EQ(status, 200) << seen->error;
  EXPECT_EQ(seen->names, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(seen->sizes, (std::vector<std::size_t>{8u << 20, 3u}));
  EXPECT_TRUE(seen->intact);
  EXPECT_LE(seen->largest_piece, 1u << 20) << "the part was buffered whole";

  http::Request over = upload;
  over.url = s.url("/capped");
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

  EXPECT_TRUE(stream->push(sse_event("turn", "{\"a\":1}\nsecond line")));
  got = c.read_until("second line\n\n", 5s);
  EXPECT_NE(got.find("event: turn\ndata: {\"a\":1}\ndata: second line\n\n"), std::string::npos) << got;

  revoke.cancel();
  EXPECT_TRUE(c.closed_within(2s)) << "the cut stream stayed open";
  EXPECT_FALSE(stream->push("late"));
}

TEST_F(ServerTest, ShutDownReturnsWithinItsBoundDespiteHangingPeers) {
  auto handler_started = std::make_shared<std::promise<void>>();
  rt::CancellationToken never;
  Router r;
  ASSERT_TRUE(r.route("GET", "/hang", [handler_started, never](Request&) -> rt::Task<Response> {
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
  handler_started->get_future().wait();

  auto took = s.stop();
  EXPECT_LT(took, 2000ms);
  EXPECT_TRUE(idle.closed_within(1s));
  EXPECT_TRUE(half.closed_within(1s));
  EXPECT_TRUE(events.closed_within(1s));
  EXPECT_TRUE(hanging.closed_within(1s));
  EXPECT_FALSE(connect_to(s.port()).fd() >= 0) << "still accepting";
  never.cancel();  // lets the abandoned handler finish before the runtime goes
}

// A key encrypted with a passphrase, as PKCS #8 ("ENCRYPTED PRIVATE KEY") or
// in the traditional form ("EC PRIVATE KEY" with encryption headers).
std::string encrypted_key(bool traditional) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  BIO* bio = BIO_new(BIO_s_mem());
  static unsigned char kPass[] = "secret";
  if (traditional) {
    PEM_write_bio_PrivateKey_traditional(bio, key, EVP_aes_256_cbc(), kPass, sizeof kPass - 1, nullptr, nullptr);
  } else {
    PEM_write_bio_PKCS8PrivateKey(bio, key, EVP_aes_256_cbc(), reinterpret_cast<char*>(kPass), sizeof kPass - 1,
                                  nullptr, nullptr);
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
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
  EXPECT_TRUE(reply.ends_with("over tls")) << reply;
  // A client that offers no protocol is served as well.
  EXPECT_TRUE(https_exchange(s.port(), cert.cert_pem, "GET /secure HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                  .ends_with("over tls"));
}

// One GET over TLS on a fresh connection: the raw answer, or empty.
std::string https_get(std::uint16_t port, const std::string& cert_pem, std::string_view path) {
  return https_exchange(port, cert_pem, "GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
}

TEST_F(ServerTest, TlsHandshakesAreBoundedInNumberAndInTime) {
  TestCert cert = make_test_cert();
  auto config = TlsConfig::from_pem(cert.cert_pem, cert.key_pem);
  ASSERT_TRUE(config.has_value());
  Router r;
  ASSERT_TRUE(r.route("GET", "/x", text("ok")).has_value());
  Served s(runtime, std::move(r), ServerOptions{.tls = *config, .head_timeout = 3s, .max_handshakes = 2});

  // A peer that connects and says nothing holds one handshake slot; others
  // are served beside it.
  Socket silent1 = connect_to(s.port());
  EXPECT_TRUE(https_get(s.port(), cert.cert_pem, "/x").ends_with("ok"));

  // With every slot taken nothing more is accepted until one is given back.
  Socket silent2 = connect_to(s.port());
  auto waiting = std::async(std::launch::async, [&] { return https_get(s.port(), cert.cert_pem, "/x"); });
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
  silent1.reset();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(waiting.get().ends_with("ok"));

  // A handshake that never comes is given up at the bound.
  EXPECT_TRUE(silent2.closed_within(10s));
  EXPECT_TRUE(https_get(s.port(), cert.cert_pem, "/x").ends_with("ok"));
}

TEST(TlsConfig, UnusableFilesAreToldApart) {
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
    ASSERT_FALSE(config.has_value()) << c.name;
    EXPECT_TRUE(config.error().message().starts_with(c.message)) << c.name << ": " << config.error().message();
  }
  auto missing = TlsConfig::load("/nonexistent/cert.pem", "/nonexistent/key.pem");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "could not read the TLS certificate /nonexistent/cert.pem: No such file or directory");
}

}  // namespace
}  // namespace veltrani::http::server
