/*
 * Fetches a release feed, compares its version with the running build's and answers with the
 * result as JSON. Control runs straight through check: fetch follows redirects to a final answer,
 * read_body collects the body, and verdict, which waits for nothing, parses and compares. fetch
 * and read_body report failures as plain text, and check puts "unreachable" or "unreadable" in
 * front and answers 502. The request's total timeout, set in fetch, goes on counting while
 * read_body runs.
 */
#include "api/routes/updates.h"

#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "api/error.h"
#include "api/routes/release_feed.h"
#include "api/state.h"
#include "core/semver.h"
#include "core/timefmt.h"
#include "core/utf8.h"
#include "platform/http/client.h"
#include "platform/http/status.h"

namespace veltrani::api::routes::updates {

namespace {

using core::Json;
using std::chrono::milliseconds;

// Returns the unexpected itself rather than a Reply, so the coroutine and the plain function
// verdict can both pass it on.
std::unexpected<ApiError> bad_gateway(std::string message) {
  return std::unexpected(ApiError::message(502, message));
}

// 300 and 304 are left out, so they count as final answers, which check then refuses as outside
// 2xx.
bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The address a Location value leads to from `current`, which must be
// http or https like the first one.
std::expected<std::string, std::string> redirect_target(const std::string& current, std::string_view location) {
  auto base = boost::urls::parse_uri(current);
  auto reference = boost::urls::parse_uri_reference(location);
  if (!base || !reference) return std::unexpected("a redirect named an address that is not a URL");
  boost::urls::url next;
  if (!boost::urls::resolve(*base, *reference, next)) {
    return std::unexpected("a redirect named an address that is not a URL");
  }
  // Checked after resolving, since a relative reference has no scheme of its own and takes the one
  // of the current address.
  const auto scheme = next.scheme_id();
  if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) {
    return std::unexpected(fmt::format("a redirect led to a {}: address; only http and https are followed",
                                       core::utf8::lossy(next.scheme())));
  }
  // Copied into a string because the buffer belongs to the local url.
  return std::string(next.buffer());
}

// The first answer that is not a redirect, within `limit` from now for
// every hop together; the body is left to the caller (still under the
// same limit).
rt::Task<std::expected<http::Response, std::string>> fetch(const http::Client& client, std::string url,
                                                           milliseconds limit, rt::CancellationToken cancel) {
  // Fixed once, before the loop, so that hops cannot add up to more than the limit. With a limit
  // of 10000 ms and a first hop of 4000 ms, the second request gets 6000 ms.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (int hop = 0;; ++hop) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    // The cast cuts off fractions, so less than one millisecond left counts as none and no request
    // goes out with a timeout of zero. The message names the whole limit, not the rest.
    if (left <= milliseconds(0)) co_return std::unexpected(fmt::format("timed out after {} ms", limit.count()));
    http::Request request;
    // Copied, not moved: url is still needed as the base for a relative redirect.
    request.url = url;
    request.connect_timeout = left;
    request.total_timeout = left;
    auto sent = co_await client.send(std::move(request), cancel);
    if (!sent) co_return std::unexpected(sent.error().message());
    if (!is_redirect(sent->status())) co_return std::move(*sent);
    const auto location = sent->headers().get("location");
    // A redirect that names no target is an answer like any other.
    if (!location) co_return std::move(*sent);
    // hop is the number of redirects already followed. At hop 10 the eleventh request has been
    // answered; a feed there is returned above, and one more redirect is refused here.
    if (hop == kMaxRedirects) co_return std::unexpected(fmt::format("too many redirects (more than {})", kMaxRedirects));
    auto next = redirect_target(url, *location);
    if (!next) co_return std::unexpected(std::move(next.error()));
    url = std::move(*next);
  }
}

rt::Task<std::expected<std::string, std::string>> read_body(http::Response& response) {
  auto body = co_await http::read_capped(response, kFeedBodyCap);
  if (body) co_return std::move(*body);
  // Only the size gets its own text; any other failure, such as a time limit that runs out
  // mid-body, keeps the message of its cause.
  if (body.error().kind == http::ReadCapError::Kind::TooLarge) {
    co_return std::unexpected(fmt::format("the body is larger than {} bytes", kFeedBodyCap));
  }
  co_return std::unexpected(body.error().cause.message());
}

Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// Everything after the body has arrived: the feed, the two versions and
// the answer.
Reply verdict(const AppState& state, const UpdateCheckConfig& config, std::string_view body) {
  // The feed is judged before the build's own version, so a bad feed read by a build called "dev"
  // gives 502 and not 500.
  auto feed = parse_feed(body);
  if (!feed) return bad_gateway("the release feed was unreadable: " + feed.error());
  // A view into feed->version, so feed must outlive it. The errors quote the untrimmed text
  // instead, to show what was really written.
  const std::string_view latest = bare_version(feed->version);
  auto offered = core::semver::parse(latest);
  if (!offered) {
    return bad_gateway("the release feed carried an unreadable version " + core::utf8::debug_quoted(feed->version));
  }
  auto running = core::semver::parse(bare_version(config.current_version));
  if (!running) {
    return std::unexpected(ApiError::message(
        500, "this build's own version " + core::utf8::debug_quoted(config.current_version) + " is unreadable"));
  }
  std::optional<std::string> download;
  // A feed without an entry for this platform is no error; downloadUrl is then null.
  if (auto entry = feed->platforms.find(platform_key()); entry != feed->platforms.end()) {
    download = entry->second.human_download();
  }
  Json reply = Json::object();
  // "current" goes out as configured, even with a leading "v", while "latest" is the trimmed form.
  reply["current"] = config.current_version;
  reply["latest"] = std::string(latest);
  // Strictly greater: an equal or older release is no update.
  reply["updateAvailable"] = *offered > *running;
  reply["downloadUrl"] = text_or_null(download);
  reply["notes"] = text_or_null(feed->notes);
  reply["checkedAt"] = core::timefmt::now_iso(*state.clock);
  reply["releaseDate"] = text_or_null(release_date(*feed));
  return json_response(200, reply);
}

}  // namespace

rt::Task<Reply> check(Call& call) {
  const auto state = call.state;
  if (!state->update_check) {
    co_return std::unexpected(ApiError::coded(409, "not_configured", "this build has no update feed configured"));
  }
  // A reference into the state, valid across the waits below because the local state shares
  // ownership.
  const UpdateCheckConfig& config = *state->update_check;
  http::ClientOptions options;
  // The feed's host sees the transfer library's plain request, nothing
  // that names this program or its version.
  options.user_agent.clear();
  options.extra_trust_pem = config.extra_trust_pem;
  auto client = http::Client::create(std::move(options));
  if (!client) co_return bad_gateway("update check could not start: " + client.error().message());

  // The child token lets a stop of the core end the fetch early.
  auto response = co_await fetch(*client, config.feed_url, config.time_limit, state->cancel.child());
  if (!response) co_return bad_gateway("the release feed is unreachable: " + response.error());
  const int status = response->status();
  if (status < 200 || status > 299) co_return bad_gateway("the release feed answered " + http::status_text(status));
  auto body = co_await read_body(*response);
  if (!body) co_return bad_gateway("the release feed was unreadable: " + body.error());
  co_return verdict(*state, config, *body);
}

}  // namespace veltrani::api::routes::updates
