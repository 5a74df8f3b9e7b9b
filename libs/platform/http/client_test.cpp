/*
 * Drives the HTTP client against scripted peers on loopback sockets and checks both sides of the
 * exchange. In the usual pattern a peer is given a handler, a coroutine sends a request and reads
 * the body on the fixture's runtime, and the test thread blocks until it is done. Promises carry
 * what the peer saw back to the test, or hold one side until the other has reached a known point.
 * The cases cover message content, streaming, cancellation, time-outs, pins, refused input, capped
 * and slow reading, and TLS trust. Expected failures are compared by error kind, so moving a
 * failure to another kind breaks them.
 */
#include "platform/http/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>

#include "platform/http/testing/test_support.h"
#include "platform/http/testing/test_tls.h"
#include "platform/rt/runtime.h"

namespace veltrani::http {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackPeer;
using testing::Socket;

// Frames data as one piece of a chunked body: the length in hexadecimal, then the bytes, each
// closed by CRLF. "data: one\n\n" has 11 bytes, so its size line is "b". Empty data would give
// "0\r\n\r\n", which ends the body.
std::string chunk(std::string_view data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return std::string(size) + std::string(data) + "\r\n";
}

// Carries no content-length, so a body after this head stays open until a zero-size chunk arrives
// or the connection closes. The tests that stall mid-body rely on that.
constexpr std::string_view kChunkedHead =
    "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ntransfer-encoding: chunked\r\n\r\n";

// Gives each test a fresh runtime and client, so no connection or pin carries over from another
// test. Members are destroyed in reverse order, so the client handle goes before the runtime.
class ClientTest : public ::testing::Test {
 protected:
  rt::Runtime runtime{2, 1};
  Client client = Client::create().value();

