// The scholarly client's transport: per-service pacing, bounded retries on
// rate limits and server errors, a small in-memory response cache, and the
// failure kinds with their texts.
//
// One request (get_text): a cached body is returned at once; otherwise up to
// 1 + max_retries attempts, each taking a fresh pacing slot of its service.
// 429 and 5xx are retried after Retry-After (when it is at most
// max_retry_after; a longer one fails at once) or after an exponential
// back-off; every other status and every transport failure ends the request.
// Only successful bodies are cached.
//
// Nothing here takes a cancellation token: a caller that gives up abandons
// the awaiting task (rt::race), which ends any pacing sleep, back-off or
// transfer where it stands. A pacing slot once reserved is not given back.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/http/client.h"
#include "platform/rt/task.h"
#include "tools/web/guard.h"

namespace veltrani::tools::scholar {

// Base URLs of the four services, https, without a trailing "/".
struct ScholarEndpoints {
  std::string openalex;
  std::string semantic_scholar;
  std::string crossref;
  std::string pubmed;  // the E-utilities host with "/entrez/eutils"

  // The public services.
  static ScholarEndpoints defaults();
};

// The minimum spacing between two requests to one service.
struct Pacing {
  rt::Duration openalex;
  rt::Duration semantic_scholar;
  rt::Duration crossref;
  rt::Duration pubmed;

  // 0.2 s, 1.1 s, 0.25 s, 0.4 s.
  static Pacing live();
};

struct RetryPolicy {
  rt::Duration base_delay;       // the first back-off wait
  rt::Duration max_retry_after;  // the longest Retry-After accepted
  std::uint32_t max_retries = 0;  // attempts after the first

  // 0.5 s, 5 s, 2.
  static RetryPolicy live();
};

namespace net {

inline constexpr std::string_view kLogTarget = "tools::scholar::net";
inline constexpr std::string_view kUserAgent = "Veltrani/0.1.0 (+https://veltrani.app)";
// Every request, redirects and body included, ends within this; the failure
// text names it.
inline constexpr std::chrono::seconds kTimeout{15};
inline constexpr std::size_t kBodyCap = 16 * 1024 * 1024;
inline constexpr int kMaxRedirects = 10;

// Why a request failed. message() is the only form that leaves the client.
struct FetchError {
  enum class Kind { Status, RateLimited, Message };
  Kind kind = Kind::Message;
  std::uint16_t status = 0;
  std::uint64_t retry_after_seconds = 0;  // for RateLimited
  std::string text;                       // for Message

  static FetchError http_status(std::uint16_t status) { return {Kind::Status, status, 0, {}}; }
  static FetchError rate_limited(std::uint16_t status, std::uint64_t seconds) {
    return {Kind::RateLimited, status, seconds, {}};
  }
  static FetchError message_text(std::string text) { return {Kind::Message, 0, 0, std::move(text)}; }

  // "HTTP 429 (rate-limited)", "HTTP {status}",
  // "HTTP {status} (rate-limited; the service asked to wait {seconds} s)",
  // or the text.
  std::string message() const;
};

// The pacing state of one service. Slots are reserved under a lock and
// waited for outside it, so concurrent callers start one interval apart in
// the order they reserved.
class RateLimiter {
 public:
  explicit RateLimiter(rt::Duration interval) : interval_(interval) {}

  // Waits until this caller's slot has come.
  rt::Task<void> acquire();
  // Reserves the next slot at or after `now`; returns the wait until it.
  rt::Duration reserve(rt::Clock::time_point now);

 private:
  std::mutex mutex_;
  std::optional<rt::Clock::time_point> next_;
  rt::Duration interval_;
};

struct Service {
  Service(std::string_view display_name, rt::Duration interval) : name(display_name), limiter(interval) {}
  std::string_view name;  // "OpenAlex", "Semantic Scholar", "Crossref", "PubMed"
  RateLimiter limiter;
};

// URL (exact text) to body. Emptied whole when a store finds it full.
class ResponseCache {
 public:
  static constexpr std::size_t kCapacity = 256;

  std::optional<std::string> get(std::string_view url) const;
  void put(std::string url, std::string body);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::string> entries_;
};

// The HTTP client every scholarly request goes through, the total time-out
// each request gets, and the guard that judges every hop after the first,
// so that a service's redirect cannot lead into the local network.
struct Http {
  std::expected<http::Client, http::ClientError> client;
  std::chrono::milliseconds timeout = kTimeout;
  HostGuard guard{false};
};

// Our client with the user agent; if that cannot be built, one with the
// HTTP layer's defaults.
Http client();

// The Retry-After header as whole seconds: visible ASCII (or tab) only,
// trimmed, an unsigned decimal with an optional "+". An HTTP date, a
// fraction or anything else gives none.
std::optional<std::uint64_t> retry_after(const http::Headers& headers);

// The wait before retry `attempt` (0-based) without a usable Retry-After:
// base_delay * 2^min(attempt, 8), saturating.
rt::Duration backoff(const RetryPolicy& policy, std::uint32_t attempt);

// One request, as the header comment describes. `http`, `cache` and
// `service` must outlive the returned task.
rt::Task<std::expected<std::string, FetchError>> get_text(const Http& http, ResponseCache& cache, Service& service,
                                                          RetryPolicy policy, std::string url);

}  // namespace net
}  // namespace veltrani::tools::scholar
