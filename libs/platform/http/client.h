// An outbound HTTP client on libcurl, awaited from coroutines.
//
// One `Client` owns one transfer thread; any number of requests run on it at
// once. A request gives a `Response` as soon as its status line and headers
// have arrived; the body then comes chunk by chunk through `next_chunk`, so a
// stream of server-sent events is read while it is still being written.
//
// Every request carries a `CancellationToken`. When it fires, a pending
// `send` or `next_chunk` resumes at once with `Aborted` and the transfer is
// torn down on its thread; dropping a `Response` does the same. TLS peers are
// always verified. Redirects are never followed: a 3xx is handed back so that
// a caller can check each hop itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/headers.h"
#include "platform/rt/cancellation.h"
#include "platform/rt/task.h"

namespace veltrani::http {

struct ClientError {
  enum class Kind {
    Connect,  // name resolution or the connection failed
    Timeout,  // the connect or the total time-out passed
    Aborted,  // the cancellation token fired, or the response was dropped
    Setup,    // the request could not be prepared (bad URL, bad pin, no client)
    Other,    // any other transfer failure (TLS, protocol, reset mid-body)
  };
  Kind kind = Kind::Other;
  std::string text;  // the transfer library's description, or ours

  const std::string& message() const { return text; }
};

// Connect only to these addresses for host:port, never asking a resolver.
// Used after the caller has checked where a name leads.
struct Pin {
  std::string host;
  std::uint16_t port = 0;
  std::vector<std::string> addresses;  // numeric IPv4 or IPv6 texts
};

struct Request {
  std::string method = "GET";
  std::string url;  // http or https only
  Headers headers;  // sent in list order
  std::string body;
  std::chrono::milliseconds connect_timeout{30'000};
  // Bounds the whole exchange, body included; none lets a stream run for
  // as long as it lasts.
  std::optional<std::chrono::milliseconds> total_timeout;
  // False ignores the system's and the environment's proxy settings, so that
  // the address connected to is the one asked for.
  bool use_proxy = true;
  // Pinned requests never use a proxy and never reuse a connection; a pin
  // holds for its own request alone.
  std::optional<Pin> pin;
};

struct ClientOptions {
  std::string user_agent = "veltrani/0.1.0";
  // Received bytes held for a slow reader before the transfer pauses.
  std::size_t max_buffered = 1 << 20;
  // A PEM file whose certificates are trusted beside the system's own
  // (a private release host, a test's loopback server); peers are verified
  // all the same. `create` fails when the file holds no certificate.
  std::string extra_trust_pem;
};

namespace detail {
class Engine;
class Transfer;
}  // namespace detail

class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();  // an unfinished transfer is aborted

  int status() const { return status_; }
  const Headers& headers() const { return headers_; }
  // The address that produced this response.
  const std::string& url() const { return url_; }

  // The next piece of the body, or nothing once the body has ended.
  rt::Task<std::expected<std::optional<std::string>, ClientError>> next_chunk();

 private:
  friend class Client;
  Response(std::shared_ptr<detail::Engine> engine, std::shared_ptr<detail::Transfer> transfer);

  std::shared_ptr<detail::Engine> engine_;
  std::shared_ptr<detail::Transfer> transfer_;
  std::shared_ptr<rt::CancelRegistration> registration_;
  int status_ = 0;
  Headers headers_;
  std::string url_;
};

class Client {
 public:
  static std::expected<Client, ClientError> create(ClientOptions options = {});

  // Sends the request and waits for the response head. Any status is a
  // response; only transport failures are errors.
  rt::Task<std::expected<Response, ClientError>> send(Request request, rt::CancellationToken cancel) const;

 private:
  explicit Client(std::shared_ptr<detail::Engine> engine) : engine_(std::move(engine)) {}
  std::shared_ptr<detail::Engine> engine_;
};

// Reads a body to its end into memory, refusing one longer than `cap` bytes
// (a body of exactly `cap` bytes is accepted).
struct ReadCapError {
  enum class Kind { TooLarge, Stream };
  Kind kind;
  ClientError cause;  // for Stream
};
rt::Task<std::expected<std::string, ReadCapError>> read_capped(Response& response, std::size_t cap);

// Reads at most `cap` bytes of a body and drops the rest unread; a failure
// mid-body ends the reading with what arrived. For error bodies, which are
// only shown.
rt::Task<std::string> read_prefix(Response& response, std::size_t cap);

}  // namespace veltrani::http