  // Blocks the test thread until the task has finished. The lambda coroutines passed here capture
  // by reference and are temporaries themselves; they live until the end of the full expression,
  // which is long enough only because this call waits. Keeping such a task for later would leave
  // its captures dangling.
  template <class T>
  T run(rt::Task<T> task) {
    return runtime.block_on(std::move(task));
  }
};

TEST_F(ClientTest, SendsTheRequestAsGivenAndReadsStatusHeadersAndBody) {
  LoopbackPeer peer;
  std::promise<std::string> seen;
  peer.serve([&](Socket& s) {
    // Waits for the body as well as the blank line, since the two may arrive in separate reads.
    seen.set_value(s.read_until("\r\n\r\nhello"));
    // The same header comes twice in different case; both values must survive, in order, rather
    // than being merged or overwritten.
    s.write_all("HTTP/1.1 201 Created\r\nX-One: a\r\nx-one: b\r\ncontent-length: 2\r\n\r\nok");
  });
  Request r;
  r.method = "PUT";
  r.url = peer.url("/things?x=1");
  r.headers = {{"Authorization", "Bearer k"}, {"X-Trace", "t"}};
  r.body = "hello";
  auto [status, ones, body] = run([&]() -> rt::Task<std::tuple<int, std::vector<std::string>, std::string>> {
    rt::CancellationToken none;
    auto response = co_await client.send(r, none);
    EXPECT_TRUE(response.has_value());
    std::vector<std::string> values;
    for (const auto& h : response->headers()) {
      if (iequals(h.name, "x-one")) values.push_back(h.value);
    }
    auto body = co_await read_capped(*response, 100);
    co_return std::tuple{response->status(), values, body.value_or("?")};
  }());
  EXPECT_EQ(status, 201);
  EXPECT_EQ(ones, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(body, "ok");
  std::string request = seen.get_future().get();
  EXPECT_TRUE(request.starts_with("PUT /things?x=1 HTTP/1.1\r\n")) << request;
  EXPECT_NE(request.find("Authorization: Bearer k\r\nX-Trace: t\r\n"), std::string::npos) << request;
  EXPECT_NE(request.find("User-Agent: veltrani/0.1.0"), std::string::npos);
  // libcurl can add "Expect: 100-continue" to a request with a body by itself, and would then hold
  // the body back for an interim answer that this peer never sends.
  EXPECT_EQ(request.find("Expect"), std::string::npos);
  EXPECT_TRUE(request.ends_with("\r\n\r\nhello"));
}

TEST_F(ClientTest, DeliversEachChunkBeforeTheBodyEnds) {
  LoopbackPeer peer;
  std::promise<void> first_seen;
  peer.serve([&](Socket& s) {
    s.read_until("\r\n\r\n");
    s.write_all(std::string(kChunkedHead) + chunk("data: one\n\n"));
    // The rest waits until the client has shown the first piece.
    first_seen.get_future().wait();
    // Sent only after the client has shown the first piece. A client that gathered the whole body
    // first would wait for this write while the peer waits for the client, so buffering shows up
    // as a hang.
    s.write_all(chunk("data: two\n\n") + "0\r\n\r\n");
  });
  Request r;
  r.url = peer.url("/stream");
  auto pieces = run([&]() -> rt::Task<std::vector<std::string>> {
    rt::CancellationToken none;
    auto response = co_await client.send(r, none);
    std::vector<std::string> out;
    for (;;) {
      auto piece = co_await response->next_chunk();
      // A transfer error and a clean end both leave the loop; an error is noticed because the
      // pieces then fall short of the expected two.
      if (!piece || !*piece) break;
      // A promise can be set once only, so this happens just for the first piece.
      if (out.empty()) first_seen.set_value();
      out.push_back(**piece);
    }
    co_return out;
  }());
  EXPECT_EQ(pieces, (std::vector<std::string>{"data: one\n\n", "data: two\n\n"}));
}

TEST_F(ClientTest, CancellationStopsTheRequestAtOnceAtEachStage) {
  // Each stage leaves the peer hanging; the token fires from outside once the
  // peer has reached the stage (a fixed delay could fire before the client
  // even connected on a loaded machine, and the peer would wait for ever).
  enum class Stage { Head, Body };
  for (Stage stage : {Stage::Head, Stage::Body}) {
    SCOPED_TRACE(stage == Stage::Head ? "head" : "body");
    LoopbackPeer peer;
    std::promise<void> peer_at_stage;
    std::promise<bool> peer_saw_close;
    peer.serve([&](Socket& s) {
      s.read_until("\r\n\r\n");
      if (stage == Stage::Body) s.write_all(std::string(kChunkedHead) + chunk("partial"));
      peer_at_stage.set_value();
      // Becomes true when the client hangs up within the time, which proves that the connection
      // was really closed and not merely that the coroutine was resumed.
      peer_saw_close.set_value(s.closed_within(5s));
    });
    rt::CancellationToken token;
    Request r;
    r.url = peer.url();
    std::chrono::steady_clock::time_point cancelled_at;
    std::thread canceller([&] {
      peer_at_stage.get_future().wait();
      // The peer's signal says that it has read or written, not that the client has got as far as
      // waiting; the pause lets the coroutine suspend first.
      std::this_thread::sleep_for(100ms);
      // Taken before the cancel so that the measured span includes all of it. The test thread
      // reads this value after the join, which keeps the plain variable free of a data race.
      cancelled_at = std::chrono::steady_clock::now();
      token.cancel();
    });
    auto kind = run([&]() -> rt::Task<ClientError::Kind> {
      auto response = co_await client.send(r, token);
      if (!response) co_return response.error().kind;
      for (;;) {
        auto piece = co_await response->next_chunk();
        if (!piece) co_return piece.error().kind;
        // A clean end would mean that the cancellation had no effect, so it is given a kind that
        // fails the check below.
        if (!*piece) co_return ClientError::Kind::Other;
      }
    }());
    auto returned_at = std::chrono::steady_clock::now();
    canceller.join();
    EXPECT_EQ(kind, ClientError::Kind::Aborted);
    // Far below the peer's 5 s of silence: the token, not the peer, ended it.
    EXPECT_LT(returned_at - cancelled_at, 4s);
    EXPECT_TRUE(peer_saw_close.get_future().get()) << "the abandoned transfer kept its connection";
  }
}

TEST_F(ClientTest, TimeOutsAndRefusedConnectionsAreTold) {
  LoopbackPeer silent;  // accepts, then never answers
  silent.serve([](Socket& s) { s.closed_within(5s); });
  Request r;
  r.url = silent.url();
  // Well under the peer's 5 s of silence, so the client has to be the side that gives up.
  r.total_timeout = 300ms;
  auto timed_out = run(client.send(r, {}));
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().kind, ClientError::Kind::Timeout);

  // The temporary peer is bound just long enough to learn a port number and is gone at the end of
  // the statement, so a connection there is refused at once instead of timing out.
  std::uint16_t closed_port;
  { closed_port = LoopbackPeer().port(); }  // nobody listens there any more
  r.url = "http://127.0.0.1:" + std::to_string(closed_port) + "/";
  auto refused = run(client.send(r, {}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ClientError::Kind::Connect);
}

TEST_F(ClientTest, ConnectTimeOutEndsAHandshakeThatIsNeverAnswered) {
  // A backlog of zero holds one connection; once the filler has taken it the
  // kernel drops further handshakes, as an address that does not answer would.
  LoopbackPeer full("127.0.0.1", 0, 0);
  // Must stay in scope for the whole test: closing it could free the one backlog place. The peer
  // is given no handler here, so nothing is set to take the connection out of the queue.
  Socket filler = testing::connect_to(full.port());
  ASSERT_GE(filler.fd(), 0);
  Request r;
  r.url = full.url();
  r.connect_timeout = 300ms;  // and no total time-out
  auto started = std::chrono::steady_clock::now();
  auto result = run(client.send(r, {}));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, ClientError::Kind::Timeout) << result.error().text;
  // Far below the kernel's own give-up of about two minutes.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST_F(ClientTest, OnlyTheTotalTimeOutBoundsABodyThatStalls) {
  // The peer sends one piece, stalls, then ends the body unless the client
  // has hung up by then.
  struct Case {
    const char* name;
    std::chrono::milliseconds connect;
    std::optional<std::chrono::milliseconds> total;
    std::vector<std::string> pieces;
    std::optional<ClientError::Kind> error;  // none: the body ended cleanly
  } cases[] = {
      {"total", 30s, 300ms, {"one"}, ClientError::Kind::Timeout},
      {"connect only", 200ms, std::nullopt, {"one", "two"}, std::nullopt},
  };
  // Both limits are shorter than the peer's 800 ms stall. With a total of 300 ms the transfer ends
  // after "one"; with a connect limit of 200 ms and no total, the limit no longer counts once
  // connected, and "two" still arrives.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackPeer peer;
    std::promise<bool> peer_saw_close;
    peer.serve([&](Socket& s) {
      s.read_until("\r\n\r\n");
      s.write_all(std::string(kChunkedHead) + chunk("one"));
      if (s.closed_within(800ms)) return peer_saw_close.set_value(true);
      s.write_all(chunk("two") + "0\r\n\r\n");
      peer_saw_close.set_value(false);
    });
    Request r;
    r.url = peer.url();
    r.connect_timeout = c.connect;
    r.total_timeout = c.total;
    auto [pieces, error] =
        run([&]() -> rt::Task<std::pair<std::vector<std::string>, std::optional<ClientError::Kind>>> {
          rt::CancellationToken none;
          auto response = co_await client.send(r, none);
          if (!response) co_return std::pair{std::vector<std::string>{}, response.error().kind};
          std::vector<std::string> out;
          for (;;) {
            auto piece = co_await response->next_chunk();
            // The pieces read so far are returned with the error, so the test also sees that data
            // which came before the time-out was delivered.
            if (!piece) co_return std::pair{out, std::optional(piece.error().kind)};
            if (!*piece) co_return std::pair{out, std::optional<ClientError::Kind>()};
            out.push_back(**piece);
          }
        }());
    EXPECT_EQ(pieces, c.pieces);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(peer_saw_close.get_future().get(), c.error.has_value()) << "a timed-out transfer keeps its connection";
  }
}

