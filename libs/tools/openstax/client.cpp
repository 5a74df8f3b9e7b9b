/*
 * Fetches text over HTTP for the textbook tools. A request tries the mirror first, where one is
 * set and has the path, then the cache, then the origin host; get_transient_retry repeats failed
 * attempts and send_following handles the redirects of each attempt. Successful texts are cached
 * under their full URL, so mirror, API and raw copies stay apart. The cache and the mirror's rest
 * time are shared by concurrent requests, each behind its own mutex.
 */
#include "tools/openstax/client.h"

#include <cstdlib>

#include <fmt/format.h>

#include "core/utf8.h"
#include "platform/rt/sleep.h"
#include "tools/openstax/ids.h"
#include "tools/web/text_body.h"
#include "tools/web/url.h"

namespace veltrani::tools::openstax {
namespace {

using Fail = std::unexpected<std::string>;

constexpr int kAttempts = 2;
// The hop count starts at 0 and the limit is checked after sending, so one call sends at most
// eleven requests: the first and ten redirects.
constexpr int kMaxRedirects = 10;

bool is_success(int status) { return status >= 200 && status <= 299; }
bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct Origin {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> origin_of(std::string_view url) {
  auto parsed = Url::parse(url);
  if (!parsed || !parsed->has_host()) return std::nullopt;
  return Origin{parsed->scheme(), parsed->host(), parsed->port_or_default()};
}

// The token travels only where nobody can read it on the way: https, or a
// loopback test server.
bool may_carry_token(std::string_view api_base) {
  auto parsed = Url::parse(api_base);
  if (!parsed) return false;
  if (parsed->scheme() == "https") return true;
  if (parsed->scheme() != "http") return false;
  if (parsed->host_kind() == HostKind::Ipv4) return (parsed->ipv4() >> 24) == 127;
  return parsed->host() == "localhost" || parsed->host() == "[::1]";
}

}  // namespace

OpenStaxClient::OpenStaxClient(ClientSettings settings, ClientTimings timings, HostGuard guard)
    : settings_(std::move(settings)), timings_(timings), guard_(std::move(guard)) {
  // A blank token counts as none. This has to come before send_token_ is worked out, because a
  // true send_token_ is later taken as proof that a token is present.
  if (settings_.github_token && core::utf8::trim(*settings_.github_token).empty()) settings_.github_token.reset();
  send_token_ = settings_.github_token && may_carry_token(settings_.api_base);
  http::ClientOptions options;
  options.user_agent = std::string(kUserAgent);
  auto client = http::Client::create(options);
  // If the client with our user agent cannot be created, one without these options is tried. If
  // that fails too, http_ stays empty and each send reports a Setup error instead of the
  // constructor failing.
  if (!client) client = http::Client::create();
  if (client) http_ = std::move(*client);
}

std::shared_ptr<OpenStaxClient> OpenStaxClient::build(ClientSettings settings, ClientTimings timings,
                                                      HostGuard guard) {
  // The client has to be owned by a shared_ptr, since its coroutines call shared_from_this, which
  // throws std::bad_weak_ptr otherwise.
  return std::shared_ptr<OpenStaxClient>(new OpenStaxClient(std::move(settings), timings, std::move(guard)));
}

std::shared_ptr<OpenStaxClient> OpenStaxClient::live() {
  ClientSettings settings;
  settings.api_base = "https://api.github.com";
  settings.raw_base = fmt::format("https://{}", kRawHost);
  settings.site_base = fmt::format("https://{}", kPublisherHost);
  // getenv gives null for an unset variable. A value that is not valid UTF-8 is ignored, and the
  // client then works without a token.
  if (const char* token = std::getenv("GITHUB_TOKEN"); token && core::utf8::is_valid(token)) {
    settings.github_token = token;
  }
  return build(std::move(settings));
}

std::optional<std::string> OpenStaxClient::cached(const std::string& key) const {
  std::lock_guard lock(cache_mutex_);
  auto it = cache_.find(key);
  if (it == cache_.end()) return std::nullopt;
  // Returns a copy, so the caller can use the text after the lock is released, even if the entry
  // is replaced meanwhile.
  return it->second;
}

void OpenStaxClient::store(const std::string& key, const std::string& text) const {
  std::lock_guard lock(cache_mutex_);
  // Two requests that miss the cache at the same time both fetch and both store; the later text
  // replaces the earlier one.
  cache_.insert_or_assign(key, text);
}

bool OpenStaxClient::mirror_resting() const {
  std::lock_guard lock(mirror_mutex_);
  return std::chrono::steady_clock::now() < mirror_rest_until_;
}

void OpenStaxClient::rest_mirror() const {
  std::lock_guard lock(mirror_mutex_);
  // Counts on the steady clock, so a change of the system time neither shortens nor extends the
  // rest. Another failure starts the full interval again.
  mirror_rest_until_ = std::chrono::steady_clock::now() + timings_.mirror_rest;
}

// Redirects are followed by hand so that each new target passes the guard and the token is decided
// afresh for each hop. When a redirect cannot be followed, its 3xx response is returned as it is,
// and the callers treat that as a failure.
rt::Task<std::expected<http::Response, http::ClientError>> OpenStaxClient::send_following(
    std::string url, Route route, rt::CancellationToken cancel) const {
  if (!http_) co_return std::unexpected(http::ClientError{http::ClientError::Kind::Setup, "no HTTP client"});
  const bool mirror = route == Route::Mirror;
  const auto api_origin = route == Route::Api && send_token_ ? origin_of(settings_.api_base) : std::nullopt;
  const auto timeout = mirror ? timings_.mirror_timeout : timings_.request_timeout;
  std::string current = std::move(url);
  std::optional<Url> redirected;
  for (int hop = 0;; ++hop) {
    http::Request request;
    // The first hop goes where the settings point; a redirect only where
    // the guard allows.
    if (redirected) {
      auto guarding = guard_.request_for(*redirected, timeout);
      auto guarded = co_await std::move(guarding);
      if (!guarded) co_return std::unexpected(http::ClientError{http::ClientError::Kind::Setup, guarded.error()});
      request = std::move(*guarded);
    }
    request.url = current;
    request.total_timeout = timeout;
    // The mirror's connect timeout is capped by its total timeout, so connecting cannot be allowed
    // more time than the whole request has.
    request.connect_timeout = mirror ? std::min(timings_.mirror_connect_timeout, timings_.mirror_timeout)
                                     : timings_.request_timeout;
    if (route == Route::Api) {
      request.headers.add("Accept", "application/vnd.github+json");
      // Never across a redirect to another origin.
      if (api_origin && origin_of(current) == api_origin) {
        request.headers.add("Authorization", fmt::format("Bearer {}", *settings_.github_token));
      }
    }
    auto sending = http_->send(std::move(request), cancel);
    auto response = co_await std::move(sending);
    if (!response || !is_redirect(response->status()) || hop == kMaxRedirects) co_return response;
    auto location = response->headers().get("Location");
    if (!location) co_return response;
    auto base = Url::parse(current);
    if (!base) co_return response;
    // Location may be relative, so it is resolved against the URL just requested, not against the
    // first one.
    auto next = Url::parse(*location, &*base);
    if (!next || (next->scheme() != "http" && next->scheme() != "https")) co_return response;
    // The text is taken before `next` is moved away on the following line.
    current = next->href();
    redirected = std::move(*next);
  }
}

// Tries again when no response came or the status is 5xx; other statuses, 404 and 403 included,
// are returned at once as an Answer. After 500 and then 502 the error is "HTTP 502", the last
// failure seen.
rt::Task<std::expected<OpenStaxClient::Answer, std::string>> OpenStaxClient::get_transient_retry(
    std::string url, Route route, rt::CancellationToken cancel) const {
  auto self = shared_from_this();
  std::string last_error;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (attempt > 0) {
      auto pausing = rt::sleep_for(timings_.retry_pause, cancel);
      // A pause cut short by cancellation ends the loop, and the error of the first attempt is
      // reported.
      if (!co_await std::move(pausing)) break;
    }
    auto sending = send_following(url, route, cancel);
    auto response = co_await std::move(sending);
    if (!response) {
      last_error = response.error().text;
      if (response.error().kind == http::ClientError::Kind::Aborted) break;
      // A mirror that does not answer is not asked again for a while.
      if (route == Route::Mirror) {
        rest_mirror();
        break;
      }
      continue;
    }
    const int status = response->status();
    // A mirror that answers with 5xx did respond, so it is retried like the other hosts and not
    // put to rest.
    if (status >= 500 && status <= 599) {
      last_error = fmt::format("HTTP {}", status);
      continue;
    }
    // The body starts as an error and is read only for a 2xx status, so callers must check the
    // status before they report a body error. A failed read is passed on and not retried.
    Answer answer{status, Fail("")};
    if (is_success(status)) {
      auto reading = read_text_body(*response, kBodyCap);
      answer.body = co_await std::move(reading);
    }
    co_return answer;
  }
  co_return Fail(std::move(last_error));
}

// Every failure turns into an empty result, which tells the caller to go on to the origin host.
// The client is kept alive by the calling coroutine, which holds its own shared pointer while it
// waits.
rt::Task<std::optional<std::string>> OpenStaxClient::mirror_get(std::string path, rt::CancellationToken cancel) const {
  if (!settings_.mirror_base) co_return std::nullopt;
  const std::string url = *settings_.mirror_base + path;
  // The cache comes before the rest check, so texts already fetched from the mirror are still
  // served while it rests.
  if (auto hit = cached(url)) co_return hit;
  if (mirror_resting()) co_return std::nullopt;
  auto getting = get_transient_retry(url, Route::Mirror, cancel);
  auto answer = co_await std::move(getting);
  if (!answer || !is_success(answer->status) || !answer->body) co_return std::nullopt;
  store(url, *answer->body);
  co_return std::move(*answer->body);
}

rt::Task<TextResult> OpenStaxClient::api_get(std::string path, rt::CancellationToken cancel) const {
  auto self = shared_from_this();
  // Only some API paths have a mirror copy; the others go straight to the cache and the API.
  if (auto mirror_path = mirror_api_path(path)) {
    auto asking = mirror_get(std::move(*mirror_path), cancel);
    if (auto text = co_await std::move(asking)) co_return std::move(*text);
  }
  const std::string url = settings_.api_base + path;
  if (auto hit = cached(url)) co_return std::move(*hit);
  auto getting = get_transient_retry(url, Route::Api, cancel);
  auto answer = co_await std::move(getting);
  if (!answer) co_return Fail(fmt::format("API request to {} failed: {}", url, answer.error()));
  if (!is_success(answer->status)) {
    std::string text = fmt::format("API request to {} failed: HTTP {}", url, answer->status);
    if (answer->status == 403) text += " \u2014 the rate limit was likely hit; set GITHUB_TOKEN to raise it";
    co_return Fail(std::move(text));
  }
  if (!answer->body) co_return Fail(fmt::format("API response from {} unreadable: {}", url, answer->body.error()));
  store(url, *answer->body);
  co_return std::move(*answer->body);
}

// The flag in the result is true when the text came from the mirror. It stays right for cached
// texts too, because both hosts store under their own URL.
rt::Task<std::expected<SourcedText, std::string>> OpenStaxClient::raw_get_sourced(std::string path,
                                                                                  rt::CancellationToken cancel) const {
  auto self = shared_from_this();
  // The path is copied here, not moved, because the raw URL is built from it when the mirror has
  // nothing.
  auto asking = mirror_get(path, cancel);
  if (auto text = co_await std::move(asking)) co_return SourcedText{std::move(*text), true};
  const std::string url = settings_.raw_base + path;
  if (auto hit = cached(url)) co_return SourcedText{std::move(*hit), false};
  auto getting = get_transient_retry(url, Route::Raw, cancel);
  auto answer = co_await std::move(getting);
  if (!answer) co_return Fail(fmt::format("could not fetch {}: {}", url, answer.error()));
  if (!is_success(answer->status)) co_return Fail(fmt::format("could not fetch {}: HTTP {}", url, answer->status));
  if (!answer->body) co_return Fail(fmt::format("could not read {}: {}", url, answer->body.error()));
  store(url, *answer->body);
  co_return SourcedText{std::move(*answer->body), false};
}

rt::Task<TextResult> OpenStaxClient::raw_get(std::string path, rt::CancellationToken cancel) const {
  auto getting = raw_get_sourced(std::move(path), std::move(cancel));
  auto sourced = co_await std::move(getting);
  if (!sourced) co_return Fail(std::move(sourced.error()));
  co_return std::move(sourced->text);
}

std::optional<std::string> mirror_api_path(std::string_view path) {
  // The whole query has to match, so only the first listing page has a mirror copy; page 2 and
  // later give no path.
  if (path == fmt::format("/orgs/{}/repos?per_page=100&page=1", kOrg)) {
    return fmt::format("/api/orgs/{}/repos.json", kOrg);
  }
  const std::string head = fmt::format("/repos/{}/", kOrg);
  constexpr std::string_view tail = "/contents/collections";
  // The length check keeps head and tail from sharing a slash.
  // "/repos/openstax/contents/collections" has 36 characters and passes both text tests, but head
  // and tail need 16 + 21 = 37, and the unsigned subtraction below would wrap around.
  if (path.size() >= head.size() + tail.size() && path.starts_with(head) && path.ends_with(tail)) {
    const auto repository = path.substr(head.size(), path.size() - head.size() - tail.size());
    if (is_valid_book_id(repository)) {
      // For example, "/repos/openstax/osbooks-physics/contents/collections" becomes
      // "/api/repos/openstax/osbooks-physics/contents/collections.json". A repository that is no
      // valid book id gets no mirror path.
      return fmt::format("/api/repos/{}/{}/contents/collections.json", kOrg, repository);
    }
  }
  return std::nullopt;
}

}  // namespace veltrani::tools::openstax
