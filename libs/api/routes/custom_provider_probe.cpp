// The model-listing probe of a custom endpoint. One client and one request
// per probe, nothing retried. Redirects are not followed: a 3xx is a failed
// probe, so the key only ever goes to the endpoint the learner named. The key
// crosses plain http only where the endpoint's engine would send it too (this
// computer or the private network), so connecting never leaks it either.
#include <fmt/format.h>

#include <utility>

#include "api/routes/custom_provider.h"
#include "platform/http/client.h"
#include "platform/http/status.h"
#include "providers/endpoint.h"

namespace veltrani::api::routes::custom_provider {
namespace {

using Probe = std::expected<std::vector<std::string>, std::string>;

std::unexpected<std::string> unparsable(std::string_view why) {
  return std::unexpected(fmt::format("the model list did not parse: {}", why));
}

// The "id" texts of the objects in "data", in order; no list at all is an
// empty one.
std::vector<std::string> listed_ids(const core::Json& document) {
  std::vector<std::string> ids;
  if (!document.is_object()) return ids;
  auto data = document.find("data");
  if (data == document.end() || !data->is_array()) return ids;
  for (const auto& item : *data) {
    if (!item.is_object()) continue;
    auto id = item.find("id");
    if (id != item.end() && id->is_string()) ids.push_back(id->get<std::string>());
  }
  return ids;
}

}  // namespace

rt::Task<Probe> probe_models(std::string base_url, std::optional<core::Secret> key, rt::CancellationToken cancel,
                             std::chrono::milliseconds connect_timeout, std::chrono::milliseconds total_timeout) {
  http::ClientOptions options;
  options.user_agent = "veltrani/0.1.0";
  auto client = http::Client::create(std::move(options));
  if (!client) co_return std::unexpected("HTTP client setup failed: " + client.error().message());

  http::Request request;
  request.url = base_url + "/models";
  if (key) {
    const providers::KeyRoute route = providers::key_route(request.url);
    if (route.kind == providers::KeyRoute::Kind::Refused) {
      co_return std::unexpected("the endpoint probe failed: " + providers::plain_http_key_refused().message());
    }
    if (route.kind == providers::KeyRoute::Kind::ResolveFirst) {
      auto addresses = co_await providers::resolve_private(route.host, cancel);
      if (!addresses) co_return std::unexpected("the endpoint probe failed: " + addresses.error().message());
      request.pin = http::Pin{route.host, route.port, std::move(*addresses)};
    }
    request.headers.add("Authorization", "Bearer " + key->expose());
  }
  request.connect_timeout = connect_timeout;
  request.total_timeout = total_timeout;
  auto sent = co_await client->send(std::move(request), cancel);
  if (!sent) co_return std::unexpected("the endpoint probe failed: " + sent.error().message());

  const int status = sent->status();
  if (status == 401 || status == 403) {
    co_return std::unexpected(
        fmt::format("the endpoint rejected the credential (HTTP {})", http::status_text(status)));
  }
  if (status < 200 || status > 299) {
    co_return std::unexpected(fmt::format("the model-listing probe failed: HTTP {}", http::status_text(status)));
  }

  auto body = co_await http::read_capped(*sent, kModelListCap);
  if (!body) {
    if (body.error().kind == http::ReadCapError::Kind::TooLarge) {
      co_return unparsable(fmt::format("the body is larger than {} bytes", kModelListCap));
    }
    co_return unparsable(body.error().cause.message());
  }
  auto document = core::parse_json(*body);
  if (!document) co_return unparsable(document.error().message());
  co_return listed_ids(*document);
}

}  // namespace veltrani::api::routes::custom_provider