TEST_F(ClientTest, RedirectsAreHandedBackNotFollowed) {
  LoopbackPeer peer;
  peer.serve([](Socket& s) {
    s.read_until("\r\n\r\n");
    s.write_all("HTTP/1.1 302 Found\r\nlocation: /elsewhere\r\ncontent-length: 0\r\n\r\n");
  });
  Request r;
  r.url = peer.url("/start");
  auto response = run(client.send(r, {}));
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status(), 302);
  // The peer wrote "location" in lower case, so this lookup also needs names to match without
  // regard to case.
  EXPECT_EQ(response->headers().get("Location"), "/elsewhere");
}

TEST_F(ClientTest, PinnedNameConnectsOnlyToTheGivenAddress) {
  LoopbackPeer peer;
  std::promise<std::string> head;
  peer.serve([&](Socket& s) {
    head.set_value(s.read_until("\r\n\r\n"));
    s.write_all("HTTP/1.1 204 No Content\r\n\r\n");
  });
  Request r;
  // The name does not resolve anywhere; only the pin makes it reachable.
  r.url = "http://pinned.invalid:" + std::to_string(peer.port()) + "/";
  // The port must be the one in the URL, because a pin applies to a pair of host and port.
  r.pin = Pin{"pinned.invalid", peer.port(), {"127.0.0.1"}};
  auto response = run(client.send(r, {}));
  ASSERT_TRUE(response.has_value()) << response.error().text;
  EXPECT_EQ(response->status(), 204);
  // The pin changes where the connection goes, not what is asked for: the Host header still
  // carries the name.
  EXPECT_NE(head.get_future().get().find("Host: pinned.invalid:"), std::string::npos);

  // Pins that must be refused as Setup errors. "localhost" would itself need a resolver, and an
  // empty list leaves nowhere to connect. In the last, the host holds the separators of libcurl's
  // "host:port:address" entries, so pasted in unchecked it could bring its own port and address.
  struct Case {
    const char* name;
    Pin pin;
  } bad[] = {
      {"not an address", {"pinned.invalid", peer.port(), {"localhost"}}},
      {"no addresses", {"pinned.invalid", peer.port(), {}}},
      {"entry injection", {"a.invalid:1:127.0.0.1,x", peer.port(), {"127.0.0.1"}}},
  };
  for (const auto& c : bad) {
    r.pin = c.pin;
    auto refused = run(client.send(r, {}));
    ASSERT_FALSE(refused.has_value()) << c.name;
    EXPECT_EQ(refused.error().kind, ClientError::Kind::Setup) << c.name;
  }
}

