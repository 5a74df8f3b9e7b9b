#include "api/routes/models.h"

#include <string_view>
#include <utility>

#include "agents/slots.h"
#include "api/catalog.h"
#include "api/chatgpt_catalog.h"
#include "api/claude_connection.h"
#include "api/routes/keys.h"
#include "api/state.h"
#include "platform/rt/blocking.h"
#include "store/jsonio/jsonio.h"
#include "store/settings/resolved.h"
#include "store/settings/settings.h"

namespace veltrani::api::routes::models {

namespace {

using core::Json;
using agents::slots::Role;

struct PinnedRole {
  std::string_view key;
  Role role;
};
constexpr PinnedRole kRoles[] = {{"researcher", Role::Researcher},
                                 {"demoBuilder", Role::DemoBuilder},
                                 {"visualMaker", Role::VisualMaker},
                                 {"extractor", Role::Extractor},
                                 {"auditor", Role::Auditor}};

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool is_text(const Json* value) { return value != nullptr && value->is_string(); }

Json role_json(const agents::slots::ModelSpec& spec) {
  Json model = Json::object();
  model["provider"] = spec.model.provider;
  model["id"] = spec.model.id;
  Json view = Json::object();
  view["model"] = std::move(model);
  view["thinkingLevel"] = spec.thinking ? Json(engine::to_string(*spec.thinking)) : Json(nullptr);
  view["slotUsed"] = agents::slots::slot_name(spec.slot);
  return view;
}

Json provider_json(std::string_view id, const Json& env_var, bool key_present) {
  Json entry = Json::object();
  entry["id"] = id;
  entry["envVar"] = env_var;
  entry["keyPresent"] = key_present;
  return entry;
}

bool custom_endpoint_named(const std::optional<Json>& section) {
  const Json* base_url = section ? member(*section, "baseUrl") : nullptr;
  return is_text(base_url) && !base_url->get_ref<const std::string&>().empty();
}

// The settings file read once: resolved as every reader sees it, and the
// tiers as written. Reading resolves through the same sanitizing as
// settings::load, which rebuilds a tier's model as {"provider", "id"}; the
// screen is shown the tier as the learner wrote it, members of their own
// included.
struct Settings {
  store::ResolvedSettings resolved;
  std::optional<Json> strong, cheap, vision;
};

Settings read_settings(const std::filesystem::path& file) {
  Settings out;
  auto raw = store::jsonio::read_json_lenient(file);
  if (!raw || !raw->is_object()) return out;
  out.resolved = store::settings::resolve(store::settings::sanitize(*raw));
  const Json* tiers = member(*raw, "models");
  const std::pair<std::string_view, std::optional<Json>*> fields[] = {
      {"strong", &out.strong}, {"cheap", &out.cheap}, {"vision", &out.vision}};
  for (const auto& [key, field] : fields) {
    if (const Json* tier = tiers ? member(*tiers, key) : nullptr) *field = *tier;
  }
  return out;
}

// Everything after the two refreshes: files and the registry, so it runs
// on the blocking pool.
http::server::Response view(const AppState& state) {
  const Settings stored = read_settings(state.settings_file);
  const store::ResolvedSettings& settings = stored.resolved;

  Json rows = Json::array();
  for (const auto& row : state.engines->catalog()) rows.push_back(catalog::row_json(row));

  Json pins = Json::object();
  for (const auto& [key, role] : kRoles) {
    auto spec = agents::slots::resolve_role(settings, role);
    pins[key] = spec ? role_json(*spec) : Json(nullptr);
  }

  Json slots = Json::object();
  slots["strong"] = slot_json(stored.strong);
  slots["cheap"] = slot_json(stored.cheap);
  slots["vision"] = slot_json(stored.vision);

  Json providers = Json::array();
  for (const auto& keyed : keys::keyed_providers()) {
    providers.push_back(provider_json(keyed.id, Json(keyed.env_var), state.engines->key_present(keyed.id)));
  }
  providers.push_back(provider_json("claude-cli", nullptr, state.claude && state.claude->available()));
  if (state.chatgpt) {
    // A snapshot of its own: the refresh may have changed the account.
    providers.push_back(provider_json("chatgpt-subscription", nullptr, state.chatgpt->status().signed_in()));
  }
  if (custom_endpoint_named(settings.custom_provider)) providers.push_back(provider_json("openai-compat", nullptr, true));

  Json reply = Json::object();
  reply["models"] = std::move(rows);
  reply["defaults"] = slots["strong"];
  reply["rolePins"] = std::move(pins);
  reply["slots"] = std::move(slots);
  reply["providers"] = std::move(providers);
  auto response = json_response(200, reply);
  response.headers.set("cache-control", "no-store");
  return response;
}

}  // namespace

Json slot_json(const std::optional<Json>& stored) {
  if (!stored) return nullptr;
  const Json* model = member(*stored, "model");
  if (model == nullptr || !is_text(member(*model, "provider")) || !is_text(member(*model, "id"))) return nullptr;
  const Json* level = member(*stored, "thinkingLevel");
  Json view = Json::object();
  view["model"] = *model;
  view["thinkingLevel"] = level ? *level : Json(nullptr);
  return view;
}

rt::Task<Reply> catalog(Call& call) {
  const auto state = call.state;
  if (state->chatgpt && state->chatgpt_catalog) {
    const bool available = state->chatgpt->status().available;
    if (available) co_await state->chatgpt_catalog->refresh(*state->chatgpt);
  }
  if (state->claude) co_await state->claude->refresh();
  auto job = [state] { return view(*state); };
  auto response = co_await rt::spawn_blocking(std::move(job));
  co_return std::move(response);
}

}  // namespace veltrani::api::routes::models
