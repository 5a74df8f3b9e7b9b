#include "providers/chatgpt/testing/oidc_peer.h"

#include <unistd.h>

#include <atomic>

#include "core/json.h"
#include "platform/http/client.h"
#include "providers/chatgpt/record.h"

namespace veltrani::providers::chatgpt::testing {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> find_node() {
  for (const char* p : {"/usr/bin/node", "/usr/local/bin/node"}) {
    if (fs::exists(p)) return std::string(p);
  }
  return std::nullopt;
}

// One exchange with the provider, run to its end: status and body.
rt::Task<std::optional<std::pair<int, std::string>>> exchange(http::Request request) {
  auto client = http::Client::create();
  if (!client) co_return std::nullopt;
  rt::CancellationToken never;
  auto response = co_await client->send(std::move(request), never);
  if (!response) co_return std::nullopt;
  auto body = co_await http::read_capped(*response, 1 << 16);
  if (!body) co_return std::nullopt;
  co_return std::pair{response->status(), std::move(*body)};
}

}  // namespace

std::optional<std::string> OidcPeer::missing() {
  if (!find_node()) return "node is not installed";
  if (!fs::exists(fs::path(VELTRANI_OIDC_DIR) / "node_modules" / "oidc-provider" / "package.json")) {
    return "oidc-provider is not installed (scripts/install-deps runs npm ci in tests/oidc)";
  }
  return std::nullopt;
}

std::expected<std::unique_ptr<OidcPeer>, std::string> OidcPeer::start(std::string api_base) {
  if (auto why = missing()) return std::unexpected(*why);
  std::unique_ptr<OidcPeer> peer(new OidcPeer(std::move(api_base)));
  rt::Command command{.program = *find_node(),
                      .args = {"provider.mjs", std::string(kBootstrapClientId), std::string(kMintedClientId),
                               peer->api_base_},
                      .cwd = fs::path(VELTRANI_OIDC_DIR)};
  auto child = rt::Child::spawn(peer->runtime_.executor(), command);
  if (!child) return std::unexpected("the provider could not be started: " + child.error().message());
  peer->child_.emplace(std::move(*child));
  auto out = peer->child_->take_stdout();
  if (!out) return std::unexpected(std::string("the provider's output is not readable"));
  rt::LineReader lines(std::move(*out));
  auto first = peer->runtime_.block_on(lines.next_line());
  if (!first || !*first) return std::unexpected(std::string("the provider did not start"));
  auto announced = core::parse_json(**first);
  if (!announced || !announced->is_object() || !(*announced)["issuer"].is_string()) {
    return std::unexpected("the provider announced no issuer: " + **first);
  }
  peer->issuer_ = (*announced)["issuer"].get<std::string>();
  static std::atomic<int> serial{0};
  peer->jars_ = fs::temp_directory_path() /
                ("veltrani-oidc-" + std::to_string(::getpid()) + "-" + std::to_string(serial.fetch_add(1)));
  std::error_code ec;
  fs::create_directories(peer->jars_, ec);
  if (ec) return std::unexpected("no folder for the browser's cookies: " + ec.message());
  return peer;
}

OidcPeer::~OidcPeer() {
  {
    std::lock_guard lock(browsers_mutex_);
    for (auto& b : browsers_) b.join();
  }
  // The provider goes before the runtime that watches it.
  child_.reset();
  std::error_code ignored;
  if (!jars_.empty()) fs::remove_all(jars_, ignored);
}

bool OidcPeer::token_active(std::string_view token) {
  http::Request request;
  request.method = "POST";
  request.url = issuer_ + "/token/introspection";
  request.headers.add("Authorization", "Basic bW9kZWwtYXBpOm1vZGVsLWFwaS1zZWNyZXQ=");  // model-api:model-api-secret
  request.headers.add("Content-Type", "application/x-www-form-urlencoded");
  request.body = "token=" + std::string(token);
  auto answer = runtime_.block_on(exchange(std::move(request)));
  if (!answer || answer->first != 200) return false;
  auto doc = core::parse_json(answer->second);
  return doc && doc->is_object() && doc->value("active", false);
}

HandOff OidcPeer::browser() {
  return [this](const std::string& url) -> std::expected<void, std::string> {
    std::lock_guard lock(browsers_mutex_);
    const fs::path jar = jars_ / ("cookies-" + std::to_string(browsers_.size()) + ".txt");
    browsers_.emplace_back([url, jar] {
      const std::string cmd = "curl -s -L --max-redirs 10 -c '" + jar.string() + "' -b '" + jar.string() +
                              "' -o /dev/null '" + url + "'";
      (void)std::system(cmd.c_str());
    });
    return {};
  };
}

bool OidcPeer::choose(std::string_view body) {
  http::Request request;
  request.method = "POST";
  request.url = issuer_ + "/__control";
  request.body = std::string(body);
  auto answer = runtime_.block_on(exchange(std::move(request)));
  return answer && answer->first == 200;
}

}  // namespace veltrani::providers::chatgpt::testing
