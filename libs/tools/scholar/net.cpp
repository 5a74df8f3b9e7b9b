/*
 * Turns one URL into body text for a scholarly service. get_text is the outer loop: it looks in
 * the cache, takes a pacing slot, and runs send_following, which walks the redirects of a single
 * attempt. Only get_text judges the final status, so send_following hands back error answers as
 * ordinary responses. The cache and each service's limiter are shared between concurrent callers;
 * each guards itself with its own mutex, which is released before anything is awaited.
 */
#include "tools/scholar/net.h"

#include <limits>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "core/utf8.h"
#include "logging/log.h"
#include "platform/rt/sleep.h"
#include "tools/web/text_body.h"
#include "tools/web/url.h"

namespace veltrani::tools::scholar {

using namespace std::chrono_literals;

ScholarEndpoints ScholarEndpoints::defaults() {
  return {
      .openalex = "https://api.openalex.org",
      .semantic_scholar = "https://api.semanticscholar.org",
      .crossref = "https://api.crossref.org",
      .pubmed = "https://eutils.ncbi.nlm.nih.gov/entrez/eutils",
  };
}

Pacing Pacing::live() { return {200ms, 1100ms, 250ms, 400ms}; }

RetryPolicy RetryPolicy::live() { return {500ms, 5s, 2}; }

namespace net {
namespace {

// The seconds come from the constant kTimeout, not from http.timeout, so the text reads 15 s even
// for a client given another limit.
FetchError timed_out() { return FetchError::message_text(fmt::format("timed out after {} s", kTimeout.count())); }

// Other 3xx codes, such as 304, are not followed and reach get_text as plain statuses.
bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Sends a GET and follows redirects (http and https only) within one
// deadline, as a browser-like client does by default. The first hop goes
// where the caller chose; every later one only where the guard allows, over
// a connection pinned to the addresses it judged.
rt::Task<std::expected<http::Response, FetchError>> send_following(const Http& http, std::string url) {
  // A client that could not be built is carried inside Http and first reported here, when a
  // request is made.
  if (!http.client) {
    co_return std::unexpected(FetchError::message_text("request failed: " + http.client.error().text));
  }
  // Fixed once for all hops: if the first two take 4 s of 15 s, the third gets 11 s.
  const auto deadline = rt::Clock::now() + http.timeout;
  std::optional<Url> redirected;
  for (int hop = 0;; ++hop) {
    http::Request request;
    if (redirected) {
      auto guarding = http.guard.request_for(*redirected, http.timeout);
      auto guarded = co_await std::move(guarding);
      if (!guarded) co_return std::unexpected(FetchError::message_text("request failed: " + guarded.error()));
      request = std::move(*guarded);
    }
    // Measured after the guard has run, so the time spent judging the host also counts against the
    // deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - rt::Clock::now());
    if (left <= 0ms) co_return std::unexpected(timed_out());
    request.url = url;
    request.connect_timeout = left;
    request.total_timeout = left;
    auto sending = http.client->send(std::move(request), rt::CancellationToken{});
    auto sent = co_await std::move(sending);
    if (!sent) {
      if (sent.error().kind == http::ClientError::Kind::Timeout) co_return std::unexpected(timed_out());
      co_return std::unexpected(FetchError::message_text("request failed: " + sent.error().text));
    }
    const auto location = sent->headers().get("location");
    if (!is_redirect(sent->status()) || !location) co_return std::move(*sent);
    // Hop 0 is the original request, so ten redirects are followed and an eleventh fails.
    if (hop == kMaxRedirects) co_return std::unexpected(FetchError::message_text("request failed: too many redirects"));
    auto base = Url::parse(url);
    // A relative Location resolves against the hop just made. If the current URL does not parse,
    // its error is passed on and refused below.
    auto next = base ? Url::parse(*location, &*base) : base;
    if (!next || (next->scheme() != "http" && next->scheme() != "https")) {
      co_return std::unexpected(FetchError::message_text(
          fmt::format("request failed: unusable redirect to {}", core::utf8::debug_quoted(*location))));
    }
    // The href has to be taken before the next line moves the parsed URL away.
    url = next->href();
    redirected = std::move(*next);
  }
}

}  // namespace

std::string FetchError::message() const {
  switch (kind) {
    case Kind::Status:
      return status == 429 ? "HTTP 429 (rate-limited)" : fmt::format("HTTP {}", status);
    case Kind::RateLimited:
      return fmt::format("HTTP {} (rate-limited; the service asked to wait {} s)", status, retry_after_seconds);
    case Kind::Message:
      break;
  }
  return text;
}

// With a 200 ms interval, a call at t0 returns 0 and sets next_ to t0+200 ms; a call at t0+50 ms
// then returns 150 ms and sets it to t0+400 ms.
rt::Duration RateLimiter::reserve(rt::Clock::time_point now) {
  std::lock_guard lock(mutex_);
  // A slot in the past is replaced by now, so idle time earns no burst of requests later.
  const auto slot = next_ && *next_ > now ? *next_ : now;
  next_ = slot + interval_;
  return slot - now;
}

rt::Task<void> RateLimiter::acquire() {
  const rt::Duration wait = reserve(rt::Clock::now());
  if (wait > rt::Duration::zero()) co_await rt::sleep_for(wait);
}

std::optional<std::string> ResponseCache::get(std::string_view url) const {
  std::lock_guard lock(mutex_);
  // The map's default hash takes only its key type, hence the temporary string. The body is
  // returned as a copy, so a later clear() cannot touch it.
  auto it = entries_.find(std::string(url));
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

// The size test comes before the key is looked at, so even replacing an existing URL empties a
// full cache.
void ResponseCache::put(std::string url, std::string body) {
  std::lock_guard lock(mutex_);
  // Emptied whole rather than evicted one by one: the bound is on memory,
  // and clear() keeps the buckets for the next round.
  if (entries_.size() >= kCapacity) entries_.clear();
  entries_.insert_or_assign(std::move(url), std::move(body));
}

std::size_t ResponseCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

Http client() {
  http::ClientOptions options;
  options.user_agent = std::string(kUserAgent);
  auto built = http::Client::create(options);
  if (!built) built = http::Client::create();
  return Http{std::move(built), kTimeout};
}

std::optional<std::uint64_t> retry_after(const http::Headers& headers) {
  auto value = headers.get("retry-after");
  if (!value) return std::nullopt;
  // Checked before trimming, so a non-ASCII space makes the value invalid instead of being trimmed
  // off.
  for (char c : *value) {
    const auto b = static_cast<unsigned char>(c);
    if (!(b == '\t' || (b >= 32 && b <= 126))) return std::nullopt;
  }
  std::string_view text = core::utf8::trim(*value);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t seconds = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying: after 1844674407370955161 a final digit 5 still fits,
    // a 6 does not.
    if (seconds > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    seconds = seconds * 10 + digit;
  }
  return seconds;
}

rt::Duration backoff(const RetryPolicy& policy, std::uint32_t attempt) {
  const auto factor = rt::Duration::rep{1} << std::min<std::uint32_t>(attempt, 8);
  const auto base = policy.base_delay.count();
  // Dividing the maximum avoids the overflow that testing the product would cause.
  if (base > 0 && base > std::numeric_limits<rt::Duration::rep>::max() / factor) return rt::Duration::max();
  return rt::Duration(base * factor);
}

rt::Task<std::expected<std::string, FetchError>> get_text(const Http& http, ResponseCache& cache, Service& service,
                                                          RetryPolicy policy, std::string url) {
  if (auto hit = cache.get(url)) co_return std::move(*hit);
  for (std::uint32_t attempt = 0;; ++attempt) {
    // Taken inside the loop, so a retry waits for its back-off and then for a new slot as well.
    auto acquiring = service.limiter.acquire();
    co_await std::move(acquiring);
    auto sending = send_following(http, url);
    auto sent = co_await std::move(sending);
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    const int status = sent->status();
    const auto status16 = static_cast<std::uint16_t>(status);

    if (status >= 200 && status <= 299) {
      auto reading = read_text_body(*sent, kBodyCap);
      auto body = co_await std::move(reading);
      if (!body) co_return std::unexpected(FetchError::message_text("unreadable response: " + body.error()));
      // Stored under the URL the caller asked for, not the one a redirect led to.
      cache.put(url, *body);
      co_return std::move(*body);
    }
    if (status != 429 && (status < 500 || status > 599)) co_return std::unexpected(FetchError::http_status(status16));
    // Tested before Retry-After is read, so the last attempt reports a plain status whatever the
    // header says.
    if (attempt >= policy.max_retries) co_return std::unexpected(FetchError::http_status(status16));

    rt::Duration wait = backoff(policy, attempt);
    if (auto seconds = retry_after(sent->headers())) {
      // Compared as floating-point seconds, because a huge header value could overflow
      // rt::Duration. A value equal to the limit is accepted.
      if (std::chrono::duration<double>(static_cast<double>(*seconds)) > policy.max_retry_after) {
        co_return std::unexpected(FetchError::rate_limited(status16, *seconds));
      }
      wait = std::chrono::seconds(*seconds);
    }
    logging::debug(kLogTarget, "scholar retry",
                   {{"service", service.name},
                    {"status", status},
                    {"wait", fmt::format("{}", std::chrono::duration_cast<std::chrono::milliseconds>(wait))}});
    // The answer is not read: dropping it ends its transfer before the wait.
    sent = std::unexpected(FetchError{});
    if (wait > rt::Duration::zero()) co_await rt::sleep_for(wait);
  }
}

}  // namespace net
}  // namespace veltrani::tools::scholar
