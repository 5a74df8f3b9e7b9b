/*
 * Sends a JSON body by POST and hands a 2xx answer back as a connection that yields parsed events
 * one at a time. Any other status has its body read up to the cap and goes to the caller's
 * classifier. On each failure path cancellation is tested first, so a cancelled turn reports
 * aborted and not a transport error.
 */
#include "providers/http.h"

#include <chrono>

namespace veltrani::providers::http {

std::expected<net::Client, ProviderError> build_client() {
  net::ClientOptions options;
  options.user_agent = "veltrani/0.1.0";
  auto client = net::Client::create(options);
  if (!client) return std::unexpected(ProviderError::other("HTTP client setup failed: " + client.error().message()));
  return std::move(*client);
}

std::string concise_http_error(const net::ClientError& error, std::string_view url) {
  switch (error.kind) {
    case net::ClientError::Kind::Connect: return "could not connect to the server";
    case net::ClientError::Kind::Timeout: return "the connection timed out";
    default: break;
  }
  std::string text = error.text;
  // An empty URL would match at every position and erase nothing, so the loop would never end.
  if (!url.empty()) {
    for (auto at = text.find(url); at != std::string::npos; at = text.find(url, at)) text.erase(at, url.size());
  }
  return text;
}

rt::Task<std::string> read_capped(net::Response& response) {
  std::string bytes = co_await net::read_prefix(response, kErrorBodyCap);
  std::string text;
  text.reserve(bytes.size());
  // A character cut off by the cap is shown as one replacement character.
  if (decode_utf8_lossy(bytes, text) < bytes.size()) text += "\xEF\xBF\xBD";
  co_return text;
}

rt::Task<std::expected<SseConnection, ProviderError>> post_sse(const net::Client& client, net::Request request,
                                                               const engine::Json& body,
                                                               rt::CancellationToken cancel, Classifier classify) {
  request.method = "POST";
  request.headers.set("accept", "text/event-stream");
  request.headers.set("content-type", "application/json");
  request.body = body.dump(-1, ' ', false, engine::Json::error_handler_t::replace);
  request.connect_timeout = std::chrono::seconds(30);
  request.total_timeout.reset();
  // Copied now because the request is moved into send, and the error text below still needs the
  // URL to cut it out.
  const std::string url = request.url;

  auto response = co_await client.send(std::move(request), cancel);
  if (!response) {
    if (response.error().kind == net::ClientError::Kind::Aborted || cancel.is_cancelled()) {
      co_return std::unexpected(ProviderError::aborted());
    }
    co_return std::unexpected(ProviderError::other("request failed: " + concise_http_error(response.error(), url)));
  }
  const int status = response->status();
  if (status >= 200 && status <= 299) co_return SseConnection(std::move(*response), std::move(cancel));

  std::string text = co_await read_capped(*response);
  // read_capped reports no failure, only less text, so a cancellation during the read has to be
  // caught here or the partial body would be classified as the provider's refusal.
  if (cancel.is_cancelled()) co_return std::unexpected(ProviderError::aborted());
  co_return std::unexpected(classify(status, text));
}

// One chunk may complete several events or none. Events already parsed are handed out through
// head_ first, and the loop reads on until a chunk completes one, the body ends or something
// fails.
rt::Task<std::expected<std::optional<SseEvent>, ProviderError>> SseConnection::next_event() {
  for (;;) {
    if (head_ < queue_.size()) {
      std::optional<SseEvent> event(std::move(queue_[head_++]));
      co_return event;
    }
    // Reached only when every queued event has been handed out; the index must return to 0
    // together with the clearing.
    queue_.clear();
    head_ = 0;
    auto chunk = co_await response_.next_chunk();
    if (!chunk) {
      if (chunk.error().kind == net::ClientError::Kind::Aborted || cancel_.is_cancelled()) {
        co_return std::unexpected(ProviderError::aborted());
      }
      co_return std::unexpected(
          ProviderError::other("connection lost mid-stream: " + concise_http_error(chunk.error(), response_.url())));
    }
    if (!*chunk) co_return std::optional<SseEvent>();
    auto pushed = parser_.push(**chunk, queue_);
    if (!pushed) co_return std::unexpected(pushed.error());
  }
}

}  // namespace veltrani::providers::http