TEST_F(ClientTest, APinReachesOnlyItsOwnRequest) {
  // One name and port, two peers: unpinned, "localhost" leads to 127.0.0.1.
  LoopbackPeer first("127.0.0.1");
  // Shares the first peer's port on another loopback address, so the address alone decides which
  // peer answers.
  LoopbackPeer second("127.0.0.2", first.port());
  for (auto [peer, name] : {std::pair{&first, "first"}, std::pair{&second, "second"}}) {
    // The name is captured by value because the handler runs after this loop's variables have
    // gone.
    peer->serve_each([name](Socket& s) {
      std::string head = s.read_until("\r\n\r\n");
      if (head.starts_with("GET /hold ")) {
        s.write_all(std::string(kChunkedHead) + chunk(name));
        s.closed_within(5s);
        return;
      }
      // Closing after each answer makes the next request open a new connection, so the reply shows
      // where that request was led and not which old connection was reused.
      s.write_all("HTTP/1.1 200 OK\r\nconnection: close\r\ncontent-length: " + std::to_string(std::strlen(name)) +
                  "\r\n\r\n" + name);
    });
  }
  const std::uint16_t port = first.port();
  const std::string url = "http://localhost:" + std::to_string(port);
  // Failures come back as text, so a wrong outcome is printed in the comparison with the peer's
  // name. The request is taken by value and so lives in the coroutine's frame.
  auto read_all = [&](Request r) -> rt::Task<std::string> {
    rt::CancellationToken none;
    auto response = co_await client.send(std::move(r), none);
    if (!response) co_return "error: " + response.error().text;
    auto read = co_await read_capped(*response, 100);
    co_return read.value_or("error reading");
  };

  // While a pinned transfer is still open, an unpinned one is not steered.
  auto [held, beside] = run([&]() -> rt::Task<std::pair<std::string, std::string>> {
    rt::CancellationToken none;
    Request pinned;
    pinned.url = url + "/hold";
    pinned.pin = Pin{"localhost", port, {"127.0.0.2"}};
    // This response has to stay alive while the plain request runs; dropping it would abort the
    // pinned transfer and the two would no longer overlap.
    auto open = co_await client.send(std::move(pinned), none);
    if (!open) co_return std::pair{"error: " + open.error().text, std::string()};
    auto piece = co_await open->next_chunk();
    Request plain;
    plain.url = url + "/";
    auto beside = co_await read_all(std::move(plain));
    co_return std::pair{piece && *piece ? **piece : "error reading", beside};
  }());
  EXPECT_EQ(held, "second");
  EXPECT_EQ(beside, "first");

  struct Step {
    std::optional<std::string> pinned_to;
    std::string answered_by;
  } steps[] = {
      {"127.0.0.2", "second"},
      {std::nullopt, "first"},  // the earlier pin is gone
      {"127.0.0.1", "first"},   // a new pin for the same name replaces the old
      {"127.0.0.2", "second"},
      {std::nullopt, "first"},
  };
  int n = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(n++);
    Request r;
    r.url = url + "/";
    if (step.pinned_to) r.pin = Pin{"localhost", port, {*step.pinned_to}};
    EXPECT_EQ(run(read_all(std::move(r))), step.answered_by);
  }
}

