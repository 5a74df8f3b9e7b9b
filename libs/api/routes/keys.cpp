#include "api/routes/keys.h"

#include <cstdlib>
#include <string>
#include <utility>

#include "api/error.h"
#include "api/state.h"
#include "core/secret.h"
#include "core/utf8.h"
#include "platform/rt/blocking.h"
#include "store/secrets/auth_store.h"

namespace veltrani::api::routes::keys {

namespace {

using core::Json;
namespace utf8 = core::utf8;

constexpr std::string_view kAnthropicLabel = "Anthropic";
constexpr std::string_view kNotOneToken = "the key must be a single token with no whitespace";
constexpr std::string_view kTruncated = "the key looks truncated (fewer than 12 characters) — paste the whole value";
constexpr std::size_t kShortestKey = 12;

// The environment's value of `name`: none when unset, empty or not UTF-8.
std::optional<core::Secret> env_value(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || *value == '\0' || !utf8::is_valid(value)) return std::nullopt;
  return core::Secret::from_text(value);
}

// {"last4", "length"} of a value, in scalar values (a keyring value that is
// not UTF-8 counts each bad sequence as one U+FFFD, as it is shown).
Json masked(std::string_view value, bool hide_last4) {
  const core::Secret copy = core::Secret::from_text(utf8::lossy(value));
  const std::string& text = copy.expose();
  std::size_t start = text.size();
  for (int left = 4; left > 0 && start > 0; --left) {
    do --start;
    while (start > 0 && !utf8::is_char_boundary(text, start));
  }
  Json out = Json::object();
  out["last4"] = hide_last4 ? Json(nullptr) : Json(text.substr(start));
  out["length"] = utf8::scalar_count(text);
  return out;
}

bool has_white_space(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    const auto c = utf8::decode_next(s, pos);
    if (c && utf8::is_white_space(*c)) return true;
  }
  return false;
}

std::expected<void, ApiError> writable(std::string_view id) {
  if (id == store::kAnthropicApiKey) return {};
  // The id as the path gave it, made printable as text.
  return std::unexpected(ApiError::message(404, utf8::lossy(id) + " is not a writable key"));
}

Reply status_reply(const AppState& state, std::string_view name) {
  Json reply = Json::object();
  reply["status"] = status_row(state, name, std::nullopt);
  return json_response(200, reply);
}

constexpr KeyedProvider kKeyedProviders[] = {{"anthropic-api", store::kAnthropicApiKey, kAnthropicLabel}};

Reply list_sync(const AppState& state) {
  Json keys = Json::array();
  Json anthropic = status_row(state, store::kAnthropicApiKey, kAnthropicLabel);
  if (anthropic["present"] == true) keys.push_back(std::move(anthropic));
  if (auto stored = state.auth->read_all()) {
    for (const auto& [name, value] : *stored) {
      if (name == store::kCustomBinding || name == store::kAnthropicApiKey) continue;
      keys.push_back(status_row(state, name, std::nullopt));
    }
  }
  Json providers = Json::array();
  for (const auto& p : kKeyedProviders) providers.push_back({{"id", p.id}, {"envVar", p.env_var}, {"label", p.label}});
  Json reply = Json::object();
  reply["keys"] = std::move(keys);
  reply["providers"] = std::move(providers);
  return json_response(200, reply);
}

Reply put_sync(const AppState& state, std::string_view id, const Json& body) {
  if (auto ok = writable(id); !ok) return std::unexpected(std::move(ok.error()));
  const auto it = body.is_object() ? body.find("value") : body.end();
  if (it == body.end() || !it->is_string()) return std::unexpected(ApiError::message(400, kNotOneToken));
  const std::string_view value = utf8::trim(it->get_ref<const std::string&>());
  if (value.empty() || has_white_space(value)) return std::unexpected(ApiError::message(400, kNotOneToken));
  if (utf8::scalar_count(value) < kShortestKey) return std::unexpected(ApiError::message(400, kTruncated));
  if (auto set = state.auth->set(store::kAnthropicApiKey, value); !set) {
    return std::unexpected(ApiError::from_store(set.error()));
  }
  return status_reply(state, store::kAnthropicApiKey);
}

Reply delete_sync(const AppState& state, std::string_view id) {
  if (auto ok = writable(id); !ok) return std::unexpected(std::move(ok.error()));
  if (auto removed = state.auth->remove(store::kAnthropicApiKey); !removed) {
    return std::unexpected(ApiError::from_store(removed.error()));
  }
  return status_reply(state, store::kAnthropicApiKey);
}

}  // namespace

std::span<const KeyedProvider> keyed_providers() { return kKeyedProviders; }

Json status_row(const AppState& state, std::string_view name, std::optional<std::string_view> label) {
  std::optional<core::Secret> stored;
  if (auto all = state.auth->read_all()) {
    if (auto it = all->find(std::string(name)); it != all->end()) stored = std::move(it->second);
  }
  const std::optional<core::Secret> env = env_value(name);

  Json row = Json::object();
  row["id"] = name;
  row["info"] = label ? Json(*label) : Json(nullptr);
  row["present"] = env.has_value() || stored.has_value();
  if (env) {
    row["masked"] = masked(env->expose(), name == store::kCustomApiKey);
  } else if (stored) {
    row["masked"] = masked(stored->expose(), name == store::kCustomApiKey);
  } else {
    row["masked"] = nullptr;
  }
  row["source"] = env ? "env" : stored ? "file" : "none";
  row["shadowedByEnv"] = env.has_value() && stored.has_value();
  return row;
}

rt::Task<Reply> list(Call& call) {
  auto job = [state = call.state] { return list_sync(*state); };
  co_return co_await rt::spawn_blocking(std::move(job));
}

rt::Task<Reply> put(Call& call) {
  auto job = [state = call.state, id = std::string(call.capture("id")), body = std::move(call.json)] {
    return put_sync(*state, id, body);
  };
  co_return co_await rt::spawn_blocking(std::move(job));
}

rt::Task<Reply> delete_(Call& call) {
  auto job = [state = call.state, id = std::string(call.capture("id"))] { return delete_sync(*state, id); };
  co_return co_await rt::spawn_blocking(std::move(job));
}

}  // namespace veltrani::api::routes::keys
