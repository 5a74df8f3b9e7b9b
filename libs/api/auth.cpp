/*
 * Decides for each request whether it may reach its handler, and as whom. The launch token is
 * tried first, then the address's lockout, then the device tokens, and the first refusal ends the
 * request. A request that passes is tagged with a Caller before the next handler runs, and a
 * device's response is wrapped on the way back.
 */
#include "api/auth.h"

#include "api/error.h"
#include "api/remote/listener.h"
#include "api/remote/server.h"
#include "api/state.h"
#include "logging/log.h"

namespace veltrani::api::auth {

namespace {

constexpr std::string_view kTarget = "veltrani_api::auth";

// A plain prefix test, so "/apiary" would need a token too; the two named paths must match
// exactly.
bool exempt(std::string_view path) {
  return !path.starts_with("/api") || path == "/api/remote/hello" || path == "/api/subscriptions/browser";
}

// The token after "Bearer ", or none when the header is absent or unusable.
std::optional<std::string_view> bearer(const http::server::Request& request) {
  auto header = request.headers.get("authorization");
  if (!header || header->empty()) return std::nullopt;
  for (unsigned char c : *header) {
    // A tab is allowed; other control bytes, DEL and non-ASCII bytes make the whole header
    // unusable.
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  }
  // The scheme is matched with its case and one space. "Bearer " alone yields an empty token, not
  // none, and goes on to the comparisons.
  if (header->size() < 7 || !header->starts_with("Bearer ")) return std::nullopt;
  return header->substr(7);
}

rt::Task<http::server::Response> check(std::shared_ptr<AppState> state, http::server::Request& request,
                                       const http::server::Handler& next) {
  if (exempt(request.path)) co_return co_await next(request);
  const bool local_only_path = request.path.starts_with("/api/remote/");
  auto token = bearer(request);
  // Ends before the limiter, so a request without a usable header does not count as a failed
  // attempt.
  if (!token) co_return unauthorized();
  // Compared before the lockout, so failures from the same address cannot shut out the local
  // client.
  if (state->token->ct_eq(*token)) {
    request.set_tag(Caller{});
    co_return co_await next(request);
  }

  const std::string peer = request.peer_address.empty() ? std::string("0.0.0.0") : request.peer_address;
  Remote& remote = *state->remote;
  // Asked before the token is verified: while an address is locked out, even a valid device token
  // gets 429.
  if (auto wait = remote.limiter.locked_at(peer, std::chrono::steady_clock::now())) {
    logging::warn(kTarget, "remote auth refused", {{"peer", peer}, {"reason", "locked out"}});
    co_return too_many(*wait);
  }
  auto device = remote.device_store->verify(*token);
  if (!device) {
    // The distinction goes to the log alone; the caller gets the same 401 either way.
    const char* reason = devices::looks_like_token(*token) ? "unknown or revoked device token" : "malformed token";
    logging::warn(kTarget, "remote auth failed", {{"peer", peer}, {"reason", reason}});
    remote.limiter.record_failure_at(peer, std::chrono::steady_clock::now());
    co_return unauthorized();
  }
  // Only after verification, so an unknown token here gets 401 and counts as a failure, while a
  // known device gets 403.
  if (local_only_path) co_return local_only();
  auto cut = remote.device_store->cut_for(*device);
  // The name is moved out of `device`, so `cut_for` has to come first.
  request.set_tag(Caller{std::make_shared<const std::string>(std::move(device->name))});
  auto response = co_await next(request);
  co_return listener::cut_sse(std::move(response), cut);
}

}  // namespace

http::server::Response unauthorized() {
  return ApiError::message(401, "missing or invalid bearer token").to_response();
}

http::server::Response too_many(std::chrono::nanoseconds wait) {
  // Rounds up: 1.5 s gives 2. A wait of zero gives 0, which the next line raises to 1.
  auto seconds = (wait.count() + 999'999'999) / 1'000'000'000;
  if (seconds < 1) seconds = 1;
  auto response = ApiError::coded(429, "rate_limited",
                                  "too many failed sign-in attempts from this address \xE2\x80\x94 try again later")
                      .to_response();
  response.headers.add("retry-after", std::to_string(seconds));
  return response;
}

http::server::Response local_only() {
  return ApiError::coded(403, "local_only", "this setting can only be changed on the server machine itself").to_response();
}

http::server::Layer require_bearer(std::shared_ptr<AppState> state) {
  // `check` takes its own share of the state but holds `request` and `next` by reference, so both
  // must outlive the returned task.
  return [state = std::move(state)](http::server::Request& request, const http::server::Handler& next) {
    return check(state, request, next);
  };
}

}  // namespace veltrani::api::auth
