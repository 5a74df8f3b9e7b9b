// The HTTP side shared by the engines that stream server-sent events from a
// provider: the client, the streaming POST with its classifier, the capped
// error body and short transport texts. Every wait on the network races the
// turn's cancellation token; nothing is retried; redirects are never
// followed (a 3xx reaches the classifier, so a key never travels to
// another host).
#pragma once

#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/json.h"
#include "platform/http/client.h"
#include "platform/rt/cancellation.h"
#include "platform/rt/task.h"
#include "providers/error.h"
#include "providers/sse.h"

namespace veltrani::providers::http {

namespace net = ::veltrani::http;

// Error bodies are read up to this many bytes.
inline constexpr std::size_t kErrorBodyCap = 65'536;

// Turns a refused request (status, error body text) into the error to show.
using Classifier = std::function<ProviderError(int status, std::string_view body)>;

// One engine's client: user agent "veltrani/0.1.0", 30 s to connect, no
// limit on the whole request (streams run for minutes).
std::expected<net::Client, ProviderError> build_client();

// "could not connect to the server", "the connection timed out", or the
// client's own text without the request URL in it.
std::string concise_http_error(const net::ClientError& error, std::string_view url = {});

// A streaming response read as events.
class SseConnection {
 public:
  SseConnection(net::Response response, rt::CancellationToken cancel)
      : response_(std::move(response)), cancel_(std::move(cancel)) {}

  // The next event, nothing once the body has ended (an unfinished block is
  // dropped), or the error: aborted on cancellation, "connection lost
  // mid-stream: ..." on a read failure, the parser's error past its cap.
  rt::Task<std::expected<std::optional<SseEvent>, ProviderError>> next_event();

  // For tests and benchmarks: the parser's limit.
  void set_parser(SseParser parser) { parser_ = std::move(parser); }

 private:
  net::Response response_;
  rt::CancellationToken cancel_;
  SseParser parser_;
  std::vector<SseEvent> queue_;
  std::size_t head_ = 0;
};

// POSTs `body` as JSON with "accept: text/event-stream" and the request's
// own headers. Pass the arguments as named values: g++ 12 mis-destroys
// temporaries created inside a co_await expression. A 2xx answer becomes a connection; any other status is read
// (capped) and classified. Cancellation gives the aborted error.
rt::Task<std::expected<SseConnection, ProviderError>> post_sse(const net::Client& client, net::Request request,
                                                               const engine::Json& body,
                                                               rt::CancellationToken cancel, Classifier classify);

// At most kErrorBodyCap bytes of the body, decoded lossily as UTF-8; a read
// failure ends the reading with what arrived.
rt::Task<std::string> read_capped(net::Response& response);

}  // namespace veltrani::providers::http
