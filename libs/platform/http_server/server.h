// The HTTP/1.1 server: one listening socket, plain or TLS, serving a Router.
//
// Each connection is a coroutine on the runtime's executor; a request's head
// is read first, the route is chosen, and only then is the body read under
// that route's limit (413 before the handler when it is passed). Keep-alive
// is honoured. Streaming responses (`Response::stream`) are sent chunked as
// they are queued, files (`Response::file`) piece by piece. Every read and
// write has a deadline kept by one sweeper: a head must arrive within
// `head_timeout`, a peer that takes no response bytes for `write_timeout` is
// dropped. Broken framing is answered 400, a head over 64 KiB 431, before the
// connection closes.
//
// Shut-down, when the token given to `serve` fires: the listener closes at
// once, idle connections are closed, event streams are cut, requests in
// flight may finish; whatever still runs when the drain bound passes is cut
// off and `serve` returns.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "platform/http_server/router.h"
#include "platform/rt/cancellation.h"
#include "platform/rt/task.h"

namespace veltrani::http::server {

struct TlsError {
  enum class Kind { Certificate, PrivateKey, Pair };
  Kind kind;
  std::string path;  // the file, for Certificate and PrivateKey
  std::string reason;
  std::string message() const;
};

// A TLS server configuration: one certificate chain with its key, the
// library's default versions and ciphers, ALPN offering exactly "http/1.1".
// Read-only once made; shared by every connection.
class TlsConfig {
 public:
  // Reads the PEM certificate chain (every CERTIFICATE block, in order) and
  // the first private key (PKCS #8, PKCS #1 or SEC1) from files.
  static std::expected<std::shared_ptr<const TlsConfig>, TlsError> load(const std::string& cert_path,
                                                                        const std::string& key_path);
  // The same from PEM texts; `*_name` stands for the path in errors.
  static std::expected<std::shared_ptr<const TlsConfig>, TlsError> from_pem(std::string_view cert_pem,
                                                                            std::string_view key_pem,
                                                                            std::string_view cert_name = "",
                                                                            std::string_view key_name = "");
  ~TlsConfig();

  struct Impl;
  Impl& impl() const { return *impl_; }

 private:
  explicit TlsConfig(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct ServerOptions {
  std::string address = "127.0.0.1";  // numeric IPv4 or IPv6
  std::uint16_t port = 0;             // 0 lets the system choose
  std::shared_ptr<const TlsConfig> tls;
  // How long requests in flight may run on after shut-down begins.
  std::chrono::milliseconds drain_timeout{5000};
  // Bounds the TLS handshake and the reading of a request head.
  std::chrono::milliseconds head_timeout{30'000};
  // TLS handshakes in progress at once. At the bound the server stops
  // accepting until one ends, so a flood of handshakes that never finish
  // holds at most this many descriptors and sessions (and then only for
  // `head_timeout`); further clients wait in the system's backlog.
  std::size_t max_handshakes = 256;
  // An idle keep-alive connection is closed after this long; so is one
  // whose request body stops arriving for this long.
  std::chrono::milliseconds idle_timeout{120'000};
  // A connection whose peer takes none of a response's bytes for this long
  // is closed (the response, a file or a stream, is dropped with it).
  std::chrono::milliseconds write_timeout{60'000};
};

struct ServerError {
  std::string text;
  const std::string& message() const { return text; }
};

class Server {
 public:
  // Binds and listens, so that the bound address is known before serving.
  static std::expected<std::unique_ptr<Server>, ServerError> bind(rt::Executor executor, ServerOptions options,
                                                                  std::shared_ptr<const Router> router);
  ~Server();

  // The bound address and port (the chosen one when 0 was asked for).
  const std::string& address() const;
  std::uint16_t port() const;

  // Accepts and serves until `shutdown` fires, then drains within the bound.
  // Call once.
  rt::Task<void> serve(rt::CancellationToken shutdown);

  struct State;

 private:
  explicit Server(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace veltrani::http::server