TEST_F(ClientTest, HeadersThatWouldSplitTheRequestAreRefused) {
  // The first two would start a new header line through the value or the name. The third moves the
  // boundary: "X:A: v" reads as header X with the value "A: v". Getting Setup and not Connect
  // shows that they are refused before any connection is tried.
  for (Header bad : {Header{"X-A", "v\r\nInjected: 1"}, Header{"X-A\r\nB", "v"}, Header{"X:A", "v"}}) {
    Request r;
    r.url = "http://127.0.0.1:9/";
    r.headers = {bad};
    auto refused = run(client.send(r, {}));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, ClientError::Kind::Setup);
  }
}

TEST_F(ClientTest, CappedReadingAcceptsExactlyTheCap) {
  // Pairs on both sides of the limit: 10 bytes fit a cap of 10, 11 do not, and an empty body fits
  // a cap of zero. The 300'000-byte rows exceed what libcurl hands over in one write by default,
  // so the count has to hold across several pieces.
  struct Case {
    std::size_t body;
    std::size_t cap;
    bool fits;
  } cases[] = {{10, 10, true}, {11, 10, false}, {0, 0, true}, {300'000, 300'000, true}, {300'001, 300'000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    LoopbackPeer peer;
    peer.serve([&](Socket& s) {
      s.read_until("\r\n\r\n");
      s.write_all("HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(c.body) + "\r\n\r\n" +
                  std::string(c.body, 'x'));
    });
    Request r;
    r.url = peer.url();
    auto result = run([&]() -> rt::Task<std::expected<std::string, ReadCapError>> {
      rt::CancellationToken none;
    auto response = co_await client.send(r, none);
      co_return co_await read_capped(*response, c.cap);
    }());
    EXPECT_EQ(result.has_value(), c.fits);
    if (result) {
      EXPECT_EQ(result->size(), c.body);
    } else {
      EXPECT_EQ(result.error().kind, ReadCapError::Kind::TooLarge);
    }
  }
}

TEST_F(ClientTest, ASlowReaderPausesTheTransferAndLosesNothing) {
  // The buffer is 16 KiB against a body of over 4 MiB, so the transfer has to pause and resume for
  // the body to get through.
  auto small = Client::create({.user_agent = "t", .max_buffered = 16 * 1024}).value();
  std::string payload;
  // Counting numbers make the text differ along its length, so a lost, repeated or swapped piece
  // changes it; a constant fill would hide a swap.
  for (int i = 0; payload.size() < 4 * 1024 * 1024; ++i) payload += std::to_string(i) + ",";
  LoopbackPeer peer;
  peer.serve([&](Socket& s) {
    s.read_until("\r\n\r\n");
    s.write_all("HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(payload.size()) + "\r\n\r\n" + payload);
  });
  Request r;
  r.url = peer.url();
  auto body = run([&]() -> rt::Task<std::string> {
    rt::CancellationToken none;
    auto response = co_await small.send(r, none);
    std::string out;
    for (int n = 0;; ++n) {
      auto piece = co_await response->next_chunk();
      if (!piece || !*piece) break;
      out += **piece;
      // Sleeps on pieces 0, 16, 32 and so on, slow enough to let the buffer fill without making
      // the test long.
      if (n % 16 == 0) std::this_thread::sleep_for(1ms);
    }
    co_return out;
  }());
  EXPECT_EQ(body.size(), payload.size());
  // Compared as a plain truth value so that a failure does not print megabytes of text.
  EXPECT_TRUE(body == payload);
}

TEST_F(ClientTest, ExtraTrustAnchorsAreTrustedBesideTheSystemsAndPeersStayVerified) {
  auto cert = testing::make_test_cert();
  // The process id keeps test processes running side by side out of each other's folder.
  auto folder = std::filesystem::temp_directory_path() / ("veltrani-anchors-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  auto pem = folder / "anchor.pem";
  // The unnamed stream is flushed and closed at the end of the statement, so the file is complete
  // before a client reads it.
  std::ofstream(pem) << cert.cert_pem;
  auto other = folder / "other.pem";
  std::ofstream(other) << testing::make_test_cert().cert_pem;
  auto empty = folder / "empty.pem";
  std::ofstream(empty) << "no certificate here\n";

  // One TLS peer answering every connection under the made certificate.
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> owner(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  // The owner is declared before the peer and so destroyed after it, which keeps the context valid
  // for the handler that uses it.
  SSL_CTX* ctx = owner.get();
  BIO* cb = BIO_new_mem_buf(cert.cert_pem.data(), static_cast<int>(cert.cert_pem.size()));
  X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO* kb = BIO_new_mem_buf(cert.key_pem.data(), static_cast<int>(cert.key_pem.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  // The context takes its own references to the certificate and the key, which is why both can be
  // freed right after.
  SSL_CTX_use_certificate(ctx, x);
  SSL_CTX_use_PrivateKey(ctx, k);
  X509_free(x);
  EVP_PKEY_free(k);
  BIO_free(cb);
  BIO_free(kb);
  LoopbackPeer peer;
  peer.serve_each([&](Socket& s) {
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, s.fd());
    // A client that does not trust the certificate breaks off the handshake. The handler then just
    // cleans up, so the same peer can serve the next client.
    if (SSL_accept(ssl) == 1) {
      char buf[4096];
      std::string head;
      while (head.find("\r\n\r\n") == std::string::npos) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      std::string_view answer = "HTTP/1.1 200 OK\r\ncontent-length: 2\r\nconnection: close\r\n\r\nok";
      SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
      SSL_shutdown(ssl);
    }
    // SSL_set_fd does not hand over ownership of the descriptor; closing it remains the socket's
    // task.
    SSL_free(ssl);
  });
  const std::string url = "https://127.0.0.1:" + std::to_string(peer.port()) + "/";
  auto fetch = [&](Client& c) {
    return run([&]() -> rt::Task<std::expected<int, ClientError>> {
      Request r;
      r.url = url;
      rt::CancellationToken none;
      auto response = co_await c.send(std::move(r), none);
      if (!response) co_return std::unexpected(response.error());
      co_return response->status();
    }());
  };
  ClientOptions trusting;
  trusting.extra_trust_pem = pem.string();
  auto with = Client::create(trusting).value();
  // A failed fetch turns into 0, which is no HTTP status, so the check fails without reading an
  // absent value.
  EXPECT_EQ(fetch(with).value_or(0), 200);
  // The system's store alone, or another certificate, does not vouch for
  // the peer.
  EXPECT_EQ(fetch(client).error().kind, ClientError::Kind::Other);
  ClientOptions wrong;
  wrong.extra_trust_pem = other.string();
  auto with_other = Client::create(wrong).value();
  EXPECT_EQ(fetch(with_other).error().kind, ClientError::Kind::Other);
  // A file without a certificate, or none at all, is refused up front.
  for (const auto& path : {empty, folder / "missing.pem"}) {
    ClientOptions bad;
    bad.extra_trust_pem = path.string();
    auto made = Client::create(bad);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().kind, ClientError::Kind::Setup);
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace veltrani::http
